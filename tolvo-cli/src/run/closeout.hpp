#pragma once
// The close-out of a run, after its iteration loop: status and summary, auto-merge, review
// request, follow-ups and the task's outcome, notices, report line and store rows, in that
// order. Only a failed save of `run.json` ends it early; every other failure is a log line.
#include <string_view>
#include <variant>

#include "error.hpp"
#include "config/operator.hpp"
#include "config/workspace.hpp"
#include "records/record.hpp"
#include "run/notify.hpp"
#include "task.hpp"

namespace tolvo::run {

struct RunState;

/// What the iteration loop gave: its status, or the error that stopped it.
using LoopResult = std::variant<RunStatus, Error>;

/// The deepest a task may be and still be split by `SUBTASK:` lines.
inline constexpr std::uint32_t kSubtaskDepthCap = 3;

/// Closes the run in `state` with the loop's result:
/// 1. the record's status, detail ("{} commits, {} iterations" and its notes, the
///    environment sentence for misconfigured, the error's first 500 characters for a loop
///    error), counters, cost, pushed flag, final text and `ended_at`; saved;
/// 2. a passed, published run with `auto_merge` is landed on the default branch; saved;
/// 3. a passed run that reached its remote, was not merged and asked for `pr` gets its
///    review request; saved;
/// 4. the `SUBTASK:` lines (dropped at depth 3 or more), the task's outcome, the notice of a
///    paused or blocked task, the subtasks and the `NEXT:` proposals are filed; saved;
/// 5. the report line and 6. the store rows, each only logged when it fails.
/// Throws the Error of a failed save; the later steps then do not run.
void close_out(RunState& state, const LoopResult& result);

/// Settles `task` by its finished run `rec` when the close-out that should have done so was
/// cut short (its process killed after the record's last save, before the task's update):
/// the task gets the outcome step 4 would have given it (the last gate as the record tells,
/// no auto-merge: a branch that landed meanwhile is the caller's to find), the notice of a
/// paused or blocked task, and the `SUBTASK:` children and `NEXT:` proposals of the final
/// text unless the record lists them as filed; the record is saved with them and its store
/// rows are written. Every step is a line of the run's log. False, having filed nothing, when
/// the task could not be updated. Never fails otherwise.
bool settle_cut_short(const workspace::Workspace& ws, std::string_view repo, Task& task, RunRecord& rec,
                      const operator_::Proposals& policy);

/// The notice of a task the run left paused: its question and how to answer it.
notify::Notification needs_notice(std::string_view repo, const Task& t);

/// The notice of a task the run left blocked: why, and how to reopen it.
notify::Notification blocked_notice(std::string_view repo, const Task& t);

}  // namespace tolvo::run
