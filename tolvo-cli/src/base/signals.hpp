#pragma once
// Console stop events. SIGINT, SIGTERM, SIGHUP and SIGQUIT are received by one signal-waiting
// thread that requests stop on a process-wide stop source; waits that must end on a stop
// event wait on its token. Nothing else in tolvo handles signals.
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

/// The first stop event received, or Event::none.
Event event();

/// "Ctrl-C", "Ctrl-Break", "console closed", "shutdown" ("" for none).
std::string_view event_name(Event e);

/// The event a signal number stands for (Event::none for any other signal).
Event event_for_signal(int signo);

}  // namespace tolvo::signals
