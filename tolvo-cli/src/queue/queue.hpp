#pragma once
// The hold rules that say why the loop would not start a task now.
#include <filesystem>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"
#include "queue/memory.hpp"
#include "queueorder.hpp"
#include "task.hpp"

namespace tolvo::workspace {
struct Workspace;
}
namespace tolvo::operator_ {
struct Operator;
}

namespace tolvo::queue {

/// What the hold rules read of a repository, read once for a whole task list: the task
/// list's index and the refs of the repository's checkout (listed once, on first need).
/// `tasks` must outlive it. Never fails.
class HoldView {
public:
    HoldView(const workspace::Workspace& ws, std::string_view repo, std::span<const Task> tasks);
    ~HoldView();
    HoldView(const HoldView&) = delete;
    HoldView& operator=(const HoldView&) = delete;

    /// `branch_pending` for this repository, answered from the one listing.
    bool branch_pending(std::string_view branch);
    /// The index of the task list.
    const task::TaskIndex& index() const { return index_; }
    /// What run `run_id` recorded as the reason it ended misconfigured when the model's
    /// program (not the gate) was the cause, else the empty text; also when the record is
    /// gone or unreadable.
    std::string program_misconfigured(std::string_view run_id) const;

private:
    struct Refs;
    Refs& refs();

    const workspace::Workspace& ws_;
    std::string repo_;
    task::TaskIndex index_;
    std::unique_ptr<Refs> refs_;
};

/// `hold_reason` through a view of the whole list: the same answer for every task, with
/// the branches read once instead of per question.
std::string hold_reason(HoldView& view, std::string_view repo, const Task& t, const TaskMemory& mem,
                        const operator_::Operator& op, clock::Timestamp now = clock::now());

/// Why the loop would not start `t` now, or the empty text when it may: an unsettled
/// dependency or child, a child's branch waiting to be merged, a misconfigured last run, the
/// attempt cap, the task's own branch or the run branch `tolvo` waiting to be merged, or a
/// retry too soon after the last run. `tasks` is the whole list, `mem` the task's loop
/// memory entry (zeroed when it has none). Never fails.
std::string hold_reason(const workspace::Workspace& ws, std::string_view repo, const Task& t,
                        std::span<const Task> tasks, const TaskMemory& mem, const operator_::Operator& op,
                        clock::Timestamp now = clock::now());

/// What the loop would start next in a repository.
struct NextTask {
    /// The first loop task no hold rule keeps back; none when every one is held.
    std::optional<Task> task;
    /// "{id}: {reason}" of each loop task passed over before it (of all of them when none
    /// may start), in queue order.
    std::vector<std::string> held;
};

/// Walks `tasks` (queue order) past every task the loop may not work (`task::is_loop_work`)
/// and every one a hold rule keeps back, with each task's entry of `memory`. Runs no intake
/// check and reconciles nothing: it only reads the task list, the memory and the
/// repository's refs, so the status screen and a dry run can ask it. Never fails.
NextTask next_task(const workspace::Workspace& ws, const operator_::Operator& op, std::string_view repo,
                   std::span<const Task> tasks, const TaskState& memory, clock::Timestamp now = clock::now());

/// True when `branch` exists in the repository's checkout and is not contained in its
/// default branch (also when the default branch does not resolve or the ancestry check
/// fails); false for an empty name, a repository without a checkout or an unknown branch.
/// Never fails.
bool branch_pending(const workspace::Workspace& ws, std::string_view repo, std::string_view branch);

}  // namespace tolvo::queue
