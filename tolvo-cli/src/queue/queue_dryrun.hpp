#pragma once
// What a loop pass would do, told without doing it.
#include <string>
#include <vector>

#include "config/operator.hpp"
#include "config/workspace.hpp"

namespace tolvo::queue {

/// The report of what a pass over `repos` would do, per repository in the order given:
/// "{repo}:", each loader warning as "  warning: {}", each held loop task as "  skip {id}:
/// {reason}", then "  work #{id} — {title} (model: {start model})" (the task's pin, else the
/// start rung of the ladder its run would get) followed by "    ⚠ no gate could be inferred —
/// refusing an ungated unattended run" when its run would have no gate, or, with nothing to
/// work, "  triage (proposing new tasks)" when `triage` and `triage_when_idle` allow it, else
/// "  nothing to do"; then an empty line. Reads the tasks, the loop memory and the
/// repositories; writes nothing. Never fails.
std::string dry_run(const Workspace& ws, const operator_::Operator& op, const std::vector<std::string>& repos,
                    bool triage);

}  // namespace tolvo::queue
