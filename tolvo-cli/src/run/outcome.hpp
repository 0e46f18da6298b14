#pragma once
// What one model turn gives the iteration loop: how it ended, as one value, and what it
// produced.
#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace tolvo::run {

/// How a model turn ended. The iteration loop goes its own way for each; a backend with an
/// end of its own adds it here.
enum class TurnEnd {
    Completed,    ///< the model call ended normally (claude exited 0)
    Failed,       ///< it ended otherwise and no failure class names why; its work is gated all the same
    RateLimited,  ///< a rate limit refused the call; waiting may cure it
    Transport,    ///< the connection failed; waiting may cure it
    CannotServe,  ///< the rung cannot serve this run (the outcome's `kind` says why)
    /// the program cannot work here at all, whatever the model (not logged in, a refused key,
    /// run as root, a sandbox it could not start): `error` says what is wrong and what to do
    Misconfigured,
    TimedOut,     ///< the turn's time limit ended it
    Stopped,      ///< the run's stop ended it (Ctrl-C, SIGTERM, SIGHUP)
    CouldNotRun,  ///< its program could not be started or followed (`error` says why)
};

/// The kind of a failed model call, as the run record's `Turn` names it.
enum class FailureKind { Auth, RateLimited, NotFound, NotIncluded, Transport, Protocol };

/// The rate-limit values of the last rate-limit event of a stream; each absent when the event
/// did not carry it (or carried it with the wrong JSON type).
struct RateWindows {
    std::optional<double> window_5h;
    std::optional<double> window_7d;
    std::optional<std::int64_t> resets_5h;
    std::optional<std::int64_t> resets_7d;

    bool operator==(const RateWindows&) const = default;
};

/// The result of one model turn.
struct TurnOutcome {
    /// How the turn ended; a turn starts out as `Failed` until something says otherwise.
    TurnEnd end = TurnEnd::Failed;
    /// The kind of the failure, for the ends that have one (a rate limit, a transport
    /// failure, a rung that cannot serve).
    std::optional<FailureKind> kind;
    /// The model's final message.
    std::string final_text;
    /// Why the model call failed ("rate limited", "network error", an Ollama error's text,
    /// the spawn error), possibly with the too-far-to-wait note; empty when it did not.
    std::string error;
    /// US dollars the turn cost, over all its attempts.
    double cost_usd = 0.0;
    /// Tokens and list price of the last attempt.
    Usage usage;
    std::uint32_t tool_calls = 0;
    /// Tool calls refused before they ran: by the guard (Ollama turns), or the permission
    /// denials a claude result event lists.
    std::uint32_t refused = 0;
    /// The stream's result event said `is_error`.
    bool is_error = false;
    /// The HTTP status of the API error a claude result event reports (`api_error_status`).
    std::optional<std::int64_t> api_error_status;
    /// An assistant event of the stream carried the error "model_not_found".
    bool model_not_found = false;
    /// Reset time (Unix seconds) of a rejected rate-limit window; 0 when the event had none.
    std::optional<std::int64_t> rate_limited_until;
    std::optional<RateWindows> windows;

    /// The turn ended normally.
    bool ok() const { return end == TurnEnd::Completed; }
    /// Waiting may cure the failure: the turn tries again.
    bool retryable() const { return end == TurnEnd::RateLimited || end == TurnEnd::Transport; }
};

}  // namespace tolvo::run
