/*
 * Runs the gate ahead of any model turn and decides whether the run can end there. The first
 * overload works from a mode, a gate and a run directory and returns its decision as a value; the
 * second feeds it from the run state and writes the decision back. An empty status means the run
 * is not ended here, which also covers a stopped gate.
 */
#include "run/first_gate.hpp"

#include <fmt/core.h>

#include "envfail.hpp"
#include "records/record_dir.hpp"
#include "run/gate_report.hpp"
#include "run/state.hpp"
#include "text.hpp"

namespace tolvo::run {

FirstGate gate_before_first_turn(RunMode mode, const GateRun& gate, const std::filesystem::path& run_dir) {
    FirstGate decision;
    if (mode == RunMode::Fix) {
        GateResult result = run_announced_gate(gate, run_dir);
        if (result.stopped) return decision;  // no verdict: the run stops before its first turn
        if (result.passed) {
            record::log(run_dir, "gate already passes — nothing to fix, no turn spent");
            decision.status = record::RunStatus::Passed;
        } else {
            report_failed_gate(run_dir, "gate fails; starting from its output", result.output, 0);
        }
        // Kept on pass and on failure alike, and moved only after the branches above have finished
        // reading `result`.
        decision.kept = std::move(result);
    } else if (mode == RunMode::Task) {
        // Only an environment failure is acted on; the task prompt comes first either way.
        const GateResult result = run_announced_gate(gate, run_dir);
        if (result.stopped) return decision;
        // `run_gate_within` counts a blank gate as passed, so the log line is held back when there
        // was no command to pass.
        if (result.passed) {
            // Said even though nothing follows from it: the "running" line must not hang.
            if (!text::is_blank(gate.gate)) record::log(run_dir, "gate: pass before any change");
            return decision;
        }
        // The classifier gets the gate command, the work directory and the output; the line it
        // returns is quoted in both the log and the final message.
        const std::optional<std::string> line = envfail::classify(gate.gate, gate.work.string(), result.output);
        if (!line) {
            // The failure the task is about: kept for reading, and the task prompt comes first.
            report_failed_gate(run_dir,
                               fmt::format("gate: FAIL before any change — its output is in {}",
                                           gate_output_path(run_dir, 0).filename().string()),
                               result.output, 0);
            return decision;
        }
        report_failed_gate(
            run_dir,
            fmt::format("gate fails on the environment at turn 0 — {} — ending misconfigured, no turn spent", *line),
            result.output, 0);
        decision.final_message = fmt::format(
            "misconfigured: the gate `{}` fails on what looks like the environment, not the code — no model turn was "
            "spent proving it twice. Run `tolvo doctor` and check the matched line:\n\n{}\n\nFull gate output:\n\n{}",
            gate.gate, *line, result.output);
        decision.status = record::RunStatus::Misconfigured;
    }
    // Modes other than fix and task reach this with the decision still empty, having run no gate.
    return decision;
}

std::optional<record::RunStatus> gate_before_first_turn(RunState& state) {
    FirstGate decision = gate_before_first_turn(state.options.mode, gate_run(state), state.run_dir);
    // In task mode nothing is kept, so `last_gate` and `gate_output` stay untouched even though a
    // gate ran.
    if (decision.kept) {
        state.last_gate = decision.kept->passed;
        state.gate_output = std::move(decision.kept->output);
    }
    // The text is replaced only by a real message, so an empty one does not wipe what the state
    // already holds.
    if (!decision.final_message.empty()) state.final_text = std::move(decision.final_message);
    return decision.status;
}

}  // namespace tolvo::run
