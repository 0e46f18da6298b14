#pragma once
// The queue's view of a repository's work list: its tasks, filing a new one, and the hold
// rules that say why the loop would not start a task now.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "memory.hpp"
#include "task.hpp"

namespace tolvo::workspace {
struct Workspace;
}
namespace tolvo::operator_ {
struct Operator;
}

namespace tolvo::queue {

/// The repository's tasks in queue order with the loader's warning lines. Never fails.
TaskList load_tasks(const workspace::Workspace& ws, std::string_view repo);

/// Files `t` as a new task (next free id when its id is empty or taken; `t.id` and
/// `t.file` are set) and returns the new file's path as text. Throws the store's Error
/// under the context "filing task {id}".
std::string file_task(const workspace::Workspace& ws, std::string_view repo, Task& t);

/// Why the loop would not start `t` now, or the empty text when it may: an unsettled
/// dependency or child, a child's branch waiting to be merged, a misconfigured last run, the
/// attempt cap, the task's own branch or the run branch `tolvo` waiting to be merged, or a
/// retry too soon after the last run. `tasks` is the whole list, `mem` the task's loop
/// memory entry (zeroed when it has none). Never fails.
std::string hold_reason(const workspace::Workspace& ws, std::string_view repo, const Task& t,
                        std::span<const Task> tasks, const TaskMemory& mem,
                        const operator_::Operator& op, clock::Timestamp now = clock::now());

/// True when `branch` exists in the repository's checkout and is not contained in its
/// default branch (also when the default branch does not resolve or the ancestry check
/// fails); false for an empty name, a repository without a checkout or an unknown branch.
/// Never fails.
bool branch_pending(const workspace::Workspace& ws, std::string_view repo, std::string_view branch);

}  // namespace tolvo::queue
