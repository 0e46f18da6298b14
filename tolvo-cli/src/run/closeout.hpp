#pragma once
// The close-out of a run, after its iteration loop: status and summary, auto-merge, review
// request, follow-ups, report line, store rows, what the caller keeps of the run and, last,
// the task's outcome with its notices. Until the task has its outcome the task stays doing
// and the record lists the steps still to come (`RunRecord::closing`), so that a close-out
// cut short (its process killed) can be finished later, each step once (`settle_cut_short`).
// Only a failed save of `run.json` ends a close-out early; every other failure is a log line.
#include <functional>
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

/// The record's detail of a run that ended misconfigured because of its gate; a run the
/// model's program could not work in says what it reported instead.
inline constexpr std::string_view kGateMisconfigured =
    "the gate fails on the environment, not the code — see tolvo doctor";

/// The deepest a task may be and still be split by `SUBTASK:` lines.
inline constexpr std::uint32_t kSubtaskDepthCap = 3;

/// The steps of a close-out after its summary, in the order they run; the entries of
/// `RunRecord::closing` are these words, but for the review request's, which is this word,
/// " of " and the remote branch the request is for.
inline constexpr std::string_view kMergeStep = "merge";
inline constexpr std::string_view kReviewStep = "review request";
inline constexpr std::string_view kFollowUpsStep = "follow-ups";
inline constexpr std::string_view kReportStep = "report line";
inline constexpr std::string_view kStoreStep = "store rows";
inline constexpr std::string_view kMemoryStep = "loop memory";
/// The last step, never listed: the task's own `doing` status says it is still to come.
inline constexpr std::string_view kTaskStep = "task";

/// What the caller keeps of a finished run (`RunOptions::remember`).
using Remember = std::function<void(const RunRecord&)>;

/// Closes the run in `state` with the loop's result:
/// 1. the record's status, detail ("{} commits, {} iterations" and its notes, the
///    environment sentence for misconfigured, the error's first 500 characters for a loop
///    error), counters, cost, pushed flag, final text and `ended_at`, and in `closing` the
///    steps below that this run takes; saved;
/// 2. a passed, published run with `auto_merge` is landed on the default branch; saved;
/// 3. a passed run that reached its remote, was not merged and asked for `pr` gets its
///    review request; saved;
/// 4. the `SUBTASK:` children of the task (none at depth 3 or more) and the `NEXT:`
///    proposals are filed; saved;
/// 5. the report line and 6. the store rows, each only logged when it fails;
/// 7. the options' `remember`, when set, with the record;
/// 8. `closing` emptied; saved;
/// 9. the task's outcome (from the last gate, whether children were filed and whether the
///    branch landed) and the notice of a paused or blocked task.
/// Throws the Error of a failed save; the later steps then do not run.
void close_out(RunState& state, const LoopResult& result);

/// Finishes the close-out of `rec`, a finished run of `task` whose close-out was cut short
/// (its process killed while `task` was still doing): every step `rec.closing` still lists,
/// then the task's outcome and notice, as the close-out would have done them and each once.
/// A merge the run landed before the cut is found landed; a branch that no longer holds what
/// the run's work checkout published is not merged (logged); when the merge step was done
/// before the cut, the task's outcome takes the run as landed when what it published is on
/// the default branch. A review request whose address
/// the record holds is not asked for again; one cut short before its address was saved is
/// asked for again, which the forge refuses when the first reached it (logged), so at most
/// one is open. Follow-ups the record lists, or whose title an undone task has, are not
/// filed again; a report line the report file holds is not written again; the store rows
/// are replaced; `remember` is called with the record and must itself skip what it kept
/// already. The review request goes to the remote `op` names now, the proposals follow its
/// `[proposals]` policy. A record that lists no step (written before records did) gets the
/// follow-ups it does not list, the report line, the store rows and `remember`. Each step is
/// a line of the run's log. False when the task could not be updated (the steps before it
/// are done; the next settling tries the task again). Never fails otherwise.
bool settle_cut_short(const workspace::Workspace& ws, const operator_::Operator& op, std::string_view repo, Task& task,
                      RunRecord& rec, const Remember& remember);

/// For tests that cut a close-out short: `watcher` is called before each step of every
/// close-out and settling in this process after the summary's save, with the step's word
/// (`kMergeStep` … `kTaskStep`); a watcher that never returns there is a process killed
/// there. An empty function stops the watching.
void watch_steps(std::function<void(std::string_view step)> watcher);

/// The notice of a task the run left paused: its question and how to answer it.
notify::Notification needs_notice(std::string_view repo, const Task& t);

/// The notice of a task the run left blocked: why, and how to reopen it.
notify::Notification blocked_notice(std::string_view repo, const Task& t);

}  // namespace tolvo::run
