#pragma once
// What one model turn gives the iteration loop.
#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace tolvo::run {

/// The rate-limit values of the last rate-limit event of a stream; each absent when the event
/// did not carry it (or carried it with the wrong JSON type).
struct RateWindows {
    std::optional<double> window_5h;
    std::optional<double> window_7d;
    std::optional<std::int64_t> resets_5h;
    std::optional<std::int64_t> resets_7d;

    bool operator==(const RateWindows&) const = default;
};

/// The result of one model turn; every field starts empty, zero or false.
struct TurnOutcome {
    /// The model's final message.
    std::string final_text;
    /// Why the model call failed ("rate limited", "network error", an Ollama error's text),
    /// possibly with the too-far-to-wait note; empty when it did not.
    std::string error;
    /// A failure-kind word when the turn itself knows it (Ollama); the loop fills it otherwise.
    std::string error_kind;
    /// US dollars the turn cost, over all its attempts.
    double cost_usd = 0.0;
    /// Tokens and list price of the last attempt.
    Usage usage;
    std::uint32_t tool_calls = 0;
    /// Tool calls the guard refused (Ollama turns).
    std::uint32_t refused = 0;
    /// The turn ended normally.
    bool ok = false;
    /// The turn's time limit ended it.
    bool timed_out = false;
    /// The model call failed in a way a retry may cure.
    bool failed = false;
    /// The model call failed in a way that means this rung cannot serve the run.
    bool cannot_serve = false;
    /// The stream's result event said `is_error`.
    bool is_error = false;
    /// Reset time (Unix seconds) of a rejected rate-limit window; 0 when the event had none.
    std::optional<std::int64_t> rate_limited_until;
    std::optional<RateWindows> windows;
};

}  // namespace tolvo::run
