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
#include "run/driver.hpp"
#include "run/notify.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo::queue {

namespace {

constexpr std::string_view kStepLog = "tolvo_cli::queue";

/// Whether the run a `doing` task names is still being driven. Only a run id may name a run
/// directory: a task file can come from elsewhere, and its `run` must not choose which
/// run.json is read.
bool run_alive(const std::filesystem::path& home, const std::string& run) {
    if (!record::is_run_id(run)) return false;
    try {
        return RunRecord::load(record::run_dir(home, run)).is_live();
    } catch (const std::exception&) {
        return false;
    }
}

/// Writes `status` into `t`; false when the write failed (the task keeps its status on disk).
bool move_to(const workspace::Workspace& ws, std::string_view repo, Task& t, std::string_view status,
             clock::Timestamp now) {
    try {
        taskstore::set_status(ws.home, repo, t, status, "", now);
        return true;
    } catch (const std::exception&) {
        log::caught(kStepLog, log::Level::Debug, "task {} not moved to {}", t.id, status);
        return false;
    }
}

/// The task the step runs: `next_task`, with every candidate the intake check finds unfit
/// handed to a person and the list read again, at most once per task. Logs the held lines of
/// the last selection. None when nothing may start or a hand-off could not be saved.
std::optional<Task> choose(const workspace::Workspace& ws, const operator_::Operator& op, std::string_view repo,
                           const Label& label) {
    TaskList list = taskstore::list_tasks(ws.home, repo);
    for (const auto& w : list.warnings) log::warn(kStepLog, "{} {}", label.text, w);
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
            log::warn(kStepLog, "{} task {} could not be rerouted ({})", label.text, handed.id, to_error(e).message());
            break;
        }
        log::info(kStepLog, "{} task {} handed to a person before a run — {}: {}", label.text, handed.id, finding->kind,
                  finding->message);
        list = taskstore::list_tasks(ws.home, repo);
    }
    for (const auto& line : held) log::info(kStepLog, "{} skipped {}", label.text, line);
    return chosen;
}

}  // namespace

std::vector<std::string> reconcile_tasks(const workspace::Workspace& ws, std::string_view repo, clock::Timestamp now) {
    std::vector<std::string> lines;
    TaskList list = taskstore::list_tasks(ws.home, repo);
    HoldView view(ws, repo, list.tasks);
    for (Task& t : list.tasks) {
        if (t.status == TaskStatus::Doing) {
            if (run_alive(ws.home, t.run)) continue;
            const std::string run = t.run.empty() ? "?" : t.run;
            if (move_to(ws, repo, t, "open", now))
                lines.push_back(fmt::format("{}: doing → open (run {} is not alive)", t.id, run));
        } else if (t.status == TaskStatus::Review && !t.branch.empty()) {
            if (view.branch_pending(t.branch)) continue;
            const std::string branch = t.branch;
            if (move_to(ws, repo, t, "done", now))
                lines.push_back(fmt::format("{}: review → done (branch {} landed)", t.id, branch));
        }
    }
    return lines;
}

std::optional<RunRecord> work_one(const workspace::Workspace& ws, const operator_::Operator& op, std::string_view repo,
                                  std::shared_ptr<run::GateSlots> gate_slots, std::stop_token stop) {
    const Label label = new_label(repo);
    for (const auto& line : reconcile_tasks(ws, repo)) log::info(kStepLog, "{} {}", label.text, line);

    const std::optional<Task> task = choose(ws, op, repo, label);
    if (!task) return std::nullopt;
    RunOptions options = repo_run_options(ws, op, repo, task, "", "", RunMode::Task);
    if (!ready_to_run(options, label, std::move(gate_slots), std::move(stop))) return std::nullopt;
    log::info(kStepLog, "{} task {} — {}", label.text, task->id, task->title);

    RunRecord rec = run::run_to_completion(std::move(options), ws, repo);
    memory::record_outcome(ws.home, repo, task->id, rec);
    notify::run_outcome(rec);
    return rec;
}

}  // namespace tolvo::queue
