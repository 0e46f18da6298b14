#pragma once
// One run per repository at a time, across processes and within one: the run lock
// `<home>/locks/<repo>.lock` holds the driving process's id. A lock whose pid is no live
// holder (base/pidfile) is stale and is replaced; one this process holds is never replaced.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tolvo::run {

/// A held run lock. Letting it go deletes the lock file (a failure to delete is ignored).
class RunLock {
public:
    explicit RunLock(std::filesystem::path path) : path_(std::move(path)) {}
    ~RunLock();
    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    /// The lock file; empty once released or moved from.
    const std::filesystem::path& path() const { return path_; }
    /// Deletes the lock file now. Never fails.
    void release() noexcept;

private:
    std::filesystem::path path_;
};

/// Takes the run lock of `repo` in `home`: creates `locks` when missing, refuses when this
/// process holds the lock already or the lock file names a live holder (`pidfile`), replaces
/// one that is stale (no number, a process that is gone, this process's own id left by an
/// earlier process), creates the file exclusively and writes "{pid}\n". Acquisitions in one
/// home are serialised, so of two processes that both find a stale lock only one gets it. Throws
/// Error "`{repo}` is not a usable repository name", "a run for `{repo}` is already in
/// progress (pid {})", "locking {repo}" over the OS cause, or the bare OS error of the
/// directory.
RunLock acquire_lock(const std::filesystem::path& home, std::string_view repo);

}  // namespace tolvo::run
