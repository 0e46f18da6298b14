#pragma once
// Work that really runs side by side: many independent files read and parsed at once.
#include <cstddef>
#include <functional>

namespace tolvo::parallel {

/// Calls `step(i)` for every i below `n`, on up to four threads when there is enough work
/// (at least `per_thread` items for each thread beyond the first); `step` must only touch
/// what belongs to its own i. Returns when all calls have returned; `step` must not throw.
void for_each_index(std::size_t n, std::size_t per_thread, const std::function<void(std::size_t)>& step);

}  // namespace tolvo::parallel
