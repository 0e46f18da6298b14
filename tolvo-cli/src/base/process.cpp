/*
 * Looks up another process's arguments and program file and this process's own program, and probes
 * or signals processes. A lookup that fails gives an empty result, whereas a signal that cannot be
 * sent throws. Pinned opens a pidfd when constructed and sends its probe and its signals through
 * it, falling back to the bare id when none could be opened.
 */
#include "base/process.hpp"

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/child.hpp"
#include "base/fsutil.hpp"
#include "base/pidfile.hpp"
#include "error.hpp"
#include "text.hpp"

namespace tolvo::process {

namespace fs = std::filesystem;

namespace {

/// Larger than any command line worth reading.
constexpr std::size_t kCmdlineLimit = 1 << 20;

// Any word but these two gives 0, with which the kernel only checks the target and sends nothing.
int signal_number(std::string_view word) {
    if (word == "TERM") return SIGTERM;
    if (word == "KILL") return SIGKILL;
    return 0;
}

/// The pieces of `text` between `sep` characters, empty ones left out.
std::vector<std::string> nonempty_pieces(std::string_view text, char sep) {
    std::vector<std::string> out;
    for (const std::string_view piece : text::split(text, sep)) {
        // NUL ends each argument in /proc, so "ps\0-e\0" splits into "ps", "-e" and an empty last
        // piece, dropped here.
        if (!piece.empty()) out.emplace_back(piece);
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

// Takes the errno value as an argument, so that formatting the message cannot change it first.
[[noreturn]] void kill_failed(int err, std::string_view signal, std::uint32_t pid) {
    IoError e(err);
    e.context(fmt::format("kill -{} {} failed", signal, pid));
    throw e;
}

}  // namespace

std::optional<std::vector<std::string>> command_line(std::uint32_t pid) {
    try {
        const std::string raw = fsutil::read_limited(fmt::format("/proc/{}/cmdline", pid), kCmdlineLimit);
        // A kernel thread or a zombie has an empty cmdline, so it too goes on to ps.
        if (!raw.empty()) return nonempty_pieces(raw, '\0');
    } catch (const Error&) {
        // No /proc (macOS) or the process is gone: ask ps.
    }
    try {
        child::Spec spec;
        spec.argv = {"ps", "-o", "args=", "-p", std::to_string(pid)};
        spec.timeout = std::chrono::seconds(10);
        const child::Output out = child::run(spec);
        if (!out.exit.success()) return std::nullopt;
        // ps joins arguments with blanks, so one that holds a blank comes back as several.
        std::vector<std::string> argv = nonempty_pieces(text::trim(out.out), ' ');
        if (argv.empty()) return std::nullopt;
        return argv;
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<fs::path> executable_of(std::uint32_t pid) {
    std::error_code ec;
    fs::path target = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) return std::nullopt;
    return target;
}

fs::path own_executable() {
    std::error_code ec;
#ifdef __APPLE__
    // With size 0 the first call only stores the length needed, terminator included.
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (::_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    // Cuts the buffer at the first NUL, as the terminator must not become part of the path.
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

Pinned::Pinned(std::uint32_t pid) : pid_(pid) {
#ifdef __linux__
    pidfd_ = Fd(pidfd_open(static_cast<pid_t>(pid)));
#endif
}

bool Pinned::alive() const {
#ifdef __linux__
    // A process that has ended still answers until it is reaped.
    if (pidfd_.open()) return pidfd_signal(pidfd_.get(), 0) == 0;
#endif
    return pidfile::holder_alive(pid_);
}

void Pinned::kill(std::string_view signal) const {
#ifdef __linux__
    if (pidfd_.open()) {
        if (pidfd_signal(pidfd_.get(), signal_number(signal)) != 0) kill_failed(errno, signal, pid_);
        // A failed send never falls through to the id, which another process may have by now.
        return;
    }
#endif
    process::kill(pid_, signal);
}

}  // namespace tolvo::process
