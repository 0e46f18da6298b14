#pragma once
// The daemon's lock file, and the pid rule every lock of the home shares: a pid read from
// daemon.lock or locks/<name>.lock stands for a live holder only when it parses, lies in
// 1..2^31-1, is not this process, and that process answers the liveness probe. To kill(2),
// 0 and values past 2^31-1 name whole process groups; they never block anything.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvo::daemon {

/// <home>/daemon.lock.
std::filesystem::path lock_path(const std::filesystem::path& home);

/// An unsigned 32-bit number from decimal digits with an optional leading "+"; none for an
/// empty text, any other character (blanks included), or overflow.
std::optional<std::uint32_t> parse_pid(std::string_view text);

/// True when `pid` may be taken as a lock's live holder: in 1..2^31-1, not this process,
/// and answering the liveness probe. Never fails.
bool holder_alive(std::uint32_t pid);

/// What daemon.lock says.
struct RunningPid {
    std::optional<std::uint32_t> pid;  ///< the pid written there, when the file parses
    bool alive = false;                ///< whether that pid is a live holder (`holder_alive`)
};

/// Reads daemon.lock, trims it and parses its pid. Not alive when the file is missing,
/// unreadable or unparsable. Never fails.
RunningPid running_pid(const std::filesystem::path& home);

/// The pid in the lock file `path` when it names a live holder; none when the file is
/// missing or unreadable, does not parse, or its process is not a live holder. Never fails.
std::optional<std::uint32_t> live_holder(const std::filesystem::path& path);

}  // namespace tolvo::daemon
