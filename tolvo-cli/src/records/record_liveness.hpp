#pragma once
// Whether the processes a run record names are still the ones that were recorded.
#include <cstdint>
#include <optional>
#include <string>

namespace tolvo::record {

/// True when `pid` (1..2^31-1) names a live process (this process included).
bool pid_alive(std::uint32_t pid);
/// The process's start time as `ps -o lstart=` prints it under LC_ALL=C and TZ=UTC, trimmed;
/// nothing when it cannot be read.
std::optional<std::string> process_started(std::uint32_t pid);
/// True while `pid` is alive and, when a start time was recorded and one can be read now,
/// the two are equal.
bool driver_alive(std::uint32_t pid, const std::optional<std::string>& started);

}  // namespace tolvo::record
