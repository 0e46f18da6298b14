#include "run/closeout.hpp"

#include <fmt/core.h>

#include "records/record_dir.hpp"
#include "run/state.hpp"
#include "text.hpp"

namespace tolvo::run {

namespace {

std::string summary(const RunState& state, RunStatus status) {
    if (status == RunStatus::Misconfigured) {
        return "the gate fails on the environment, not the code — see tolvo doctor";
    }
    std::string detail = fmt::format("{} commits, {} iterations", state.commits, state.iterations);
    const RunRecord& rec = state.record;
    if (!rec.verdict.empty()) detail += fmt::format(", reported {}", rec.verdict);
    if (state.ladder.climbs() != 0) detail += fmt::format(", escalated {}×", state.ladder.climbs());
    if (rec.context_pressure_turns != 0) {
        detail += fmt::format(", {} turn(s) near context limit", rec.context_pressure_turns);
    }
    return detail;
}

}  // namespace

void close_out(RunState& state, const LoopResult& result) {
    RunRecord& rec = state.record;
    rec.escalations = state.ladder.climbs();
    if (const auto* err = std::get_if<Error>(&result)) {
        rec.status = std::string(record::word(RunStatus::Failed));
        rec.detail = std::string(text::take(err->message(), 500));
        record::log(state.run_dir, fmt::format("run failed: {}", err->message()));
    } else {
        RunStatus status = std::get<RunStatus>(result);
        rec.status = std::string(record::word(status));
        rec.detail = summary(state, status);
    }
    rec.iteration = state.iterations;
    rec.commits = state.commits;
    rec.cost_usd = state.cost_usd;
    rec.pushed = state.pushed;
    rec.final_text = state.final_text;
    rec.ended_at = record::now_rfc3339();
    rec.save(state.run_dir);
    // The later stages (auto-merge, review request, follow-ups, the task's outcome, notices,
    // report line, store rows) join here.
}

}  // namespace tolvo::run
