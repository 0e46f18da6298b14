#pragma once
// The run driver: the only entry into the run engine. One repository, one run, from the
// run's options to its finished record.
#include <cstdint>
#include <string_view>

#include "records/record.hpp"
#include "run/options.hpp"

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::run {

/// Runs one run of `repo` end to end: checks the repository, takes its run lock, makes the
/// run directory, routes to a start model unless one is pinned, builds the ladder, saves the
/// first `run.json`, marks the task doing, hands over to the iteration loop and closes the
/// run out. Gives the finished record whatever its status. Throws Error when the run cannot
/// be carried out: "no such repository `{repo}` — add it with `tolvo add {repo}`", the run
/// lock's errors, "creating {run dir}" over the OS cause, or a failed save of `run.json`.
/// The lock is released on every path.
RunRecord run_to_completion(RunOptions options, const workspace::Workspace& ws, std::string_view repo);

/// The estimated prompt tokens of a run: the byte lengths of the task's title and body and
/// of the options' prompt, summed and divided by 4.
std::uint64_t prompt_tokens(const RunOptions& options);

}  // namespace tolvo::run
