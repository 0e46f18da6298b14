#pragma once
// The daemon lock: one daemon per home. The daemon holds an exclusive flock on daemon.lock
// for its whole life, and the file says "{pid}\n" for those who read it (`--stop`, the
// status screen). The flock, not the text, decides who runs (base/pidfile): of daemons
// started together exactly one gets it, and the kernel drops it when its holder dies, so a
// killed daemon never keeps the next one out.
#include <filesystem>

#include "base/pidfile.hpp"

namespace tolvo::daemon {

/// The lock this process holds. Letting it go removes daemon.lock (when it is still this
/// lock's file) and then the flock.
class Lock {
public:
    /// Takes the lock of `home`. When another process holds it, throws Error "a daemon is
    /// already running (pid {})" with the pid its file names, having changed nothing.
    /// Otherwise writes "{pid}\n" over the file's old text (a read-only file or a link in its
    /// place is removed first, the link's target left alone); failures, and a daemon.lock
    /// that is no regular file, throw under "writing the daemon lock".
    static Lock take(const std::filesystem::path& home);

    /// Removes the file and drops the flock now. Never fails.
    void release() noexcept { held_.release(); }

private:
    explicit Lock(pidfile::Held held) : held_(std::move(held)) {}
    pidfile::Held held_;
};

/// Removes daemon.lock when no daemon holds it (left by a daemon that was killed, or written
/// by hand); true when it removed a file. A file some process holds is left alone. Never
/// fails.
bool remove_unheld_lock(const std::filesystem::path& home);

}  // namespace tolvo::daemon
