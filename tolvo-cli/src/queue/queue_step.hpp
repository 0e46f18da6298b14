#pragma once
// One step of a repository worker: bring the task states in line with what became of their
// runs and branches, choose the next task past the hold rules and the intake check, and run
// it to completion under the step's label.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/signals.hpp"
#include "clock.hpp"
#include "records/record.hpp"
#include "run/options.hpp"

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::queue {

/// Brings the task states of `repo` in line with their runs and branches; every other task
/// stays. A `doing` task whose run finished (its `run` is a run id whose `run.json` loads,
/// says anything but running, was not ended by the reaper (`record::kStaleDetail`) and names
/// this task of `repo`) had its close-out cut short before it reached the task: the close-out
/// is finished (`run::settle_cut_short` with `op`: the steps the record still lists, the auto-
/// merge among them, then the loop memory and the run's notification unless the memory
/// holds that run already, then the task's outcome), under the repository's run lock, held
/// for as long as the settling works on the run; while another holds that lock the task is
/// left for a later pass (its close-out may still be under way). A `doing` task whose
/// run is not alive otherwise (no such record, not running, or a driver that is gone) goes
/// back to `open`. A `review` task whose branch landed (merged into the default branch, or
/// gone), one just settled included, goes to `done`. Returns the lines "{id}: doing →
/// {status} (run {run} had finished; settled from its record)", "{id}: doing → open (run
/// {run, or ?} is not alive)" and "{id}: review → done (branch {} landed)" of the changes
/// written, in list order; a task that cannot be written keeps its status and gives no
/// line. Never fails.
std::vector<std::string> reconcile_tasks(const workspace::Workspace& ws, const operator_::Operator& op,
                                         std::string_view repo, clock::Timestamp now = clock::now());

/// What a run of task `task` in `repo` keeps of itself as its close-out ends, before the task
/// hears of the outcome (`RunOptions::remember`): the task's loop memory and the run's
/// notification. `ws` must outlive it.
std::function<void(const RunRecord&)> remember_run(const workspace::Workspace& ws, std::string_view repo,
                                                   const std::string& task);

/// One step in `repo` under a fresh label "[{id}] {repo}:" (every log line of the step begins
/// with it, target tolvo_cli::queue): reconcile (its lines logged), read the tasks again (the
/// loader's warnings logged), choose with `next_task` and hand a task the intake check finds
/// unfit for a run to a person (assignee human, note "intake: {finding}") and choose again,
/// log the held lines, build the options (`repo_run_options`, task mode) and refuse a run
/// without a gate, then run the chosen task under the label's id with the pass's gate slots
/// and `stop`, its close-out recording the outcome in the loop memory and notifying before
/// the task hears of it (`RunOptions::remember`). Gives the finished record
/// whatever its status, or none when nothing ran (nothing to run, no gate, a failed hand-off,
/// `stop` stopped). Throws the run driver's Error when the run could not be carried out (no
/// loop memory, no notification then).
std::optional<RunRecord> work_one(const workspace::Workspace& ws, const operator_::Operator& op, std::string_view repo,
                                  std::shared_ptr<run::GateSlots> gate_slots,
                                  std::stop_token stop = signals::work_stop_token());

}  // namespace tolvo::queue
