#include "run/run_id.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tolvo::run {

namespace {
std::atomic<std::uint64_t> run_id_counter{0};
}

std::string new_run_id() {
    const std::uint64_t c = run_id_counter.fetch_add(1, std::memory_order_relaxed);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Nanoseconds since 1970 fit in 64 bits until 2554, so the high half of the 128-bit value is 0.
    const std::uint64_t t = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    const std::uint64_t p = static_cast<std::uint32_t>(::getpid());
    const std::uint64_t x = c ^ (p << 32) ^ t;
    return fmt::format("{:016x}", x);
}

}  // namespace tolvo::run
