#pragma once
// The gate before a run's first turn: a `fix` run whose gate already passes has nothing to
// do, and a `task` run whose gate fails on the machine rather than the code cannot be helped
// by any model turn. Other modes go straight to their first turn.
#include <filesystem>
#include <optional>
#include <string>

#include "records/record.hpp"
#include "run/gate.hpp"
#include "runmode.hpp"

namespace tolvo::run {

struct RunState;

/// What the gate before the first turn decided.
struct FirstGate {
    /// Set when the run ends here: `Passed` (fix mode, the gate passes) or `Misconfigured`
    /// (task mode, the gate fails on the environment).
    std::optional<record::RunStatus> status;
    /// The gate result the run keeps (fix mode only: its first prompt is built from it).
    std::optional<GateResult> kept;
    /// The run's final message when it ends misconfigured; empty otherwise.
    std::string final_message;
};

/// Runs the gate before the first turn where `mode` asks for it (fix and task), announced in
/// the run's log.txt in `run_dir`, and logs the decision there: "gate already passes —
/// nothing to fix, no turn spent", "gate fails; starting from its output", or "gate fails on
/// the environment at turn 0 — {line} — ending misconfigured, no turn spent", the last two
/// with the gate's last lines beneath. A failing gate's output is kept as gate-0.txt. A gate
/// that was stopped decides nothing. Never fails.
FirstGate gate_before_first_turn(RunMode mode, const GateRun& gate, const std::filesystem::path& run_dir);

/// The gate of the run in `state` before its first turn: a kept result becomes `last_gate`
/// and `gate_output`, a misconfigured end sets `final_text`. Gives the status the run ends
/// with here, or none when it goes on to its first turn.
std::optional<record::RunStatus> gate_before_first_turn(RunState& state);

}  // namespace tolvo::run
