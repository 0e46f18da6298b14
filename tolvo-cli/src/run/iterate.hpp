#pragma once
// The iteration loop of a run: prepare the work checkout, then turns, gates and ladder moves
// until the gate passes or a limit stops the run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace tolvo::run {

struct RunState;

/// Works the run in `state` and gives its status: passed (the last gate passed), exhausted
/// (it failed, or no gate ran at all), failed (a model call that never ran, or no rung left to
/// step aside to), cancelled (the run directory's `cancel` file, seen between turns, or the
/// options' stop, which ends the turn or gate in flight) or misconfigured (a claude program
/// that cannot be found for a run starting on a Claude model, before anything is prepared; a
/// gate failing on the environment before the first turn; a claude turn that cannot work on
/// this machine at all — not logged in, its key refused, run as root, its sandbox off —
/// ending the run at once, without a summary, the turn's work swept or a push). Less than
/// half a cent of budget left starts no turn, the summary included. A preparation still at
/// work after a second says so. Every message goes to the run's log.txt. Throws Error when
/// the work checkout cannot be prepared or a model turn cannot be carried out at all; nothing
/// is pushed then.
RunStatus iterate(RunState& state);

/// True when something named `cancel` exists in `run_dir`; any error counts as not cancelled.
bool is_cancelled(const std::filesystem::path& run_dir);

/// The prompt of the next turn when none is pending: the gate-failing prompt after a failed
/// gate; else, before the first turn only, the mode's first prompt; else none.
std::optional<std::string> next_prompt(const RunState& state);

/// Prompt tokens of a turn's usage: input, cache-read and cache-creation tokens (saturating).
std::uint64_t prompt_tokens(const Usage& usage);

}  // namespace tolvo::run
