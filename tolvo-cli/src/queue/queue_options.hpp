#pragma once
// The options of an unattended run: the loop's run of a task and every triage run get them
// from here, so that a queued run follows the repository's configuration and its task's loop
// memory in one way.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "run/options.hpp"
#include "runmode.hpp"
#include "task.hpp"

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::queue {

/// The RunOptions of an unattended run of `repo` in `mode` (`task` for the loop, `triage` for
/// a triage run): the run builder's with `prompt` unchanged, the gate override trimmed (blank:
/// none, so the task's, the stanza's or the inferred gate is taken; possibly none at all,
/// which the callers refuse), and, for a task, the ladder's floor at the model its previous
/// run ended on (the loop memory's `last_model`) so that a retried task never starts below
/// it. Budget by effort, time limits, remotes, review request and auto-merge come from the
/// configuration; the run id and the gate slots are the caller's to set. Reads the loop
/// memory and the repository, writes nothing. Never fails.
RunOptions repo_run_options(const workspace::Workspace& ws, const operator_::Operator& op, std::string_view repo,
                            const std::optional<Task>& task, std::string_view gate_override, std::string prompt,
                            RunMode mode);

/// A step's label: a fresh run id and the text "[{id}] {repo}:" that begins every log line of
/// the step. The run the step starts gets that id, so the label names its run directory.
struct Label {
    std::string id;
    std::string text;
};

/// A new label for a step in `repo`.
Label new_label(std::string_view repo);

/// Readies `options` for the run a step of a pass starts under `label`: false, after the
/// warning "{label} no gate could be inferred — refusing an ungated unattended run", when
/// their gate is blank, and false without a word once `stop` is stopped (a stopped pass
/// starts nothing more); else sets their run id to the label's, their gate slots (none: the
/// gate runs at once) and their stop, and gives true.
bool ready_to_run(RunOptions& options, const Label& label, std::shared_ptr<run::GateSlots> slots, std::stop_token stop);

}  // namespace tolvo::queue
