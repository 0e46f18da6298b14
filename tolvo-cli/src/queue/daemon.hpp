#pragma once
// The daemon's lock file as others read it, judged by the rule every lock of the home shares
// (base/pidfile), and the daemon as `tolvo daemon --stop` finds and signals it: only a live
// process that is this program's daemon, never whatever took a stale lock's pid.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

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

/// The arguments process `pid` was started with: /proc/<pid>/cmdline, else what `ps -o
/// args=` prints split at blanks; none when neither can be read. Never fails.
std::optional<std::vector<std::string>> command_line(std::uint32_t pid);

/// True when `argv` is a daemon of this program: its program is named `tolvo`, or is
/// `own_exe` (as `argv[0]` or as `exe`, the program file the process runs, when known); its
/// command (the first argument that is no option) is `daemon`; and no argument is `--stop`,
/// `--init` or `--install`.
bool is_daemon_command(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& exe,
                       const std::filesystem::path& own_exe);

/// The path of the program this process runs; empty when it cannot be found. Never fails.
std::filesystem::path own_executable();

/// Sends the signal named `signal` ("TERM" or "KILL") to `pid`. Throws Error "kill -{signal}
/// {pid} failed" over the OS cause when the signal could not be sent.
void kill(std::uint32_t pid, std::string_view signal);

/// A running daemon of this program, pinned where the system can (a pidfd): once it has
/// ended, its id taken by another process is neither probed nor signalled.
class Process {
public:
    /// The daemon daemon.lock names: its pid a live holder (`pidfile::holder_alive`) whose
    /// command line is this program's daemon (`is_daemon_command`). None for anything else,
    /// a stale lock. Never fails.
    static std::optional<Process> of_lock(const std::filesystem::path& home);

    std::uint32_t pid() const { return pid_; }
    /// True while the process answers the liveness probe. Never fails.
    bool alive() const;
    /// `daemon::kill` aimed at this very process.
    void kill(std::string_view signal) const;

private:
    Process(std::uint32_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    std::uint32_t pid_;
    Fd pidfd_;  ///< none where the system has no pidfds
};

}  // namespace tolvo::daemon
