/*
 * Stops a running daemon by signal, or clears the lock left behind when there is none.
 * stop_daemon() sends TERM, polls the target's alive probe until it fails or the patience runs
 * out, and goes on to KILL only with force. Its waits go through StopClock, so a caller can supply
 * its own time.
 */
#include "frame/daemon_cmd_stop.hpp"

#include <fmt/core.h>

#include <ostream>
#include <system_error>
#include <thread>

#include "queue/daemon.hpp"
#include "queue/daemon_lock.hpp"

namespace tolvo::frame {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds kPatience{30};
constexpr std::chrono::milliseconds kProbeEvery{250};
/// How long a killed daemon may take to let go of its lock.
constexpr std::chrono::seconds kKilledGrace{5};

// Does not follow links, so a dangling symlink counts as present; a status that cannot be read
// counts as absent.
bool lock_exists(const fs::path& home) {
    std::error_code ec;
    return fs::symlink_status(daemon::lock_path(home), ec).type() != fs::file_type::not_found && !ec;
}

void sleep_on(const StopClock& clock, std::chrono::milliseconds d) {
    if (clock.sleep) {
        clock.sleep(d);
    } else {
        std::this_thread::sleep_for(d);
    }
}

/// Removes the lock a killed daemon leaves, once the kernel has dropped its hold on it.
void remove_killed_lock(const fs::path& home, const StopClock& clock) {
    // The hold on the lock can outlast the KILL call briefly, so removal is retried every 50 ms
    // for up to 5 s, about 100 tries. After that the lock stays and no error is raised.
    const auto until = clock.now() + kKilledGrace;
    while (lock_exists(home) && !daemon::remove_unheld_lock(home) && clock.now() < until) sleep_on(clock, 50ms);
}

}  // namespace

void stop_daemon(const fs::path& home, bool force, Console io, std::optional<StopTarget> target, bool launchd_job,
                 const StopClock& clock) {
    if (!target) {
        // A lock that exists but cannot be removed falls to the plain message, so the stale one is
        // printed only after a real removal.
        if (lock_exists(home) && daemon::remove_unheld_lock(home)) {
            io.line(fmt::format("no daemon running (removed the stale {})", daemon::lock_path(home).string()));
        } else {
            io.line("no daemon running");
        }
        return;
    }
    target->kill("TERM");
    io.line(fmt::format("asked the daemon (pid {}) to stop", target->pid));
    const auto deadline = clock.now() + kPatience;
    bool told = false;
    while (target->alive() && clock.now() < deadline) {
        if (!told) io.line("waiting for the tick in flight to finish…");
        told = true;
        sleep_on(clock, kProbeEvery);
    }
    // Probes once more, since the loop may have ended on the deadline: a daemon that went during
    // the last 250 ms sleep counts as stopped and is not killed.
    if (!target->alive()) {
        io.line("daemon stopped");
    } else if (force) {
        target->kill("KILL");
        remove_killed_lock(home, clock);
        io.line(fmt::format("killed the daemon (pid {}) — anything the run in flight had not committed is lost",
                            target->pid));
    } else {
        io.line(fmt::format("pid {} is still up after {}s: a tick (an inline run, most likely) has to finish first.",
                            target->pid, kPatience.count()));
        io.line("It exits on its own when that lands — or `tolvo daemon --stop --force` to kill it now.");
    }
    if (launchd_job) {
        io.line("launchd's KeepAlive restarts it — unload it:  launchctl bootout gui/$(id -u)/com.halvorn.tolvo");
    }
}

}  // namespace tolvo::frame
