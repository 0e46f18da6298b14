#pragma once
// Triage of a repository: one unattended run that studies the repository and proposes tasks
// (its NEXT: lines, filed for a person), implementing nothing; and the loop's triage of a
// queue that ran dry, which first respects the cap on proposals waiting for review.
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/signals.hpp"
#include "records/record.hpp"
#include "run/options.hpp"

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::queue {

/// One triage run of `repo` under a fresh label "[{id}] {repo}:": the options of
/// `repo_run_options` in triage mode with `focus` as the prompt and `gate_override` (blank:
/// none); no gate gives the warning "{label} no gate could be inferred — refusing an ungated
/// unattended run" and none. Otherwise logs "{label} triage", runs it under the label's id
/// with `gate_slots` (null: the gate runs at once) and `stop`, notifies and gives the
/// finished record. None, too, once `stop` is stopped. Consults neither the stanza's
/// `triage` switch nor the proposals cap; writes no loop memory (a triage has no task).
/// Throws the run driver's Error when the run could not be carried out.
std::optional<RunRecord> triage_repo(const workspace::Workspace& ws, const operator_::Operator& op,
                                     std::string_view repo, std::string_view focus, std::string_view gate_override,
                                     std::shared_ptr<run::GateSlots> gate_slots = nullptr,
                                     std::stop_token stop = signals::work_stop_token());

/// The triage of a queue that ran dry: when `[proposals] max_open` is not 0 and at least
/// that many proposals of `repo` await review, logs "{repo}: {n} proposals await review — at
/// the [proposals] cap of {max}, not triaging" and gives none; else `triage_repo` with no
/// focus and no gate override, with the pass's gate slots and stop.
std::optional<RunRecord> triage_if_idle(const workspace::Workspace& ws, const operator_::Operator& op,
                                        std::string_view repo, std::shared_ptr<run::GateSlots> gate_slots,
                                        std::stop_token stop = signals::work_stop_token());

}  // namespace tolvo::queue
