#pragma once
// Model-call failures: which failures of a claude child waiting can cure (a rate limit, a
// network failure), what an Ollama error means for the rung, and how long a turn waits before
// trying again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "clock.hpp"
#include "run/outcome.hpp"

namespace tolvo::ollama {
class OllamaError;
}

namespace tolvo::run {

/// The failed claude call's end: RateLimited when `rejected_window` is set or the lower-cased
/// text names a rate limit ("rate limit", "rate_limit", "usage limit", "429", "529",
/// "overloaded", "too many requests"); else Transport when it names a connection failure
/// ("api error", "enotfound", "connection refused", "connection reset", "connection timed
/// out", "network unreachable", "can't reach the api", "no route to host"); else nothing.
std::optional<TurnEnd> classify_turn_failure(std::string_view text, bool rejected_window);

/// What is wrong, and what to do about it, when a claude launch that exited non-zero says the
/// program cannot work on this machine whatever the model: its standard error (`stderr_text`)
/// refusing to skip permissions as root, or an error result (`out`) saying it is not logged
/// in or that the service refused its credentials (HTTP 401 or 403). None otherwise.
std::optional<std::string> claude_misconfigured(std::string_view stderr_text, const TurnOutcome& out);

/// The failed claude call asked for a model the service does not have: an assistant event
/// said "model_not_found", or the result reports HTTP 404.
bool claude_model_not_found(const TurnOutcome& out);

/// What is wrong, and what to do, when a line of a sandboxed claude's standard error says
/// its sandbox is off ("Sandbox disabled: …", naming what is missing); none for any other line.
std::optional<std::string> sandbox_disabled(std::string_view stderr_line);

/// The failure text of a retryable end: "rate limited" or "network error".
std::string_view failure_label(TurnEnd end);

/// The kind a retryable end has: rate_limited or transport.
FailureKind failure_kind(TurnEnd end);

/// How a turn that an Ollama error ended ends, and the kind of the failure: a rate limit, a
/// transport failure or a server error (HTTP 500 or more) may pass (RateLimited, Transport);
/// every other error means the rung cannot serve the run (CannotServe) — auth, not_found,
/// not_included, transport for any other HTTP status, protocol.
std::pair<TurnEnd, FailureKind> ollama_failure(const ollama::OllamaError& error);

/// The kind's word in the run record: "auth", "rate_limited", "not_found", "not_included",
/// "transport", "protocol".
std::string_view word(FailureKind kind);

/// `delay_ms` spread by the sub-second nanoseconds of `now`: d - d/4 + (n mod d/2), so
/// within three and five quarters of it; 0 and 1 stay as they are. Saturates at 2^64-1.
std::uint64_t jitter(std::uint64_t delay_ms, clock::Timestamp now);
/// `jitter` at the current time.
std::uint64_t jitter(std::uint64_t delay_ms);

/// The retry base of a TOLVO_RETRY_BASE_MS value: an optional "+" then decimal digits that
/// fit 64 bits; 2000 for anything else (unset, empty, signs, spaces, exponents).
std::uint64_t retry_base_ms(const char* value);

/// The nominal wait before retry `attempt` (0 for the first): base × 2^attempt, saturating.
std::uint64_t retry_delay_ms(std::uint64_t base_ms, unsigned attempt);

}  // namespace tolvo::run
