#pragma once
// The close-out of a run: the loop's result turned into the record's status and summary, and
// the record saved.
#include <variant>

#include "error.hpp"
#include "records/record.hpp"

namespace tolvo::run {

struct RunState;

/// What the iteration loop gave: its status, or the error that stopped it.
using LoopResult = std::variant<RunStatus, Error>;

/// Records the loop's result in the state's record: the climbs as escalations; for an error
/// status "failed", its text (cut to 500 characters) as the detail and "run failed: {}" in
/// the log; for a status its word and "{} commits, {} iterations" (own text for misconfigured)
/// with the verdict, climbs and context-pressure notes; then the counters, the cost, the
/// pushed flag, the final text and `ended_at`, and saves `run.json`. Throws the save's Error.
void close_out(RunState& state, const LoopResult& result);

}  // namespace tolvo::run
