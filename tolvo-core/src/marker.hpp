#pragma once
// The outcome marker a model's final message may begin with.
#include <string>
#include <string_view>

namespace tolvo::marker {

/// "blocked", "wontfix" or "needs" when `message`, after its leading white space, begins with
/// BLOCKED:, WONTFIX: or NEEDS: (ASCII letters in any case); empty otherwise. A marker on a
/// later line is not an outcome.
std::string final_marker(std::string_view message);

}  // namespace tolvo::marker
