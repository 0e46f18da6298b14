#include "run/iterate.hpp"

#include "error.hpp"
#include "run/first_gate.hpp"
#include "run/prepare.hpp"
#include "run/state.hpp"

namespace tolvo::run {

RunStatus iterate(RunState& state) {
    prepare_checkout(state);
    if (const std::optional<RunStatus> ended = gate_before_first_turn(state)) return *ended;
    throw Error("the iteration loop is not built yet");
}

}  // namespace tolvo::run
