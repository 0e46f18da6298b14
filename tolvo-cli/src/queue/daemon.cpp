#include "queue/daemon.hpp"

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/child.hpp"
#include "base/fsutil.hpp"
#include "base/pidfile.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "text.hpp"

namespace tolvo::daemon {

namespace fs = std::filesystem;

namespace {

/// Larger than any command line worth reading.
constexpr std::size_t kCmdlineLimit = 1 << 20;

int signal_number(std::string_view word) {
    if (word == "TERM") return SIGTERM;
    if (word == "KILL") return SIGKILL;
    return 0;
}

std::vector<std::string> split_at(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

#ifdef __linux__
// Through syscall(2): the C library's own wrappers are missing from older systems.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int pidfd, int signo) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}
#endif

[[noreturn]] void kill_failed(int err, std::string_view signal, std::uint32_t pid) {
    IoError e(err);
    e.context(fmt::format("kill -{} {} failed", signal, pid));
    throw e;
}

}  // namespace

fs::path lock_path(const fs::path& home) { return workspace::daemon_lock_path(home); }

RunningPid running_pid(const fs::path& home) {
    const pidfile::Holder holder = pidfile::holder(lock_path(home));
    return RunningPid{holder.held, holder.pid};
}

std::optional<std::vector<std::string>> command_line(std::uint32_t pid) {
    try {
        const std::string raw = fsutil::read_limited(fmt::format("/proc/{}/cmdline", pid), kCmdlineLimit);
        if (!raw.empty()) return split_at(raw, '\0');
    } catch (const Error&) {
        // No /proc (macOS) or the process is gone: ask ps.
    }
    try {
        child::Spec spec;
        spec.argv = {"ps", "-o", "args=", "-p", std::to_string(pid)};
        spec.timeout = std::chrono::seconds(10);
        const child::Output out = child::run(spec);
        if (!out.exit.success()) return std::nullopt;
        std::vector<std::string> argv = split_at(text::trim(out.out), ' ');
        if (argv.empty()) return std::nullopt;
        return argv;
    } catch (const Error&) {
        return std::nullopt;
    }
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

fs::path own_executable() {
    std::error_code ec;
#ifdef __APPLE__
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (::_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    fs::path self = fs::canonical(buf, ec);
#else
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
#endif
    return ec ? fs::path() : self;
}

void kill(std::uint32_t pid, std::string_view signal) {
    if (::kill(static_cast<pid_t>(pid), signal_number(signal)) != 0) kill_failed(errno, signal, pid);
}

std::optional<Process> Process::of_lock(const fs::path& home) {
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
    Fd pidfd;
#ifdef __linux__
    // Pinned before its command line is read: a process that takes the pid afterwards is
    // another process, and the pidfd refuses to reach it.
    pidfd = Fd(pidfd_open(static_cast<pid_t>(pid)));
#endif
    std::error_code ec;
    std::optional<fs::path> exe;
    fs::path target = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (!ec) exe = std::move(target);
    const std::optional<std::vector<std::string>> argv = command_line(pid);
    Process p(pid, std::move(pidfd));
    // Still held, still naming the same pid, and that process still up: the pin is the daemon.
    const RunningPid again = running_pid(home);
    if (!again.running) return std::nullopt;
    if (!argv || !is_daemon_command(*argv, exe, own_executable()) || again.pid != running.pid || !p.alive()) {
        throw Error(
            fmt::format("a daemon holds {} but pid {} named there is not a tolvo daemon — not signalling it; "
                        "stop the daemon by hand",
                        lock.string(), pid));
    }
    return p;
}

bool Process::alive() const {
#ifdef __linux__
    if (pidfd_.open()) return pidfd_signal(pidfd_.get(), 0) == 0;
#endif
    return pidfile::holder_alive(pid_);
}

void Process::kill(std::string_view signal) const {
#ifdef __linux__
    if (pidfd_.open()) {
        if (pidfd_signal(pidfd_.get(), signal_number(signal)) != 0) kill_failed(errno, signal, pid_);
        return;
    }
#endif
    daemon::kill(pid_, signal);
}

}  // namespace tolvo::daemon
