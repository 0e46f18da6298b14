#include "run/winddown.hpp"

#include "run/state.hpp"
#include "run/sweep.hpp"

namespace tolvo::run {

// The summary turn, the TODO.md closing and the publish of the run branch are built with the
// close-out; until then a run keeps its branch in its work checkout, counted here.

void ask_summary(RunState&, const std::string&) {}

void close_todo_item(RunState&) {}

void push_branch(RunState& state) { state.commits = commits_ahead(state); }

}  // namespace tolvo::run
