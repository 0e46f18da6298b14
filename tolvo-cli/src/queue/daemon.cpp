#include "queue/daemon.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "base/pidfile.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"

namespace tolvo::daemon {

namespace fs = std::filesystem;

fs::path lock_path(const fs::path& home) { return workspace::daemon_lock_path(home); }

RunningPid running_pid(const fs::path& home) {
    const pidfile::Holder holder = pidfile::holder(lock_path(home));
    return RunningPid{holder.held, holder.pid};
}

bool is_daemon_command(const std::vector<std::string>& argv, const std::optional<fs::path>& exe,
                       const fs::path& own_exe) {
    if (argv.empty()) return false;
    const fs::path program(argv[0]);
    const bool ours = program.filename() == "tolvo" ||
                      (!own_exe.empty() && (program == own_exe || (exe && *exe == own_exe)));
    if (!ours) return false;
    const auto has = [&](std::string_view word) { return std::find(argv.begin() + 1, argv.end(), word) != argv.end(); };
    // The command is the first word that is no option: `tolvo loop daemon` works a repository.
    const auto command = std::find_if(argv.begin() + 1, argv.end(),
                                      [](const std::string& a) { return !a.starts_with('-'); });
    return command != argv.end() && *command == "daemon" && !has("--stop") && !has("--init") && !has("--install");
}

std::optional<process::Pinned> running_process(const fs::path& home) {
    const RunningPid running = running_pid(home);
    if (!running.running) return std::nullopt;
    const fs::path lock = lock_path(home);
    if (!running.pid || !pidfile::holder_alive(*running.pid)) {
        throw Error(
            fmt::format("a daemon holds {} but the pid there names no live process — not signalling "
                        "anything; try again in a moment, or stop it by hand",
                        lock.string()));
    }
    const std::uint32_t pid = *running.pid;
    // Pinned before its command line is read: a process that takes the pid afterwards is
    // another process, and the pin refuses to reach it.
    process::Pinned pinned(pid);
    const std::optional<fs::path> exe = process::executable_of(pid);
    const std::optional<std::vector<std::string>> argv = process::command_line(pid);
    // Still held, still naming the same pid, and that process still up: the pin is the daemon.
    const RunningPid again = running_pid(home);
    if (!again.running) return std::nullopt;
    if (!argv || !is_daemon_command(*argv, exe, process::own_executable()) || again.pid != running.pid ||
        !pinned.alive()) {
        throw Error(
            fmt::format("a daemon holds {} but pid {} named there is not a tolvo daemon — not signalling it; "
                        "stop the daemon by hand",
                        lock.string(), pid));
    }
    return pinned;
}

}  // namespace tolvo::daemon
