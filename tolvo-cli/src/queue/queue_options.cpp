/*
 * Prepares an unattended run in two stages. repo_run_options gathers the inputs and hands them to
 * the run builder; ready_to_run then decides whether the run may start and attaches what belongs
 * to the step: run id, gate slots and stop token. The label is made before either, so its id can
 * head log lines even when no run follows.
 */
#include "queue/queue_options.hpp"

#include <fmt/core.h>

#include <utility>

#include "base/log.hpp"
#include "run/run_id.hpp"

#include "queue/memory.hpp"
#include "run/options_build.hpp"
#include "config/workspace.hpp"
#include "text.hpp"

namespace tolvo::queue {

RunOptions repo_run_options(const workspace::Workspace& ws, const operator_::Operator& op, std::string_view repo,
                            const std::optional<Task>& task, std::string_view gate_override, std::string prompt,
                            RunMode mode) {
    run::RunInputs in;
    in.mode = mode;
    in.prompt = std::move(prompt);
    in.task = task;
    in.gate = std::string(text::trim(gate_override));
    // Without a task there is no memory entry to read, so the floor keeps its default.
    if (task) in.ladder_floor = TaskState::load(ws.home, repo).entry(task->id).last_model;
    return run::build_options(ws, &op, repo, std::move(in));
}

Label new_label(std::string_view repo) {
    Label l;
    l.id = run::new_run_id();
    l.text = fmt::format("[{}] {}:", l.id, repo);
    return l;
}

bool ready_to_run(RunOptions& options, const Label& label, std::shared_ptr<run::GateSlots> slots,
                  std::stop_token stop) {
    if (text::is_blank(options.gate)) {
        // Without a gate a run is one unchecked turn that reports itself passed.
        log::warn(log::target::queue, "{} no gate could be inferred — refusing an ungated unattended run", label.text);
        return false;
    }
    // Tested after the gate, so a missing gate is still logged in a stopped pass. Both refusals
    // come before the first assignment and leave the options unchanged.
    if (stop.stop_requested()) return false;
    options.run_id = label.id;
    options.gate_slots = std::move(slots);
    options.stop = std::move(stop);
    return true;
}

}  // namespace tolvo::queue
