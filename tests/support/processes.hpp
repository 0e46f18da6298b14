#pragma once
// Processes as the tests start and watch them.
#include <chrono>
#include <string>
#include <vector>

#include "base/child.hpp"

namespace tolvo::testing {

/// A child::Spec that runs `argv`.
child::Spec prog(std::vector<std::string> argv);

/// A child::Spec that runs `script` through `sh -c`.
child::Spec sh(const std::string& script);

/// True while `pid` is a process that has not ended: a zombie has ended, it only waits to be
/// reaped (by init, when its parent is gone).
bool still_running(long long pid);

/// Waits up to `wait` for `pid` to end; true when it has.
bool ends_within(long long pid, std::chrono::milliseconds wait);

}  // namespace tolvo::testing
