#pragma once
// The guard's verdict on one tool call of an Ollama turn: the run's deny script, the same one
// the claude program runs as its pre-tool-use hook, asked with the hook's event and read by
// the hook's contract. Every failure of the guard itself refuses the call.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "guard.hpp"
#include "json.hpp"

namespace tolvo::ollama_turn {

/// The time a guard has to answer, as the claude program gives its hook.
inline constexpr std::chrono::milliseconds kGuardTimeout{15000};

/// Allowed (no reason), or refused with the reason.
struct GuardVerdict {
    bool allowed = false;
    std::string reason;

    bool operator==(const GuardVerdict&) const = default;
};

/// The event the script reads: {"cwd", "tool_input", "tool_name"}, compact, keys in order.
std::string guard_event(const std::filesystem::path& checkout, std::string_view tool_name, const json::Value& input);

/// Asks `guard` about calling `tool_name` with `input` in `checkout`: the script runs with the
/// event on its standard input, in the checkout, in a process group of its own that is ended
/// with it. Refused: "this run has no guard, so it has no tools", "the guard could not start
/// ({})", "the guard failed ({})", "the guard did not answer within {limit}", "the guard was
/// stopped", "the guard exited with an error", "the guard said something unreadable", or the
/// `permissionDecisionReason` of a "deny" (else "denied"). Anything else it prints, or nothing,
/// allows the call.
GuardVerdict consult_guard(const std::optional<guard::GuardCommand>& guard, const std::filesystem::path& checkout,
                           std::string_view tool_name, const json::Value& input, std::stop_token stop = {},
                           std::chrono::milliseconds timeout = kGuardTimeout);

}  // namespace tolvo::ollama_turn
