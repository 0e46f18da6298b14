#pragma once
// After every turn: whatever the model left uncommitted becomes one commit of the run (unless
// the only change is a lockfile the gate rewrote), and the run's commits are counted.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::run {

struct RunState;

/// "Tolvo-Run: {run_id}\n", then "Tolvo-Task: {task_id}\n" when the task id is not empty.
std::string trailer_lines(std::string_view run_id, std::string_view task_id);

/// True when the file name (after the last "/") of every path is "Cargo.lock", "uv.lock",
/// "package-lock.json" or "Makefile.py.lock" (case-sensitive); true for no paths.
bool only_lockfiles(const std::vector<std::string>& paths);

/// The sweep commit message of `iteration`: "tolvo: iteration {n} (swept)\n\nRun {id}.\n\n"
/// and the trailer lines.
std::string sweep_message(std::uint32_t iteration, std::string_view run_id, std::string_view task_id);

/// Commits every change of the work checkout with the sweep message; logs "nothing swept: …"
/// when the only change is a lockfile, and "sweep: commit failed: {error}" when the commit
/// fails. A failed listing counts as no change. Never fails.
void sweep(RunState& state) noexcept;

/// Commits of the work checkout's HEAD that the base does not have; 0 without a base or on
/// any failure. Never fails.
std::uint32_t commits_ahead(const RunState& state) noexcept;

}  // namespace tolvo::run
