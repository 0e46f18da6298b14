#include "queue/queue_step.hpp"

#include <fmt/core.h>

#include <utility>

#include "base/log.hpp"
#include "config/operator.hpp"
#include "config/workspace.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "intake.hpp"
#include "queue/memory.hpp"
#include "queue/queue.hpp"
#include "queue/queue_options.hpp"
#include "records/record_dir.hpp"
#include "records/record_reap.hpp"
#include "run/closeout.hpp"
#include "run/driver.hpp"
#include "run/lock.hpp"
#include "run/notify.hpp"
#include "runid.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo::queue {

namespace {

/// The record of the run a `doing` task names. Only a run id may name a run directory: a
/// task file can come from elsewhere, and its `run` must not choose which run.json is read.
std::optional<RunRecord> record_of(const std::filesystem::path& home, const std::string& run) {
    if (!runid::is_valid(run)) return std::nullopt;
    try {
        return RunRecord::load(record::run_dir(home, run));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// The run lock of `repo` for a settling, or none while another holds it: a run that has
/// written its final record may still be closing it out, and a run that starts now must not
/// publish onto the branch being merged. A lock that cannot be judged counts as held.
std::optional<run::RunLock> settling_lock(const std::filesystem::path& home, std::string_view repo) {
    try {
        return run::try_lock(home, repo);
    } catch (const std::exception&) {
        log::caught(log::target::queue, log::Level::Debug, "the run lock of {} could not be taken", repo);
        return std::nullopt;
    }
}

/// Finishes the close-out of run `rec` of the `doing` task `t`, which was cut short before
/// it reached the task: the steps the record still lists, the loop memory and the run's
/// notification unless the memory has them, then the task's outcome, all under the
/// repository's run lock. False when the task stays as it is for now.
bool settle(const workspace::Workspace& ws, const operator_::Operator& op, std::string_view repo, Task& t,
            RunRecord& rec, clock::Timestamp now) {
    const std::optional<run::RunLock> lock = settling_lock(ws.home, repo);
    if (!lock) return false;
    const std::string id = t.id;
    const run::Remember remember = [&](const RunRecord& r) {
        // Kept already when the close-out was cut short after the memory's save.
        if (TaskState::load(ws.home, repo).entry(id).last_run == r.id) return;
        memory::record_outcome(ws.home, repo, id, r, now);
        notify::run_outcome(r);
    };
    return run::settle_cut_short(ws, op, repo, t, rec, remember);
}

/// Writes `status` into `t`; false when the write failed (the task keeps its status on disk).
bool move_to(const workspace::Workspace& ws, std::string_view repo, Task& t, std::string_view status,
             clock::Timestamp now) {
    try {
        taskstore::set_status(ws.home, repo, t, status, "", now);
        return true;
    } catch (const std::exception&) {
        log::caught(log::target::queue, log::Level::Debug, "task {} not moved to {}", t.id, status);
        return false;
    }
}

/// The task the step runs: `next_task`, with every candidate the intake check finds unfit
/// handed to a person and the list read again, at most once per task. Logs the held lines of
/// the last selection. None when nothing may start or a hand-off could not be saved.
std::optional<Task> choose(const workspace::Workspace& ws, const operator_::Operator& op, std::string_view repo,
                           const Label& label) {
    TaskList list = taskstore::list_tasks(ws.home, repo);
    for (const auto& w : list.warnings) log::warn(log::target::queue, "{} {}", label.text, w);
    const TaskState memory = TaskState::load(ws.home, repo);
    const std::vector<std::string> names = ws.names();
    const operator_::Repo* stanza = op.stanza(repo);
    const std::vector<std::string> content = stanza != nullptr ? stanza->content : std::vector<std::string>{};

    std::optional<Task> chosen;
    std::vector<std::string> held;
    const std::size_t tries = list.tasks.size() + 1;
    for (std::size_t i = 0; i < tries; ++i) {
        NextTask next = next_task(ws, op, repo, list.tasks, memory);
        held = std::move(next.held);
        if (!next.task) break;
        const std::optional<intake::IntakeFinding> finding = intake::check(*next.task, repo, names, content);
        if (!finding) {
            chosen = std::move(next.task);
            break;
        }
        Task handed = *next.task;
        handed.assignee = "human";
        handed.note = "intake: " + finding->message;
        handed.updated = clock::rfc3339_seconds(clock::now());
        try {
            taskstore::save_task(ws.home, repo, handed);
        } catch (const std::exception& e) {
            log::warn(log::target::queue, "{} task {} could not be rerouted ({})", label.text, handed.id,
                      to_error(e).message());
            break;
        }
        log::info(log::target::queue, "{} task {} handed to a person before a run — {}: {}", label.text, handed.id,
                  finding->kind, finding->message);
        list = taskstore::list_tasks(ws.home, repo);
    }
    for (const auto& line : held) log::info(log::target::queue, "{} skipped {}", label.text, line);
    return chosen;
}

}  // namespace

std::vector<std::string> reconcile_tasks(const workspace::Workspace& ws, const operator_::Operator& op,
                                         std::string_view repo, clock::Timestamp now) {
    std::vector<std::string> lines;
    TaskList list = taskstore::list_tasks(ws.home, repo);
    std::optional<HoldView> view(std::in_place, ws, repo, list.tasks);
    for (Task& t : list.tasks) {
        if (t.status == TaskStatus::Doing) {
            std::optional<RunRecord> rec = record_of(ws.home, t.run);
            // A record the reaper ended tells only that the run died on the way.
            const bool finished = rec && rec->status != RunStatus::Running && rec->detail != record::kStaleDetail &&
                                  rec->task == t.id && rec->repo == repo;
            if (finished) {
                // The run ended and recorded how: its outcome holds, not a second attempt.
                if (settle(ws, op, repo, t, *rec, now)) {
                    lines.push_back(fmt::format("{}: doing → {} (run {} had finished; settled from its record)", t.id,
                                                task::to_string(t.status), rec->id));
                    // Its merge may have moved the default branch the view has read.
                    view.emplace(ws, repo, list.tasks);
                }
            } else if (!(rec && rec->status == RunStatus::Running && rec->is_live())) {
                const std::string run = t.run.empty() ? "?" : t.run;
                if (move_to(ws, repo, t, "open", now))
                    lines.push_back(fmt::format("{}: doing → open (run {} is not alive)", t.id, run));
            }
        }
        // A task just settled to review may have landed already (an auto-merge the close-out
        // made before it was cut short).
        if (t.status == TaskStatus::Review && !t.branch.empty()) {
            if (view->branch_pending(t.branch)) continue;
            const std::string branch = t.branch;
            if (move_to(ws, repo, t, "done", now))
                lines.push_back(fmt::format("{}: review → done (branch {} landed)", t.id, branch));
        }
    }
    return lines;
}

std::function<void(const RunRecord&)> remember_run(const workspace::Workspace& ws, std::string_view repo,
                                                   const std::string& task) {
    return [&ws, repo = std::string(repo), task](const RunRecord& rec) {
        memory::record_outcome(ws.home, repo, task, rec);
        notify::run_outcome(rec);
    };
}

std::optional<RunRecord> work_one(const workspace::Workspace& ws, const operator_::Operator& op, std::string_view repo,
                                  std::shared_ptr<run::GateSlots> gate_slots, std::stop_token stop) {
    const Label label = new_label(repo);
    for (const auto& line : reconcile_tasks(ws, op, repo)) log::info(log::target::queue, "{} {}", label.text, line);

    const std::optional<Task> task = choose(ws, op, repo, label);
    if (!task) return std::nullopt;
    RunOptions options = repo_run_options(ws, op, repo, task, "", "", RunMode::Task);
    if (!ready_to_run(options, label, std::move(gate_slots), std::move(stop))) return std::nullopt;
    log::info(log::target::queue, "{} task {} — {}", label.text, task->id, task->title);

    options.remember = remember_run(ws, repo, task->id);
    return run::run_to_completion(std::move(options), ws, repo);
}

}  // namespace tolvo::queue
