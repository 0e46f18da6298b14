#include "run/push_branch.hpp"

#include <fmt/core.h>

#include <condition_variable>
#include <mutex>

#include "config/workspace.hpp"
#include "error.hpp"
#include "git/query.hpp"
#include "git/setup.hpp"
#include "git/url.hpp"
#include "git/work.hpp"
#include "records/record_dir.hpp"
#include "run/push.hpp"
#include "run/state.hpp"
#include "text.hpp"
#include "transient.hpp"

namespace tolvo::run {

namespace {

/// Sleeps `delay` unless the run's stop comes first; false when it did.
bool wait_unless_stopped(std::chrono::seconds delay, const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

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

}  // namespace

void push_remote_with_retries(RunState& state, std::string_view url, const RemotePush& push, const RetryWait& wait) {
    const std::string shown = git::redact_url(url);
    for (std::size_t attempt = 0;; ++attempt) {
        try {
            push();
            state.record.remote_pushed = true;
            record::log(state.run_dir, fmt::format("pushed {} to {}", state.record.branch, shown));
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
        try {
            std::filesystem::path checkout = state.workspace.checkout(state.repo);
            git::work::publish(state.work_dir, checkout, rec.branch, state.expected_tip, protected_branch);
        } catch (const std::exception& e) {
            record::log(state.run_dir, fmt::format("push failed: {}", to_error(e).message()));
            return;
        }
        state.pushed = true;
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
            state, *url, [&] { push_remote(state.work_dir, *url, rec.branch); },
            [&stop](std::chrono::seconds delay) { return wait_unless_stopped(delay, stop); });
    } catch (...) {
        // Only formatting or logging can get here: the run keeps the status its loop gave.
    }
}

}  // namespace tolvo::run
