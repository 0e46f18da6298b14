/*
 * Builds a text forecast of a loop pass, one block per repository, by calling the same task
 * selection and option building that a real step uses. Tasks are judged as they stand on disk:
 * unlike work_one, it neither reconciles doing and review tasks nor runs the intake check, so a
 * real pass may choose differently.
 */
#include "queue/queue_dryrun.hpp"

#include <fmt/core.h>

#include "ladder.hpp"
#include "queue/memory.hpp"
#include "queue/queue.hpp"
#include "queue/queue_options.hpp"
#include "tasks/taskstore.hpp"
#include "text.hpp"

namespace tolvo::queue {

std::string dry_run(const Workspace& ws, const operator_::Operator& op, const std::vector<std::string>& repos,
                    bool triage) {
    std::string out;
    for (const auto& repo : repos) {
        out += fmt::format("{}:\n", repo);
        const TaskList list = taskstore::list_tasks(ws.home, repo);
        for (const auto& w : list.warnings) out += fmt::format("  warning: {}\n", w);
        const NextTask next = next_task(ws, op, repo, list.tasks, TaskState::load(ws.home, repo));
        for (const auto& line : next.held) out += fmt::format("  skip {}\n", line);
        if (next.task) {
            const Task& t = *next.task;
            // Blank gate override and empty prompt, exactly as work_one passes them, so the ladder
            // and gate reported here come from the same inputs as the real run's.
            const RunOptions options = repo_run_options(ws, op, repo, t, "", "", RunMode::Task);
            // The rung the run would start on, its floor raised by the task's last run.
            const std::string model = Ladder(options.ladder, t.effort, t.model).current();
            out += fmt::format("  work #{} — {} (model: {})\n", t.id, t.title, model);
            // The same blank test as in ready_to_run, which would turn this task away.
            if (text::is_blank(options.gate))
                out += "    ⚠ no gate could be inferred — refusing an ungated unattended run\n";
        } else if (triage && op.loop.triage_when_idle) {
            out += "  triage (proposing new tasks)\n";
        } else {
            out += "  nothing to do\n";
        }
        out += "\n";
    }
    return out;
}

}  // namespace tolvo::queue
