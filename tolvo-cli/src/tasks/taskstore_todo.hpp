#pragma once
// Keeping a repository's tasks in step with the `[auto]` items of the TODO.md committed on
// its default branch: what the next loop pass would file and retire, and doing it.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "task.hpp"
#include "todo.hpp"

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::taskstore {

/// The items no task was filed from yet (Next up first) and the tasks to retire (queue order).
struct TodoPending {
    std::vector<todo::TodoItem> unfiled;
    std::vector<Task> retire;
};

/// Compares TODO.md at refs/heads/<default branch> of the checkout with the repository's
/// tasks. No TODO.md there gives an empty result. Throws the workspace's "no such
/// repository …" error.
TodoPending todo_pending(const workspace::Workspace& ws, std::string_view repo);

/// What the next pass would do, tasks reduced to their ids. Changes nothing.
struct TodoStatus {
    std::vector<todo::TodoItem> unfiled;
    std::vector<std::string> retire;
};
TodoStatus todo_status(const workspace::Workspace& ws, std::string_view repo);
/// The same against `tasks`, the repository's task list as the caller already read it.
TodoStatus todo_status(const workspace::Workspace& ws, std::string_view repo, std::span<const Task> tasks);

/// What a pass did: the ids filed and the ids retired.
struct TodoSync {
    std::vector<std::string> filed;
    std::vector<std::string> retired;
};

/// Retires (as wontfix, with the retire note) the open, paused or blocked tasks whose item
/// is gone, then files a task for every item not filed yet. Throws the first write or
/// create error; what was done before it stays done.
TodoSync sync_todo(const workspace::Workspace& ws, std::string_view repo, clock::Timestamp now = clock::now());

/// The TODO.md section of `tolvo task list`: the items waiting to be filed and the tasks
/// the next pass retires; empty when there is neither.
std::string todo_preview(const TodoStatus& status);

/// `todo_preview` of the repository's status against `tasks`, its task list as the caller
/// read it; empty when the status cannot be read.
std::string todo_preview(const workspace::Workspace& ws, std::string_view repo, std::span<const Task> tasks);

}  // namespace tolvo::taskstore
