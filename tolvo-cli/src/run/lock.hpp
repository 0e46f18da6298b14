#pragma once
// One run per repository at a time, across processes and within one: the run lock
// `<home>/locks/<repo>.lock` is held as the daemon lock is (base/pidfile), by an exclusive
// flock on the file for the run's whole life, which the kernel drops when the driving process
// ends however it ends. The file's text, "{pid}\n", names the driver for people and for the
// commands that refuse while a run is in flight; a pid left there by a driver that died never
// keeps a run out, whatever process has that id now.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/pidfile.hpp"

namespace tolvo::run {

/// A held run lock. Letting it go deletes the lock file (when it is still this lock's) and
/// drops the flock.
class RunLock {
public:
    explicit RunLock(pidfile::Held held) : held_(std::move(held)) {}

    /// The lock file; empty once released or moved from.
    const std::filesystem::path& path() const { return held_.path(); }
    /// Deletes the lock file and drops the flock now. Never fails.
    void release() noexcept { held_.release(); }

private:
    pidfile::Held held_;
};

/// Takes the run lock of `repo` in `home`: creates `locks` when missing, refuses while
/// another process or another run of this one holds the lock, and writes "{pid}\n" over
/// whatever text an unheld lock file had (no number, a process that is gone, or one that
/// has its id now). Throws Error "`{repo}` is not a usable repository name", "a run for
/// `{repo}` is already in progress (pid {})" (the pid the holder wrote), "locking {repo}"
/// over the OS cause or over a lock file that is no regular file, or the bare OS error of
/// the directory.
RunLock acquire_lock(const std::filesystem::path& home, std::string_view repo);

/// `acquire_lock` for a step that waits its turn: none, having changed nothing, while another
/// process or another run of this one holds the lock. Throws as `acquire_lock` does otherwise.
std::optional<RunLock> try_lock(const std::filesystem::path& home, std::string_view repo);

}  // namespace tolvo::run
