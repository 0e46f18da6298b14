#pragma once
// The daemon lock: one daemon per home. The daemon holds an exclusive flock on daemon.lock
// for its whole life, and the file says "{pid}\n" for those who read it (`--stop`, the
// status screen). The flock, not the text, decides who runs: of daemons started together
// exactly one gets it, and the kernel drops it when its holder dies, so a killed daemon never
// keeps the next one out.
#include <filesystem>

#include "base/fd.hpp"

namespace tolvo::daemon {

/// The lock this process holds. Letting it go removes daemon.lock (when it is still this
/// lock's file) and then the flock.
class Lock {
public:
    /// Takes the lock of `home`. When another process holds it, throws Error "a daemon is
    /// already running (pid {})" with the pid its file names, having changed nothing.
    /// Otherwise writes "{pid}\n" over the file's old text (a read-only file or a link in its
    /// place is removed first, the link's target left alone); failures throw the OS error
    /// under "writing the daemon lock".
    static Lock take(const std::filesystem::path& home);

    Lock(Lock&& other) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() { release(); }

    /// Removes the file and drops the flock now. Never fails.
    void release() noexcept;

private:
    Lock(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    Fd fd_;
};

/// Removes daemon.lock when no daemon holds it (left by a daemon that was killed, or written
/// by hand); true when it removed a file. A file some process holds is left alone. Never
/// fails.
bool remove_unheld_lock(const std::filesystem::path& home);

}  // namespace tolvo::daemon
