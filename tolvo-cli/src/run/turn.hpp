#pragma once
// One model turn of a run: one prompt handed to one model, through the claude program (or,
// for an `ollama:` model, the Ollama tool loop), retried in place while the failure is one
// that waiting can cure, and reduced to a TurnOutcome.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "guard.hpp"
#include "run/outcome.hpp"

namespace tolvo::run {

struct RunState;

/// One model turn's inputs: what a turn needs of its run, and nothing else.
struct TurnRun {
    std::string model;  ///< the model id; `ollama:` picks the Ollama backend
    std::string prompt;
    std::string claude_bin = "claude";         ///< the program of a Claude turn
    std::filesystem::path work;                ///< the work checkout: the child's working directory
    std::filesystem::path run_dir;             ///< where transcript.jsonl and log.txt are written
    std::filesystem::path home;                ///< the home, where an Ollama turn finds its endpoint
    double budget_usd = 5.0;                   ///< the run's spending cap
    double spent_usd = 0.0;                    ///< what the run's earlier turns spent
    std::uint64_t timeout_secs = 3600;         ///< the time limit of one attempt
    std::optional<guard::GuardCommand> guard;  ///< the run's deny script, once it is written
    /// The settings ask the program for its OS sandbox: a program that says it could not
    /// start one is stopped, and the turn ends Misconfigured.
    bool sandbox = false;
    /// A stop request ends the turn: its child is stopped with its process group, a retry
    /// wait ends, and the outcome's end is Stopped.
    std::stop_token stop;
    /// Called with the child's process id once it has started (the run names it in run.json).
    std::function<void(long long pid)> on_start;
};

/// The 21 arguments of a claude attempt, in their fixed order: the run's settings file as the
/// only settings beside the person's own (`--setting-sources user`), and the tools the guard
/// is not asked about (WebFetch, WebSearch) turned off beside the interactive ones.
std::vector<std::string> claude_args(const std::string& settings_path, const std::string& preamble,
                                     const std::string& model, const std::string& budget_left);

/// The least budget a turn is started with, in USD: the program refuses 0.00.
inline constexpr double kLeastTurnBudgetUsd = 0.01;
/// Less than this left of a run's budget, in USD, is spent: no turn is started with it.
inline constexpr double kSpentBelowUsd = 0.005;

/// The budget left for a turn, `budget_usd` - `spent_usd` raised to `kLeastTurnBudgetUsd`,
/// with two decimals ("5.00", "0.01").
std::string budget_left(double budget_usd, double spent_usd);

/// Less than `kSpentBelowUsd` of the budget is left (or nothing can be told: NaN).
bool budget_spent(double budget_usd, double spent_usd);

/// Variables a claude child does not get: the API keys that would bypass the person's claude
/// login, the tokens of the run's own pushes and services, and git's repository overrides.
const std::vector<std::string>& claude_env_removed();

/// Why the claude program `program` cannot be started, naming where it was looked for and
/// how to name another: a name is looked up on PATH, a path must be an executable file. None
/// when it can be started.
std::optional<std::string> claude_not_found(const std::string& program);

/// Runs one turn and gives its outcome: the claude program in the work checkout (prompt on
/// standard input, events to transcript.jsonl and log.txt, its pid to `on_start`, killed with
/// its process group at the time limit or a stop request), or an `ollama:` model through the
/// Ollama turn. A retryable end (a rate limit, a network error) is tried again up to 4 times
/// after jittered waits of TOLVO_RETRY_BASE_MS × 2^k (or until a rejected window reopens,
/// when that is at most 120 s away), each logged "(not a climb)". A program that cannot be
/// started ends the turn CouldNotRun with "spawning {program}: {cause}"; one that cannot work
/// here whatever the model (not logged in, a refused key, root, a sandbox it could not
/// start) ends it Misconfigured, and a model the service does not have CannotServe
/// (not_found), neither retried. Never fails.
TurnOutcome model_turn(const TurnRun& run);

/// `model_turn` of `model` and `prompt` in the run of `state`: its options' program, budget,
/// time limit and stop, its work checkout, run directory and guard, the money it has spent;
/// the child's pid is written into the record and checkpointed.
TurnOutcome model_turn(RunState& state, std::string_view model, std::string_view prompt);

/// The Ollama attempt of a turn, `name` being the model after its "ollama:" prefix: the tool
/// loop in the work checkout under the run's guard, its lines in the run's transcript and log.
/// No endpoint (no key for the hosted service): CannotServe with the kind auth and the
/// endpoint's error. A failed chat ends as its error says (a rate limit, a transport failure or
/// a server error may pass; anything else cannot serve), with the error's display text. Token
/// counts and tool calls come from the loop; an Ollama turn costs nothing.
TurnOutcome ollama_attempt(const TurnRun& run, std::string_view name);

}  // namespace tolvo::run
