#pragma once
// The one owner of a file descriptor: closed on every path out, movable, never copied.
#include <unistd.h>

#include <cerrno>

#include "error.hpp"

namespace tolvo {

/// Owns one descriptor (or none: -1).
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    /// The descriptor (still owned), or -1.
    int get() const noexcept { return fd_; }
    /// True while a descriptor is held.
    bool open() const noexcept { return fd_ >= 0; }
    /// Closes any held descriptor, ignoring the result.
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    /// Gives the descriptor up without closing it (to an owner such as a DIR stream).
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /// Closes now so a failing close (delayed write errors on some file systems) is seen.
    /// Throws IoError with the OS cause.
    void close_checked() {
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw IoError(errno);
    }

private:
    int fd_ = -1;
};

}  // namespace tolvo
