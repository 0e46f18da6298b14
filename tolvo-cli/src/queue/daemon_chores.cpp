/*
 * Works through up to five once-a-day chores, comparing each chore's saved day stamp with today's
 * date from the hook clock. One DaemonState, loaded at the start of the call, is shared by the
 * chores: stamp saves it ahead of the first four, while review_debt saves it at its own end
 * together with the repositories it found. Each chore runs inside a guard that logs an exception,
 * so a failure ends that chore and not the call. The waiting report and the debt check both get
 * their proposals through proposals_of.
 */
#include "queue/daemon_chores.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/log.hpp"
#include "clock.hpp"
#include "error.hpp"
#include "git/query.hpp"
#include "queue/daemon_state.hpp"
#include "queue/queue_stale.hpp"
#include "queue/queue_triage.hpp"
#include "queueorder.hpp"
#include "records/runstats.hpp"
#include "run/notify.hpp"
#include "tasks/taskstore.hpp"
#include "text.hpp"

namespace tolvo::daemon {

namespace {

using std::chrono::seconds;

/// Whole seconds from `then` to `now`, fractions dropped.
std::int64_t age_secs(clock::Timestamp now, clock::Timestamp then) {
    return std::chrono::duration_cast<seconds>(now - then).count();
}

// Takes the time since the last midnight and keeps its hour part, so 13:45:10 gives 13. Flooring
// to the day keeps the result in 0 to 23 even for times before 1970.
int utc_hour(clock::Timestamp t) {
    const auto day = std::chrono::floor<std::chrono::days>(t);
    return static_cast<int>(std::chrono::hh_mm_ss(std::chrono::floor<seconds>(t - day)).hours().count());
}

std::vector<Task> proposals_of(const Workspace& ws, const std::string& repo) {
    std::vector<Task> out;
    for (Task& t : taskstore::list_tasks(ws.home, repo).tasks) {
        if (task::is_proposal(t)) out.push_back(std::move(t));
    }
    return out;
}

/// Sets a chore's day and saves the state, before its work: a chore that fails halfway is
/// not repeated that day.
void stamp(DaemonState& state, std::string DaemonState::*day, const std::string& today, const Workspace& ws) {
    state.*day = today;
    // A failed save is logged inside save and does not throw, so the chore still runs now and
    // comes due again on the next call.
    state.save(ws.home);
}

void nightly_triage(const Workspace& ws, const operator_::Operator& op, const ChoreHooks& hooks) {
    // Each step looks up the first flagged name after the previous one. The try sits inside the
    // loop, so a repository whose triage throws does not end the walk.
    std::optional<std::string> name = next_flagged_repo(op, "");
    for (; name; name = next_flagged_repo(op, *name)) {
        if (!ws.has_checkout(*name)) continue;
        try {
            if (hooks.triage) {
                hooks.triage(ws, op, *name);
            } else {
                queue::triage_repo(ws, op, *name, "", "");
            }
        } catch (const std::exception& e) {
            log::warn(log::target::daemon, "triage {}: {}", *name, to_error(e).message());
        }
    }
}

void stale_proposals(const Workspace& ws, const operator_::Operator& op, const ChoreHooks& hooks) {
    // Not 0 here, since daily_chores skips this chore when stale_days is 0.
    const std::uint64_t days = op.proposals.stale_days;
    for (const std::string& repo : ws.names()) {
        const std::vector<std::string> closed = queue::close_stale_proposals(ws.home, repo, days, hooks.now());
        if (closed.empty()) continue;
        log::info(log::target::daemon, "{}: {} proposal(s) older than {} days closed as stale: {}", repo, closed.size(),
                  days, text::join(closed, ", "));
    }
}

void review_waiting(const Workspace& ws, const ChoreHooks& hooks) {
    for (const std::string& repo : ws.names()) {
        const std::vector<Task> proposals = proposals_of(ws, repo);
        std::int64_t oldest = 0;
        for (const Task& t : proposals) {
            // A proposal whose creation time cannot be parsed adds no age but still counts in the
            // number reported.
            if (const auto created = clock::parse_rfc3339(t.created))
                oldest = std::max(oldest, age_secs(hooks.now(), *created) / clock::kSecondsPerDay);
        }
        // Ages are whole days: 2 days 23 hours counts as 2 and stays quiet, 72 hours counts as 3
        // and is reported. A repository without proposals keeps 0 and stops here too.
        if (oldest < 3) continue;
        log::info(log::target::daemon, "{}: {} proposal{} awaiting your review, oldest {}d — `tolvo task list {}`",
                  repo, proposals.size(), proposals.size() == 1 ? "" : "s", oldest, repo);
    }
}

void hot_spots(const Workspace& ws) {
    std::vector<runstats::KindKey> buckets;
    try {
        buckets = runstats::escalating_buckets(ws.home);
    } catch (const std::exception&) {
        return;  // counts as none
    }
    if (buckets.empty()) return;
    std::vector<std::string> names;
    for (const auto& [kind, effort] : buckets) names.push_back(kind + "/" + effort);
    // No share is computed here, so the 50% in the text has to agree with what escalating_buckets
    // selects.
    log::warn(
        log::target::daemon,
        "pathological buckets: {} escalate in ≥50% of runs — candidates for ladder tuning ([models] start, or the "
        "task's effort/model)",
        text::join(names, ", "));
}

/// A repository whose waiting work is older than the threshold.
struct Debt {
    std::string repo;
    std::size_t branches = 0;
    std::size_t proposals = 0;
    // One age for both kinds: that of the oldest dated item, branch or proposal.
    std::int64_t oldest = 0;  ///< seconds
};

/// The repository's debt when its oldest waiting item has reached `threshold` seconds.
std::optional<Debt> debt_of(const Workspace& ws, const std::string& repo, clock::Timestamp now,
                            std::int64_t threshold) {
    if (!ws.has_checkout(repo)) return std::nullopt;
    std::vector<std::optional<clock::Timestamp>> times;
    Debt d{repo, 0, 0, 0};
    try {
        const std::filesystem::path checkout = ws.checkout(repo);
        const std::vector<std::string> branches = git::run_branches(checkout);
        // Counted before the commit times are read, so a branch without a readable time still
        // appears in the notice.
        d.branches = branches.size();
        for (const std::string& b : branches) {
            std::optional<std::string> when;
            try {
                when = git::commit_time(checkout, b);
            } catch (const std::exception&) {
                // skipped: no age from this branch
            }
            if (when) times.push_back(clock::parse_rfc3339(text::trim(*when)));
        }
    } catch (const std::exception&) {
        return std::nullopt;  // no checkout to look at
    }
    const std::vector<Task> proposals = proposals_of(ws, repo);
    d.proposals = proposals.size();
    for (const Task& t : proposals) times.push_back(clock::parse_rfc3339(t.created));
    if (d.branches == 0 && d.proposals == 0) return std::nullopt;
    // Tells "no age yet" from an age of 0. The first age replaces the initial 0 outright, which
    // matters for a timestamp ahead of now, whose age is negative.
    bool aged = false;
    for (const auto& t : times) {
        if (!t) continue;
        const std::int64_t age = age_secs(now, *t);
        d.oldest = aged ? std::max(d.oldest, age) : age;
        aged = true;
    }
    // Reaching the threshold exactly is enough. Items without one readable time among them make no
    // debt, however many there are.
    if (!aged || d.oldest < threshold) return std::nullopt;
    return d;
}

// Whole days, rounded down: 86399 seconds gives "< 1d", 200000 gives "2d".
std::string age_text(std::int64_t secs) {
    return secs < clock::kSecondsPerDay ? std::string("< 1d") : fmt::format("{}d", secs / clock::kSecondsPerDay);
}

// A repository "app" with 1 proposal, 2 branches and an oldest age of 200000 seconds reads "app 1
// proposal (oldest 2d), app 2 branches (oldest 2d)"; both parts show the shared age.
std::string debt_notice(const std::vector<Debt>& debts) {
    std::vector<std::string> lines;
    for (const Debt& d : debts) {
        if (d.proposals > 0)
            lines.push_back(fmt::format("{} {} proposal{} (oldest {})", d.repo, d.proposals,
                                        d.proposals == 1 ? "" : "s", age_text(d.oldest)));
        if (d.branches > 0)
            lines.push_back(fmt::format("{} {} branch{} (oldest {})", d.repo, d.branches, d.branches == 1 ? "" : "es",
                                        age_text(d.oldest)));
    }
    return text::join(lines, ", ");
}

void review_debt(const Workspace& ws, const operator_::Operator& op, const ChoreHooks& hooks, DaemonState& state,
                 const std::string& today) {
    // Set only in memory at this point. The day and the list reach the disk together in the save
    // below, so an exception before it leaves the stored day old and the check due again on the
    // next call.
    state.last_review_debt_day = today;
    // Caps the hours so that the conversion to seconds cannot overflow a signed 64-bit value; 24
    // hours gives 86400.
    constexpr std::uint64_t kMaxHours = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 3600;
    const std::int64_t threshold = static_cast<std::int64_t>(std::min(op.notify.review_debt_hours, kMaxHours)) * 3600;
    const clock::Timestamp now = hooks.now();
    std::vector<Debt> debts;
    for (const std::string& repo : ws.names()) {
        if (auto d = debt_of(ws, repo, now, threshold)) debts.push_back(std::move(*d));
    }
    std::vector<std::string> names;
    for (const Debt& d : debts) names.push_back(d.repo);
    // Compared before the stored list is replaced. The same repositories as last time send
    // nothing, even if their counts or ages grew; a repository joining or leaving sends a new
    // notice, unless the list is now empty.
    const bool changed = names != state.last_review_debt_repos;
    state.last_review_debt_repos = names;
    if (!names.empty() && changed) {
        const std::string body = debt_notice(debts);
        notify::send("tolvo: review waiting", body, false);
        log::info(log::target::daemon, "review debt notification sent: {}", body);
    }
    state.save(ws.home);
}

}  // namespace

std::optional<std::string> next_flagged_repo(const operator_::Operator& op, std::string_view after) {
    // The search starts strictly after the given name, which therefore need not be a stanza
    // itself.
    auto it = after.empty() ? op.repos.begin() : op.repos.upper_bound(after);
    for (; it != op.repos.end(); ++it) {
        if (it->second.triage) return it->first;
    }
    return std::nullopt;
}

void daily_chores(const Workspace& ws, const operator_::Operator& op, const ChoreHooks& hooks) {
    // Whatever one chore meets, the next one still runs.
    const auto guarded = [](std::string_view chore, const std::function<void()>& work) noexcept {
        try {
            work();
        } catch (const std::exception&) {
            log::caught(log::target::daemon, log::Level::Warn, "{}", chore);
        }
    };
    // A missing or unreadable state file loads as blank stamps, which makes every enabled chore
    // due.
    DaemonState state = DaemonState::load(ws.home);
    std::string today;
    int hour = 0;
    guarded("reading the clock", [&] {
        today = clock::day_stamp(hooks.now());
        hour = utc_hour(hooks.now());
    });
    // Still empty when reading the clock threw; without a date no stamp can be compared or
    // written.
    if (today.empty()) return;

    const std::optional<std::uint32_t> triage_hour = op.daemon.triage_hour_utc;
    // Any hour from the set one onwards qualifies: with 2, a daemon first started at 15:00 still
    // triages that day.
    if (triage_hour && static_cast<std::uint32_t>(hour) >= *triage_hour && state.last_triage_day != today) {
        stamp(state, &DaemonState::last_triage_day, today, ws);
        guarded("nightly triage", [&] { nightly_triage(ws, op, hooks); });
    }
    // When switched off the stamp stays untouched, so enabling it later in the day still lets it
    // run that day.
    if (op.proposals.stale_days != 0 && state.last_stale_day != today) {
        stamp(state, &DaemonState::last_stale_day, today, ws);
        guarded("stale proposals", [&] { stale_proposals(ws, op, hooks); });
    }
    if (state.last_review_day != today) {
        stamp(state, &DaemonState::last_review_day, today, ws);
        guarded("review waiting", [&] { review_waiting(ws, hooks); });
    }
    if (state.last_pathological_day != today) {
        stamp(state, &DaemonState::last_pathological_day, today, ws);
        guarded("escalation hot spots", [&] { hot_spots(ws); });
    }
    if (state.last_review_debt_day != today) {
        guarded("review debt", [&] { review_debt(ws, op, hooks, state, today); });
    }
}

}  // namespace tolvo::daemon
