#pragma once
// One model turn of a run: one prompt handed to one model, through the claude program (or,
// for an `ollama:` model, the Ollama tool loop), retried in place while the failure is one
// that waiting can cure, and reduced to a TurnOutcome.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run/outcome.hpp"

namespace tolvo::run {

struct RunState;

/// The 17 arguments of a claude attempt, in their fixed order.
std::vector<std::string> claude_args(const std::string& settings_path, const std::string& preamble,
                                     const std::string& model, const std::string& budget_left);

/// The budget left for a turn, `budget_usd` - `spent_usd` raised to 0, with two decimals
/// ("5.00", "0.00").
std::string budget_left(double budget_usd, double spent_usd);

/// Variables a claude child does not get: the API keys that would bypass the person's claude
/// login, the tokens of the run's own pushes and services, and git's repository overrides.
const std::vector<std::string>& claude_env_removed();

/// Runs one turn of `model` with `prompt` and gives its outcome: the claude program in the
/// work checkout (prompt on standard input, events to transcript.jsonl and log.txt, pid into
/// the record with a checkpoint, killed with its process group at the turn's time limit),
/// or an `ollama:` model through the Ollama turn. A failure classified as a rate limit or a
/// network error is retried up to 4 times after jittered waits of TOLVO_RETRY_BASE_MS × 2^k
/// (or until a rejected window reopens, when that is at most 120 s away), each logged
/// "(not a climb)". Throws Error "spawning {program}" when claude cannot be started.
TurnOutcome model_turn(RunState& state, std::string_view model, std::string_view prompt);

/// The Ollama attempt of a turn, `name` being the model after its "ollama:" prefix. Until this
/// build has an Ollama client the rung cannot serve: `cannot_serve` with the kind "not_found".
TurnOutcome ollama_attempt(RunState& state, std::string_view name, std::string_view prompt);

}  // namespace tolvo::run
