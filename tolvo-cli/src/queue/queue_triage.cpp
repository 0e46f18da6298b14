/*
 * Starts triage runs for one repository, either on request or when its queue has run dry. The idle
 * path first counts the waiting proposals and then joins the direct path, so both use the same
 * label, options and readiness check. No state is kept between calls.
 */
#include "queue/queue_triage.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "config/operator.hpp"
#include "config/workspace.hpp"
#include "queue/queue_options.hpp"
#include "queueorder.hpp"
#include "run/driver.hpp"
#include "run/notify.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo::queue {

std::optional<RunRecord> triage_repo(const workspace::Workspace& ws, const operator_::Operator& op,
                                     std::string_view repo, std::string_view focus, std::string_view gate_override,
                                     std::shared_ptr<run::GateSlots> gate_slots, std::stop_token stop) {
    const Label label = new_label(repo);
    RunOptions options = repo_run_options(ws, op, repo, std::nullopt, gate_override, std::string(focus),
                                          RunMode::Triage);
    // This has to come before the options are moved into the driver below. A false answer ends the
    // call with no run, no record and no notification.
    if (!ready_to_run(options, label, std::move(gate_slots), std::move(stop))) return std::nullopt;
    log::info(log::target::queue, "{} triage", label.text);
    RunRecord rec = run::run_to_completion(std::move(options), ws, repo);
    notify::run_outcome(rec);
    return rec;
}

std::optional<RunRecord> triage_if_idle(const workspace::Workspace& ws, const operator_::Operator& op,
                                        std::string_view repo, std::shared_ptr<run::GateSlots> gate_slots,
                                        std::stop_token stop) {
    const std::uint32_t max_open = op.proposals.max_open;
    // A cap of 0 switches the check off, and the task list is then not read here. With a cap of 3,
    // two waiting proposals still let the triage run, while three stop it.
    if (max_open != 0) {
        const TaskList list = taskstore::list_tasks(ws.home, repo);
        const auto open = static_cast<std::size_t>(
            std::count_if(list.tasks.begin(), list.tasks.end(), [](const Task& t) { return task::is_proposal(t); }));
        if (open >= max_open) {
            log::info(log::target::queue, "{}: {} proposals await review — at the [proposals] cap of {}, not triaging",
                      repo, open, max_open);
            return std::nullopt;
        }
    }
    return triage_repo(ws, op, repo, "", "", std::move(gate_slots), std::move(stop));
}

}  // namespace tolvo::queue
