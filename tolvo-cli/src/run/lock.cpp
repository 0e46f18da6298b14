#include "run/lock.hpp"

#include <fmt/core.h>

#include <optional>

#include "base/fsutil.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"

namespace tolvo::run {

namespace fs = std::filesystem;

namespace {

/// The run lock of `repo`, or none (with `holder` set) while another holds it.
std::optional<pidfile::Held> take_run_lock(const fs::path& home, std::string_view repo, pidfile::Holder& holder) {
    // The name becomes a file name: it must not be able to leave the locks directory.
    if (!workspace::is_usable_name(repo)) {
        throw Error(fmt::format("`{}` is not a usable repository name", repo));
    }
    fsutil::create_dirs(workspace::locks_dir(home));
    const fs::path file = workspace::lock_file(home, repo);
    return with_context(fmt::format("locking {}", repo), [&] { return pidfile::take(file, holder); });
}

}  // namespace

std::optional<RunLock> try_lock(const fs::path& home, std::string_view repo) {
    pidfile::Holder holder;
    std::optional<pidfile::Held> held = take_run_lock(home, repo, holder);
    if (!held) return std::nullopt;
    return RunLock(std::move(*held));
}

RunLock acquire_lock(const fs::path& home, std::string_view repo) {
    pidfile::Holder holder;
    std::optional<pidfile::Held> held = take_run_lock(home, repo, holder);
    const fs::path file = workspace::lock_file(home, repo);
    if (!held) {
        throw Error(holder.pid
                        ? fmt::format("a run for `{}` is already in progress (pid {})", repo, *holder.pid)
                        : fmt::format("a run for `{}` is already in progress (it holds {})", repo, file.string()));
    }
    return RunLock(std::move(*held));
}

}  // namespace tolvo::run
