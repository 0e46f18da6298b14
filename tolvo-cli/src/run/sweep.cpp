/*
 * Commits what a turn left in the work checkout and counts the run's commits. `sweep` lists the
 * changes, stops when there are none or only lockfiles, and otherwise commits with a message built
 * from the state. Failures end in a log line or are dropped, so neither function that takes the
 * state throws.
 */
#include "run/sweep.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/log.hpp"
#include "error.hpp"
#include "git/query.hpp"
#include "git/work_commit.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "run/state.hpp"

namespace tolvo::run {

std::string trailer_lines(std::string_view run_id, std::string_view task_id) {
    std::string out = fmt::format("Tolvo-Run: {}\n", run_id);
    if (!task_id.empty()) out += fmt::format("Tolvo-Task: {}\n", task_id);
    return out;
}

bool only_lockfiles(const std::vector<std::string>& paths) {
    static constexpr std::array<std::string_view, 4> kLockfiles{"Cargo.lock", "uv.lock", "package-lock.json",
                                                                "Makefile.py.lock"};
    for (const std::string& path : paths) {
        const std::size_t slash = path.rfind('/');
        // Only the last path component is compared, and in full: "sub/dir/Cargo.lock" matches,
        // "Cargo.lock.bak" does not. One path that is no lockfile settles the answer.
        const std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                                 : std::string_view(path).substr(slash + 1);
        if (std::find(kLockfiles.begin(), kLockfiles.end(), name) == kLockfiles.end()) return false;
    }
    return true;
}

// The blank line before the trailers makes them the message's last paragraph, which is where git
// looks for trailers.
std::string sweep_message(std::uint32_t iteration, std::string_view run_id, std::string_view task_id) {
    return fmt::format("tolvo: iteration {} (swept)\n\nRun {}.\n\n{}", iteration, run_id,
                       trailer_lines(run_id, task_id));
}

void sweep(RunState& state) noexcept {
    try {
        // One scan of the work checkout serves both the decision and the commit.
        std::optional<git::work::Sweep> look;
        try {
            look.emplace(state.work_dir);
            // This test has to come before the lockfile one, which is true for an empty list and
            // would log a lockfile change that never happened.
            if (look->changed().empty()) return;
        } catch (const std::exception&) {
            // A listing that fails counts as no change.
            log::caught(log::target::run, log::Level::Debug, "nothing swept in {}", state.work_dir.native());
            return;
        }
        if (only_lockfiles(look->changed())) {
            record::log(state.run_dir,
                        "nothing swept: the only change is a lockfile the gate refreshed, not the model's work");
            return;
        }
        try {
            // The number comes from the state, because the record's own count is only as fresh as
            // the last checkpoint.
            look->commit(sweep_message(state.iterations, state.record.id, state.record.task));
        } catch (const std::exception& e) {
            record::log(state.run_dir, fmt::format("sweep: commit failed: {}", to_error(e).message()));
        }
    } catch (...) {
        // Formatting or logging ran out of memory: the run goes on without this sweep.
    }
}

std::uint32_t commits_ahead(const RunState& state) noexcept {
    if (!state.base) return 0;
    try {
        // A count that git cannot give also becomes 0, so callers cannot tell "no commits" from
        // "not known".
        return git::commits_ahead(state.work_dir, *state.base, "HEAD").value_or(0);
    } catch (...) {
        log::caught(log::target::run, log::Level::Debug, "commits of {} counted as none", state.work_dir.native());
        return 0;
    }
}

}  // namespace tolvo::run
