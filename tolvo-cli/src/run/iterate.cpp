#include "run/iterate.hpp"

#include "error.hpp"
#include "run/state.hpp"

namespace tolvo::run {

RunStatus iterate(RunState&) { throw Error("the iteration loop is not built yet"); }

}  // namespace tolvo::run
