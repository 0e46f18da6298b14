#include "queue/daemon.hpp"

#include <unistd.h>

#include <climits>

#include "base/fsutil.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "records/record_liveness.hpp"
#include "text.hpp"

namespace tolvo::daemon {

std::filesystem::path lock_path(const std::filesystem::path& home) { return workspace::daemon_lock_path(home); }

std::optional<std::uint32_t> parse_pid(std::string_view text) {
    const std::optional<std::uint64_t> value = text::parse_decimal(text, UINT32_MAX);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

bool holder_alive(std::uint32_t pid) {
    if (pid < 1 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // This process holds no lock it is about to be refused by: a pid that happens to be ours
    // is a stale file from an earlier process that had the same id.
    if (static_cast<pid_t>(pid) == ::getpid()) return false;
    return record::pid_alive(pid);
}

namespace {

std::optional<std::uint32_t> read_pid(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = fsutil::read_file(path);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!text::is_utf8(bytes)) return std::nullopt;
    return parse_pid(text::trim(bytes));
}

}  // namespace

RunningPid running_pid(const std::filesystem::path& home) {
    RunningPid out;
    out.pid = read_pid(lock_path(home));
    out.alive = out.pid && holder_alive(*out.pid);
    return out;
}

std::optional<std::uint32_t> live_holder(const std::filesystem::path& path) {
    auto pid = read_pid(path);
    if (pid && holder_alive(*pid)) return pid;
    return std::nullopt;
}

}  // namespace tolvo::daemon
