#pragma once
// The daemon's once-a-day chores: the nightly triage of the repositories that ask for one,
// closing stale proposals, the report of proposals waiting for review, the task kinds that
// keep escalating the ladder, and one notice when work has waited too long for review. Each
// compares its day stamp in daemon-state.json with today (UTC), so it runs at most once a day
// however often the daemon ticks or restarts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "config/operator.hpp"
#include "config/workspace.hpp"

namespace tolvo::daemon {

/// What the chores read the time from and how a nightly triage runs; the real ones by default.
struct ChoreHooks {
    std::function<clock::Timestamp()> now = [] { return clock::now(); };
    /// One nightly triage of a repository; an error it throws is logged and the next
    /// repository follows. Default: `queue::triage_repo` with no focus, no gate override and
    /// no gate slots.
    std::function<void(const Workspace& ws, const operator_::Operator& op, const std::string& repo)> triage;
};

/// The next `[repos.<name>]` stanza after `after` (from the first when empty), in name order,
/// whose `triage` switch is on; none past the last.
std::optional<std::string> next_flagged_repo(const operator_::Operator& op, std::string_view after);

/// The chores that are due, in this order, each stamped (and the state saved) before its work:
/// the nightly triage (`[daemon] triage_hour_utc` set and reached), stale proposals
/// (`[proposals] stale_days` not 0), proposals waiting for review, escalation hot spots; then
/// the review-debt check, stamped after its work together with the repositories it found
/// in debt. Logs under tolvo_cli::daemon. Never fails.
void daily_chores(const Workspace& ws, const operator_::Operator& op, const ChoreHooks& hooks = {});

}  // namespace tolvo::daemon
