#pragma once
// What a run does after its last iteration and before it returns: the summary of a run that
// ran out of turns, the closing of its TODO.md item, and the push of its branch.
#include <string>

namespace tolvo::run {

struct RunState;

/// Asks `model` once more, without tools, what was done, what is left and why, and keeps the
/// answer as the run's STALLED final message. Never fails.
void ask_summary(RunState& state, const std::string& model);

/// Closes the TODO.md item of a passed task run that came from one. Never fails.
void close_todo_item(RunState& state);

/// Counts the run's commits and, when there are any, publishes the run branch into the
/// registered checkout and pushes it to the push remote. Never fails.
void push_branch(RunState& state);

}  // namespace tolvo::run
