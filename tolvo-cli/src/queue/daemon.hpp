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

#include "base/process.hpp"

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

/// True when `argv` is a daemon of this program: its program is named `tolvo`, or is
/// `own_exe` (as `argv[0]` or as `exe`, the program file the process runs, when known); its
/// command (the first argument that is no option) is `daemon`; and no argument is `--stop`,
/// `--init` or `--install`.
bool is_daemon_command(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& exe,
                       const std::filesystem::path& own_exe);

/// The running daemon of `home` (`running_pid`), pinned (base/process) before its command
/// line is read; none when no daemon runs. Throws `running_pid`'s errors, and Error when a
/// daemon holds the lock but the pid its file names is missing, gone, or not this program's
/// daemon (`is_daemon_command`): that pid is never signalled.
std::optional<process::Pinned> running_process(const std::filesystem::path& home);

}  // namespace tolvo::daemon
