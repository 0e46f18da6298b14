#pragma once
// `tolvo daemon --stop [--force]`: asks the running daemon to stop and watches it go. It signals
// only the process that holds daemon.lock's flock and is this program's daemon; a lock nobody
// holds is stale, whatever pid it names.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "frame/console.hpp"

namespace tolvo::frame {

/// The daemon `--stop` found: its pid, the liveness probe and the signal, aimed at that very
/// process.
struct StopTarget {
    std::uint32_t pid = 0;
    std::function<bool()> alive;
    /// Sends "TERM" or "KILL". Throws Error "kill -{signal} {pid} failed".
    std::function<void(std::string_view signal)> kill;
};

/// How the stop passes time; the steady clock and a real sleep by default.
struct StopClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;
};

/// The stop flow. Without `target`: removes a daemon.lock that no daemon holds and prints "no
/// daemon running (removed the stale {path})", else "no daemon running". With it: TERM and
/// "asked the daemon (pid {}) to stop"; then, probing every 250 ms for up to 30 s, once
/// "waiting for the tick in flight to finish…"; then "daemon stopped", or with `force` KILL,
/// the lock removed and "killed the daemon (pid {}) — anything the run in flight had not
/// committed is lost", or the two lines that say it is still up and how to force it. With
/// `launchd_job` (a launchd agent is installed) a line tells how to unload it, since its
/// KeepAlive would start the daemon again. Throws the signal's Error.
void stop_daemon(const std::filesystem::path& home, bool force, Console io, std::optional<StopTarget> target,
                 bool launchd_job, const StopClock& clock = {});

}  // namespace tolvo::frame
