// Reaping of runs whose driver died, and stripping of old finished run directories.
#include "records/record_reap.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <dirent.h>

#include <chrono>
#include <climits>
#include <limits>
#include <string>

#include <fmt/core.h>

#include "base/child.hpp"
#include "base/log.hpp"
#include "records/record_liveness.hpp"
#include "records/record_dir.hpp"
#include "runid.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace tolvo::record {

namespace {

// Removes the directory open at `fd` with everything below it. Entries are looked at without
// following symlinks: a link is unlinked, never its target.
void remove_tree_at(int parent, const char* name) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
        // A read-only directory (a tool's cache) would keep its entries otherwise.
        ::fchmod(fd, st.st_mode | S_IRWXU);
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    while (dirent* e = ::readdir(dir)) {
        std::string_view child = e->d_name;
        if (child == "." || child == "..") continue;
        struct stat cst {};
        if (::fstatat(fd, e->d_name, &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(cst.st_mode)) {
            remove_tree_at(fd, e->d_name);
            ::unlinkat(fd, e->d_name, AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, e->d_name, 0);
        }
    }
    ::closedir(dir);  // closes fd
}

// Removes one entry of a run directory; true when it is gone afterwards.
bool remove_entry(const fs::path& dir, const std::string& name) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return false;
    struct stat st {};
    bool removed = false;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            remove_tree_at(dfd, name.c_str());
            removed = ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0;
        } else {
            removed = ::unlinkat(dfd, name.c_str(), 0) == 0;
        }
    }
    ::close(dfd);
    return removed;
}

bool is_kept(std::string_view name) { return name == "run.json" || name == "log.txt" || name == "transcript.jsonl"; }

// Kills the recorded model child of a dead run, but only when it provably is the process that
// was recorded: a reused pid must never get a signal.
// The process is pinned through a pidfd before its start time is compared, so it cannot die
// and hand its pid to another process between the check and the signal.
void kill_model_child(const RunRecord& rec) {
    if (!rec.claude_pid || !rec.claude_pid_started) return;
    std::uint32_t pid = *rec.claude_pid;
    // Another live process only: never this one, never a pid out of range.
    if (!child::pid_alive(pid)) return;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (pidfd < 0 && errno == ESRCH) return;  // gone already
    auto now = process_started(pid);
    if (now && *now == *rec.claude_pid_started) {
        if (pidfd >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        } else {
            ::kill(static_cast<pid_t>(pid), SIGKILL);  // a kernel without pidfds
        }
    }
    if (pidfd >= 0) ::close(pidfd);
}

}  // namespace

std::vector<RunRecord> reap_stale(const fs::path& dir, Oversized* oversized) {
    std::vector<RunRecord> reaped;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return reaped;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!runid::is_valid(text::lossy(it->path().filename().string()))) continue;
        RunRecord rec;
        try {
            rec = RunRecord::load(it->path());
        } catch (...) {
            // A record that cannot be read cannot say it is running: nothing to reap.
            ::tolvo::log::caught(::tolvo::log::target::record, ::tolvo::log::Level::Debug,
                                 "{} not looked at for reaping", it->path().native());
            if (oversized != nullptr && is_oversized(it->path())) oversized->insert(it->path() / "run.json");
            continue;
        }
        if (rec.status != RunStatus::Running) continue;
        if (rec.pid && driver_alive(*rec.pid, rec.pid_started)) continue;
        kill_model_child(rec);
        rec.status = RunStatus::Failed;
        rec.detail = std::string(kStaleDetail);
        rec.ended_at = now_rfc3339();
        try {
            rec.save(it->path());
        } catch (...) {
            // It stays running on disk; the next reap finds it again.
            ::tolvo::log::caught(::tolvo::log::target::record, ::tolvo::log::Level::Warn,
                                 "dead run {} not marked failed", rec.id);
            continue;
        }
        reaped.push_back(std::move(rec));
    }
    return reaped;
}

std::size_t strip_finished(const fs::path& dir, std::size_t keep, Oversized* oversized) {
    std::vector<RunRecord> runs = list_runs(dir, std::numeric_limits<std::size_t>::max(), oversized);
    std::size_t stripped = 0;
    for (std::size_t i = keep; i < runs.size(); ++i) {
        const RunRecord& rec = runs[i];
        // A running run needs its directory; so may one whose status word this version does
        // not know (another version's run, perhaps one that goes on).
        if (!rec.status.known() || rec.status == RunStatus::Running) continue;
        const fs::path run = dir / rec.id;
        std::vector<std::string> names;
        std::error_code ec;
        fs::directory_iterator it(run, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::string name = it->path().filename().string();
            if (!is_kept(name)) names.push_back(std::move(name));
        }
        bool any = false;
        for (const auto& name : names) any = remove_entry(run, name) || any;
        if (any) ++stripped;
    }
    return stripped;
}

}  // namespace tolvo::record
