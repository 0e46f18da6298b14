// Liveness of the processes a record names: a pid alone can be reused after a reboot, so a
// recorded start time must match too when one was recorded.
#include "records/record_liveness.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>

#include "base/child.hpp"
#include "base/log.hpp"
#include "text.hpp"

namespace tolvo::record {

namespace {

bool pid_in_range(std::uint32_t pid) { return pid >= 1 && pid <= static_cast<std::uint32_t>(INT_MAX); }

bool is_self(std::uint32_t pid) { return static_cast<pid_t>(pid) == ::getpid(); }

}  // namespace

bool pid_alive(std::uint32_t pid) {
    if (!pid_in_range(pid)) return false;
    if (is_self(pid)) return true;
    return child::pid_alive(pid);
}

std::optional<std::string> process_started(std::uint32_t pid) {
    if (!pid_in_range(pid)) return std::nullopt;
    child::Spec spec;
    spec.argv = {"ps", "-o", "lstart=", "-p", std::to_string(pid)};
    // A fixed locale and zone, so every process reads the same text for the same process.
    spec.env.set = {{"LC_ALL", "C"}, {"TZ", "UTC"}};
    spec.timeout = std::chrono::seconds(10);
    try {
        child::Output out = child::run(spec);
        if (!out.exit.success()) return std::nullopt;
        std::string started(text::trim(out.out));
        if (started.empty()) return std::nullopt;
        return started;
    } catch (...) {
        // Without `ps` the start time is unknown, which callers treat as "cannot tell".
        ::tolvo::log::caught(::tolvo::log::target::record, ::tolvo::log::Level::Debug,
                             "start time of process {} unknown", pid);
        return std::nullopt;
    }
}

bool driver_alive(std::uint32_t pid, const std::optional<std::string>& started) {
    if (!pid_alive(pid)) return false;
    if (!started) return true;
    auto now = process_started(pid);
    if (!now) return true;
    return *now == *started;
}

}  // namespace tolvo::record
