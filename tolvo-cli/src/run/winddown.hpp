#pragma once
// Two steps of a run's wind-down, after its last turn and before the push: the summary a run
// that ran out of turns asks its model for, and the closing of the TODO.md item a passed run
// was working. Neither changes the run's status, and neither fails.
#include <string>
#include <string_view>

#include "clock.hpp"

namespace tolvo::run {

struct RunState;

/// "You are out of turns: the gate `{gate}` still fails …": the summary turn's prompt.
std::string summary_prompt(std::string_view gate);

/// One last, tool-less turn of `model` (the loop's current model) for the run's own account: its cost
/// and usage are added to the run; a reply that is not blank from a turn that ended normally
/// becomes the final text "STALLED: out of turns.\n\n{reply}" with the verdict "stalled",
/// logged and checkpointed. Adds no Turn and counts no iteration. A failed turn is dropped.
/// The loop calls it only for a run whose gate still fails, with no verdict, not stopped and
/// with budget left.
void ask_summary(RunState& state, const std::string& model) noexcept;

/// "- {UTC date} · {title} · run {id}", the line a closed item gets under "## Shipped".
std::string shipped_line(clock::Timestamp now, std::string_view title, std::string_view run_id);

/// Closes the TODO.md item of a run whose task came from one ("todo:<key>") when the gate
/// passed, no verdict was reported, the run was not stopped and the final text splits nothing
/// into `SUBTASK:` lines: the item leaves TODO.md on the run branch and its Shipped line is
/// added, in one commit "TODO.md: {title}." with the run's trailers. Logs what happened.
void close_todo_item(RunState& state, clock::Timestamp now = clock::now()) noexcept;

}  // namespace tolvo::run
