#include "run/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "base/pidfile.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "text.hpp"

namespace tolvo::run {

namespace fs = std::filesystem;

namespace {

/// Holds an exclusive flock on the locks directory for one acquisition. The check of the old
/// lock, its removal and the exclusive create form one step under it: without it, a process
/// that judged a lock stale could delete the fresh lock another process had just put there.
class DirLock {
public:
    explicit DirLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (!fd_.open()) throw IoError(errno);
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            throw IoError(errno);
        }
    }

private:
    Fd fd_;
};

/// The lock files this process holds. A lock file names its holder by pid, and a pid cannot
/// tell two runs of one process apart (a loop and a triage of the same repository): this
/// does.
struct HeldHere {
    std::mutex mutex;
    std::set<fs::path> files;

    static HeldHere& get() {
        static HeldHere held;
        return held;
    }
    bool contains(const fs::path& file) {
        std::lock_guard lock(mutex);
        return files.contains(file);
    }
    void add(const fs::path& file) {
        std::lock_guard lock(mutex);
        files.insert(file);
    }
    void remove(const fs::path& file) {
        std::lock_guard lock(mutex);
        files.erase(file);
    }
};

}  // namespace

RunLock::~RunLock() { release(); }

RunLock::RunLock(RunLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void RunLock::release() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
    HeldHere::get().remove(path_);
    path_.clear();
}

RunLock acquire_lock(const fs::path& home, std::string_view repo) {
    // The name becomes a file name: it must not be able to leave the locks directory.
    if (!workspace::is_usable_name(repo)) {
        throw Error(fmt::format("`{}` is not a usable repository name", repo));
    }
    fs::path dir = workspace::locks_dir(home);
    fsutil::create_dirs(dir);
    std::error_code ec;
    fs::path file = workspace::lock_file(home, repo);

    DirLock serialised(dir);
    std::optional<std::uint32_t> holder = pidfile::live_holder(file);
    if (!holder && HeldHere::get().contains(file)) holder = static_cast<std::uint32_t>(::getpid());
    if (holder) throw Error(fmt::format("a run for `{}` is already in progress (pid {})", repo, *holder));
    // No lock file, or a stale one: nothing holds it any more.
    fs::remove(file, ec);
    with_context(fmt::format("locking {}", repo),
                 [&] { fsutil::create_exclusive(file, fmt::format("{}\n", ::getpid())); });
    HeldHere::get().add(file);
    return RunLock(file);
}

}  // namespace tolvo::run
