#pragma once
// The daemon as every command finds it (the status screen, `adopt`, `tolvo daemon --stop` and
// a daemon's own start): it runs while some process holds the flock on daemon.lock, and its
// pid is the one the file names (base/pidfile). `--stop` then signals only a live process
// that is this program's daemon, never whatever a hand-edited file names.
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

/// Whether a daemon runs, and its pid.
struct RunningPid {
    bool running = false;              ///< some process holds daemon.lock's flock
    std::optional<std::uint32_t> pid;  ///< when running, the pid the file names (none before the daemon wrote it)
};

/// The daemon of `home`: running while daemon.lock's flock is held, whatever pid the file
/// names; a missing file, or one nobody holds, is no daemon. Throws Error "{path} is not a
/// regular file", or the OS error under "reading {path}".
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
    /// The running daemon of `home` (`running_pid`); none when no daemon runs. Throws
    /// `running_pid`'s errors, and Error when a daemon holds the lock but the pid its file
    /// names is missing, gone, or not this program's daemon (`is_daemon_command`): that
    /// pid is never signalled.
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
