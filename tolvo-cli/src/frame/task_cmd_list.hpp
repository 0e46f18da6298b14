#pragma once
// `tolvo task list`, `show`, `tree` and `board`: the views of the work list.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "frame/cli.hpp"
#include "frame/task_cmd_frame.hpp"
#include "task.hpp"

namespace tolvo::taskcmd {

void task_list(Frame& f, const cli::TaskListArgs& args);
void task_show(Frame& f, const cli::TaskShowArgs& args);
void task_tree(Frame& f, const cli::TaskTreeArgs& args);
void task_board(Frame& f, const cli::TaskBoardArgs& args);

/// The line of one task in `tolvo task list`: id, priority, status, kind, effort and
/// attempts in padded columns, the indent of `depth`, the clipped title and the hold text.
std::string list_line(const Task& t, std::size_t depth, std::string_view hold);

/// The text tree of `tasks` (list order): every task, roots first, children indented.
std::string tree_text(std::span<const Task> tasks);

}  // namespace tolvo::taskcmd
