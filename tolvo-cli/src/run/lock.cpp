#include "run/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "config/workspace.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "records/record_liveness.hpp"
#include "run/state.hpp"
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
    path_.clear();
}

std::optional<std::uint32_t> parse_lock_pid(std::string_view text) {
    const std::optional<std::uint64_t> pid = text::parse_decimal(text::trim(text), UINT32_MAX);
    if (!pid) return std::nullopt;
    return static_cast<std::uint32_t>(*pid);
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
    try {
        std::string held = fsutil::read_file(file);
        auto pid = parse_lock_pid(held);
        if (pid && record::pid_alive(*pid)) {
            throw Error(fmt::format("a run for `{}` is already in progress (pid {})", repo, *pid));
        }
        fs::remove(file, ec);
    } catch (const IoError&) {
        // No lock file (or none that can be read): nothing to replace.
    }
    with_context(fmt::format("locking {}", repo),
                 [&] { fsutil::create_exclusive(file, fmt::format("{}\n", ::getpid())); });
    return RunLock(file);
}

void checkpoint(RunState& state) noexcept {
    try {
        state.record.iteration = state.iterations;
        state.record.commits = state.commits;
        state.record.cost_usd = state.cost_usd;
        state.record.save(state.run_dir);
    } catch (const std::exception& e) {
        record::log(state.run_dir, fmt::format("checkpoint not saved: {}", to_error(e).message()));
    } catch (...) {
        record::log(state.run_dir, "checkpoint not saved: unknown error");
    }
}

}  // namespace tolvo::run
