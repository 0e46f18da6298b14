#include "queue/daemon_lock.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/pidfile.hpp"
#include "error.hpp"
#include "queue/daemon.hpp"

namespace tolvo::daemon {

namespace fs = std::filesystem;

namespace {

/// How long a refused start waits for the holder to have written its pid.
constexpr std::chrono::seconds kNameWait{2};

/// True when `fd` is still the file at `path`: a holder that let go removed it, and a lock
/// on a removed file keeps nobody out.
bool still_at(int fd, const fs::path& path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

/// flock without waiting: true when taken, false when another process holds it.
bool try_flock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        throw IoError(errno);
    }
}

[[noreturn]] void os_failure(int err) {
    IoError e(err);
    e.context("writing the daemon lock");
    throw e;
}

void write_pid(int fd) {
    const std::string text = fmt::format("{}\n", ::getpid());
    // Written over the old text at once, then cut to length: the file is never empty.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) os_failure(errno);
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) os_failure(errno);
}

}  // namespace

Lock Lock::take(const fs::path& home) {
    const fs::path path = lock_path(home);
    const auto deadline = std::chrono::steady_clock::now() + kNameWait;
    for (;;) {
        // O_CREAT leaves an existing file as it is: a start that is refused changes nothing.
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd.open()) {
            const int err = errno;
            // A read-only file or a link in its place that no daemon holds is replaced like any
            // stale lock; a link is never written through.
            if ((err == EACCES || err == ELOOP) && remove_unheld_lock(home)) continue;
            os_failure(err);
        }
        bool taken = false;
        try {
            taken = try_flock(fd.get());
        } catch (Error& e) {
            e.context("writing the daemon lock");
            throw;
        }
        if (taken) {
            if (!still_at(fd.get(), path)) continue;
            write_pid(fd.get());
            return Lock(path, std::move(fd));
        }
        // Held. The holder writes its pid right after taking the lock; give it a moment.
        const std::optional<std::uint32_t> pid = pidfile::read(path);
        if (pid && pidfile::holder_alive(*pid)) throw Error(fmt::format("a daemon is already running (pid {})", *pid));
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Error(pid ? fmt::format("a daemon is already running (pid {})", *pid)
                            : fmt::format("a daemon is already running (it holds {})", path.string()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Lock::release() noexcept {
    if (!fd_.open()) return;
    if (still_at(fd_.get(), path_)) ::unlink(path_.c_str());
    fd_.reset();
}

bool remove_unheld_lock(const fs::path& home) {
    const fs::path path = lock_path(home);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.open()) {
        // A link in its place holds no lock either.
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) == 0;
    }
    try {
        if (!try_flock(fd.get())) return false;
    } catch (const Error&) {
        return false;
    }
    return still_at(fd.get(), path) && ::unlink(path.c_str()) == 0;
}

}  // namespace tolvo::daemon
