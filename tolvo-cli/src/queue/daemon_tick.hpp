#pragma once
// The daemon itself: it takes the lock of its home, ticks, and between ticks waits for the
// next one or for a stop event. A stop event never cuts a tick short: the run in flight
// finishes, and the event is seen at the next wait.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/operator.hpp"
#include "config/workspace.hpp"

namespace tolvo::daemon {

/// One tick: reaps the stale runs (warning "reaped stale run {id}" each), strips the finished
/// run directories but the newest 5 ("gc: removed {n} old run dir(s)" when any), runs one
/// loop pass when `[loop] enabled` (no run cap, every looped repository, no triage of a dry
/// queue), then the daily chores. Nothing is skipped because an earlier step failed. Never
/// fails.
void tick(const Workspace& ws, const operator_::Operator& op);

/// Waits up to `seconds` (a time too long for the clock: until a stop event) for a stop
/// event; one that came before, during a tick, ends the wait at once. The event's name
/// ("Ctrl-C", "Ctrl-Break", "console closed", "shutdown") when one came, none when the time
/// passed.
std::optional<std::string> shutdown_signal(std::uint64_t seconds);

/// What the daemon waits on and does; the real ones by default.
struct Hooks {
    /// Starts receiving the stop events, held back from the work in flight.
    std::function<void()> register_events;
    /// `shutdown_signal`.
    std::function<std::optional<std::string>(std::uint64_t seconds)> wait = shutdown_signal;
    std::function<void(const Workspace&, const operator_::Operator&)> tick = daemon::tick;
};

/// Registers the stop events, takes the daemon lock (`Lock::take`), loads operator.toml (its
/// error ends the daemon), logs "daemon up: tick every {interval_secs}s, {stanzas} repo(s),
/// loop {on|off}", then ticks: after one tick with `once`, else waiting max(`interval_secs`,
/// 60) seconds between ticks and reading operator.toml and repos.toml again after each wait
/// (a file that does not load keeps the running one, with a warning). A stop event seen at a
/// wait, or before a tick begins, ends it with "daemon stopping ({event})". The lock goes on
/// every way out. Throws the lock's, the registration's or operator.toml's Error.
void run(Workspace ws, bool once, const Hooks& hooks = {});

}  // namespace tolvo::daemon
