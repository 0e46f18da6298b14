#include "base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tolvo::parallel {

void for_each_index(std::size_t n, std::size_t per_thread, const std::function<void(std::size_t)>& step) {
    // A few threads: reading and parsing files stops scaling well before the core count,
    // and other programs share the machine.
    constexpr std::size_t kMaxThreads = 4;
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) step(i);
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min({kMaxThreads, cores, n / std::max<std::size_t>(per_thread, 1) + 1});
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
}

}  // namespace tolvo::parallel
