#pragma once
// The daemon's lock file, judged by the rule every lock of the home shares (base/pidfile).
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tolvo::daemon {

/// <home>/daemon.lock.
std::filesystem::path lock_path(const std::filesystem::path& home);

/// What daemon.lock says.
struct RunningPid {
    std::optional<std::uint32_t> pid;  ///< the pid written there, when the file parses
    bool alive = false;                ///< whether that pid is a live holder (`pidfile::holder_alive`)
};

/// Reads daemon.lock, trims it and parses its pid. Not alive when the file is missing,
/// unreadable or unparsable. Never fails.
RunningPid running_pid(const std::filesystem::path& home);

}  // namespace tolvo::daemon
