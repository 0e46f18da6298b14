#pragma once
// The iteration loop of a run: prepare the work checkout, then turns, gates and ladder moves
// until the gate passes or a limit stops the run.
#include "records/record.hpp"

namespace tolvo::run {

struct RunState;

/// Works the run in `state` and gives its status (passed, exhausted, failed, cancelled or
/// misconfigured). Throws Error when the loop itself cannot go on; the driver records that as
/// the run's failure.
RunStatus iterate(RunState& state);

}  // namespace tolvo::run
