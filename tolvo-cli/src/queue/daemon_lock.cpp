/*
 * Builds the one-daemon-per-home lock on the pid file helpers, adding the lock's path and the
 * error texts a second daemon reports.
 */
#include "queue/daemon_lock.hpp"

#include <fmt/core.h>

#include <optional>

#include "error.hpp"
#include "queue/daemon.hpp"

namespace tolvo::daemon {

namespace fs = std::filesystem;

Lock Lock::take(const fs::path& home) {
    const fs::path path = lock_path(home);
    pidfile::Holder holder;
    std::optional<pidfile::Held> held;
    try {
        held = pidfile::take(path, holder);
    } catch (Error& e) {
        e.context("writing the daemon lock");
        throw;
    }
    if (held) return Lock(std::move(*held));
    // Nothing was taken and nothing thrown, so another process holds the lock; the path stands in
    // when no pid is known.
    throw Error(holder.pid ? fmt::format("a daemon is already running (pid {})", *holder.pid)
                           : fmt::format("a daemon is already running (it holds {})", path.string()));
}

bool remove_unheld_lock(const fs::path& home) { return pidfile::remove_unheld(lock_path(home)); }

}  // namespace tolvo::daemon
