#include "queue/daemon.hpp"

#include "base/pidfile.hpp"
#include "config/workspace_layout.hpp"

namespace tolvo::daemon {

std::filesystem::path lock_path(const std::filesystem::path& home) { return workspace::daemon_lock_path(home); }

RunningPid running_pid(const std::filesystem::path& home) {
    RunningPid out;
    out.pid = pidfile::read(lock_path(home));
    out.alive = out.pid && pidfile::holder_alive(*out.pid);
    return out;
}

}  // namespace tolvo::daemon
