#pragma once
// The form of a run id: the name of a run's directory, the key of its record and the value of
// the `Tolvo-Run` trailer on its commits. The run engine makes them (run/run_id); every
// reader, the git layer's among them, judges them here.
#include <cstddef>
#include <string_view>

namespace tolvo::runid {

/// How many characters a run id has.
inline constexpr std::size_t kLength = 16;

/// True for exactly 16 characters of 0-9 and a-f.
bool is_valid(std::string_view text) noexcept;

}  // namespace tolvo::runid
