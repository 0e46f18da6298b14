#include "run/push_branch.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

#include "base/fsutil.hpp"
#include "base/signals.hpp"
#include "clock.hpp"
#include "config/workspace.hpp"
#include "error.hpp"
#include "git/query.hpp"
#include "git/setup.hpp"
#include "git/url.hpp"
#include "git/work_publish.hpp"
#include "records/record_dir.hpp"
#include "run/push.hpp"
#include "run/state.hpp"
#include "tasks/taskstore.hpp"
#include "text.hpp"
#include "transient.hpp"

namespace tolvo::run {

namespace {

/// Commits of the work checkout's HEAD that the run's base does not have; 0 without a base
/// or when they cannot be counted.
std::uint32_t commits_over_base(const RunState& state) {
    if (!state.base) return 0;
    try {
        return git::commits_ahead(state.work_dir, *state.base, "HEAD").value_or(0);
    } catch (const std::exception&) {
        return 0;
    }
}

std::string default_branch_of(const RunState& state) {
    try {
        return git::default_branch(state.workspace.checkout(state.repo));
    } catch (const std::exception&) {
        return "main";
    }
}

/// The review tasks of the run branch whose commits (their Tolvo-Task trailers) went to
/// `kept` now point there; gives their ids. A task that cannot be saved keeps its branch.
std::vector<std::string> follow_kept_work(const RunState& state, const std::filesystem::path& checkout,
                                          const std::string& kept) {
    const std::string& branch = state.record.branch;
    const std::vector<std::string> ids = git::trailer_values_between(checkout, "refs/heads/" + kept,
                                                                     "refs/heads/" + branch, "Tolvo-Task");
    std::vector<std::string> moved;
    if (ids.empty()) return moved;
    const std::filesystem::path& home = state.workspace.home;
    const fsutil::Lock lock = taskstore::lock_tasks(home, state.repo);
    for (Task& t : taskstore::list_tasks(home, state.repo).tasks) {
        if (t.status != TaskStatus::Review || t.branch != branch) continue;
        if (std::find(ids.begin(), ids.end(), t.id) == ids.end()) continue;
        t.branch = kept;
        t.updated = clock::rfc3339_seconds(clock::now());
        try {
            taskstore::save_task(home, state.repo, t);
            moved.push_back(t.id);
        } catch (const std::exception&) {
            // It still names the run branch; `tolvo merge` of that branch leaves it in review.
        }
    }
    return moved;
}

/// One line for the work a publish kept aside, and the tasks that followed it.
void note_kept(const RunState& state, const std::filesystem::path& checkout, const std::string& kept) {
    std::string tasks;
    try {
        const std::vector<std::string> moved = follow_kept_work(state, checkout, kept);
        if (moved.size() == 1) tasks = fmt::format(" (task {} now points there)", moved.front());
        if (moved.size() > 1) tasks = fmt::format(" (tasks {} now point there)", text::join(moved, ", "));
    } catch (const std::exception& e) {
        tasks = fmt::format(" (its tasks could not be pointed there: {})", to_error(e).message());
    }
    record::log(state.run_dir, fmt::format("{} held work this run's branch does not contain — kept it as {}{}",
                                           state.record.branch, kept, tasks));
}

}  // namespace

void push_remote_with_retries(RunState& state, std::string_view url, const RemotePush& push, const RetryWait& wait) {
    const std::string shown = git::redact_url(url);
    for (std::size_t attempt = 0;; ++attempt) {
        try {
            const RemotePushed pushed = push();
            state.record.remote_pushed = true;
            if (pushed.diverted) {
                state.record.remote_branch = pushed.branch;
                record::log(state.run_dir, diverted_line(state.record.branch, pushed));
            }
            record::log(state.run_dir, fmt::format("pushed {} to {}", pushed.branch, shown));
            return;
        } catch (const std::exception& e) {
            const std::string error = to_error(e).message();
            const bool retry = attempt < std::size(kPushRetryDelays) && transient::is_transient_failure(error);
            if (!retry || !wait(kPushRetryDelays[attempt])) {
                record::log(state.run_dir, fmt::format("remote push failed: {}", error));
                return;
            }
        }
    }
}

void push_branch(RunState& state) noexcept {
    try {
        state.commits = commits_over_base(state);
        if (state.commits == 0) return;
        const std::string protected_branch = default_branch_of(state);
        const RunRecord& rec = state.record;
        std::filesystem::path checkout;
        git::work::PublishOutcome published;
        try {
            checkout = state.workspace.checkout(state.repo);
            // Work still under review on the run branch is kept on a branch of its own.
            published = git::work::publish(state.work_dir, checkout, rec.branch, state.expected_tip, protected_branch,
                                           true);
        } catch (const std::exception& e) {
            record::log(state.run_dir, fmt::format("push failed: {}", to_error(e).message()));
            return;
        }
        state.pushed = true;
        if (published.kept) note_kept(state, checkout, *published.kept);
        record::log(state.run_dir, fmt::format("pushed {} ({} commits)", rec.branch, state.commits));
        const std::optional<std::string>& url = state.options.push_remote;
        if (!url || text::is_blank(*url)) return;
        const std::stop_token stop = state.options.stop;
        if (stop.stop_requested()) {
            record::log(state.run_dir,
                        fmt::format("not pushed to {} — the run was asked to stop", git::redact_url(*url)));
            return;
        }
        push_remote_with_retries(
            state, *url, [&] { return push_remote(state.work_dir, checkout, *url, rec.branch, rec.id); },
            [&stop](std::chrono::seconds delay) { return signals::sleep_for(delay, stop); });
    } catch (...) {
        // Only formatting or logging can get here: the run keeps the status its loop gave.
    }
}

}  // namespace tolvo::run
