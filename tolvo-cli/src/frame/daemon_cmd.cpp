#include "frame/daemon_cmd.hpp"

#include <cstdlib>
#include <ostream>
#include <system_error>

#include "config/operator_starter.hpp"
#include "frame/daemon_cmd_install.hpp"
#include "base/process.hpp"
#include "frame/daemon_cmd_stop.hpp"
#include "queue/daemon.hpp"
#include "queue/daemon_tick.hpp"

namespace tolvo::frame {

namespace fs = std::filesystem;

namespace {

#ifdef __APPLE__
constexpr bool kLaunchd = true;
#else
constexpr bool kLaunchd = false;
#endif

std::optional<std::string> home_var() {
    const char* v = std::getenv("HOME");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

/// True when the launchd agent `--install` writes is there (macOS only).
bool launchd_job_installed() {
    if (!kLaunchd) return false;
    const std::optional<std::string> home = home_var();
    if (!home) return false;
    std::error_code ec;
    return fs::exists(fs::path(*home) / "Library" / "LaunchAgents" / "com.halvorn.tolvo.plist", ec);
}

std::optional<StopTarget> running_daemon(const fs::path& home) {
    std::optional<process::Pinned> found = daemon::running_process(home);
    if (!found) return std::nullopt;
    auto pinned = std::make_shared<process::Pinned>(std::move(*found));
    StopTarget t;
    t.pid = pinned->pid();
    // Running by the same rule that found it: gone once its lock is free, even while the
    // process itself still winds down.
    t.alive = [pinned, home] {
        try {
            if (!daemon::running_pid(home).running) return false;
        } catch (const std::exception&) {
            // The lock cannot be judged now: the process alone says.
        }
        return pinned->alive();
    };
    t.kill = [pinned](std::string_view signal) { pinned->kill(signal); };
    return t;
}

}  // namespace

void cmd_daemon(Workspace& ws, const cli::DaemonArgs& args, Console io) {
    if (args.init) {
        auto p = operator_::write_starter(ws.home);
        io.out << "wrote " << p.string() << " — edit it, then `tolvo daemon`\n";
        return;
    }
    if (args.stop) {
        stop_daemon(ws.home, args.force, io, running_daemon(ws.home), launchd_job_installed());
        return;
    }
    if (args.install) {
        install_daemon(ws.home, io, kLaunchd, home_var(), process::own_executable());
        return;
    }
    daemon::run(ws, args.once);
}

}  // namespace tolvo::frame
