#pragma once
// Console stop events. SIGINT, SIGTERM, SIGHUP and SIGQUIT are received by one signal-waiting
// thread that requests stop on a process-wide stop source; waits that must end on a stop
// event wait on its token, and the work in flight (a model turn, a gate, a network transfer)
// obeys a second token that a process may keep from stopping. While a command hands the
// terminal to an attended child, the terminal's interrupt and quit keys are ignored here
// (TerminalKeysIgnored). Nothing else in tolvo handles signals.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>

namespace tolvo::signals {

/// The stop events, named as the daemon logs them.
enum class Event {
    none,            ///< no stop event yet
    ctrl_c,          ///< SIGINT: "Ctrl-C"
    ctrl_break,      ///< SIGQUIT: "Ctrl-Break"
    console_closed,  ///< SIGHUP: "console closed"
    shutdown,        ///< SIGTERM: "shutdown"
};

/// Ignores SIGPIPE (a closed reader shows as EPIPE instead of ending tolvo; children get the
/// default back when spawned).
void ignore_sigpipe();

/// Ignores SIGPIPE and starts receiving the four stop events; from then on each of them
/// requests stop instead of ending the process. Idempotent. Throws Error over the OS cause
/// when the handling cannot be set up.
void install();

/// The token that is stopped by the first stop event after install() (never before).
std::stop_token stop_token();

/// The token the work in flight obeys (a model turn, a gate, a network transfer): stopped
/// with stop_token() by a stop event while work stops are on, as they are unless
/// set_work_stops turned them off.
std::stop_token work_stop_token();

/// Turns work stops on or off. Off, a stop event reaches stop_token() and event() only, and
/// the work in flight goes on to its end: for a process that obeys stop events between its
/// pieces of work (the daemon, between ticks). Turned on after a stop event, it stops the
/// work at once.
void set_work_stops(bool on);

/// From the second stop event on while work stops are on, the process ends within 2 seconds:
/// the process groups of its children and what escaped them are killed at once
/// (child::kill_running, reaper::kill_all) and, unless
/// the process has ended by itself 1.5 seconds later, it exits with `status`. For a command
/// that finishes its records on the first Ctrl-C but must not keep a person waiting for a
/// second. Idempotent.
void exit_on_second_stop(int status);

/// Sleeps `delay`, or less when `stop` is stopped first (also when it already is); true when
/// the whole time passed (at once for a delay of 0 or less). A delay past what the clock can
/// count waits for the stop alone: it never wraps round into a wait that ends at once.
bool sleep_for(std::chrono::milliseconds delay, std::stop_token stop);

/// `sleep_for` of `seconds` whole seconds (a count past what milliseconds hold waits for the
/// stop alone).
bool sleep_for(std::uint64_t seconds, std::stop_token stop);

/// While it lives, this process ignores the terminal's interrupt and quit keys (SIGINT and
/// SIGQUIT), as a shell does while a foreground program it started runs; its destructor puts
/// back what was there before. For a command that hands the terminal to an attended child:
/// the child still gets both signals (children start with default dispositions), and a
/// Ctrl-C meant for it does not end the command that waits to report on it.
class TerminalKeysIgnored {
public:
    TerminalKeysIgnored();
    ~TerminalKeysIgnored();
    TerminalKeysIgnored(const TerminalKeysIgnored&) = delete;
    TerminalKeysIgnored& operator=(const TerminalKeysIgnored&) = delete;

private:
    struct sigaction saved_[2];  ///< the previous actions, SIGINT's then SIGQUIT's
};

/// The first stop event received, or Event::none.
Event event();

/// "Ctrl-C", "Ctrl-Break", "console closed", "shutdown" ("" for none).
std::string_view event_name(Event e);

/// The event a signal number stands for (Event::none for any other signal).
Event event_for_signal(int signo);

}  // namespace tolvo::signals
