#pragma once
// Progress lines for steps that may be slow: said only once a step has taken long enough that
// a person would wonder whether anything is happening.
#include <chrono>
#include <functional>
#include <thread>

namespace tolvo::progress {

/// Calls `notice` once, on a thread of its own, when `delay` has passed before the object is
/// destroyed; destroying it first means no call. The destructor returns at once unless the
/// notice is being given (it then waits for it to finish). `notice` must not throw.
class Delayed {
public:
    Delayed(std::chrono::milliseconds delay, std::function<void()> notice);
    ~Delayed() = default;  // the thread is asked to stop and joined

    Delayed(const Delayed&) = delete;
    Delayed& operator=(const Delayed&) = delete;

private:
    std::jthread thread_;
};

}  // namespace tolvo::progress
