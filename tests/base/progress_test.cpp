// Progress lines said only for steps that take long.
#include "base/progress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvo {
namespace {

using namespace std::chrono_literals;

TEST(ProgressDelayed, ASlowStepIsNoticedOnce) {
    std::atomic<int> calls{0};
    {
        const progress::Delayed notice(1ms, [&] { calls += 1; });
        // The step outlasts the delay: wait (without a time limit of its own) for the notice.
        while (calls.load() == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(calls.load(), 1);
}

TEST(ProgressDelayed, AQuickStepSaysNothingAndDoesNotWait) {
    std::atomic<int> calls{0};
    // Destroyed long before its hour: no notice, and no wait (a wait would hang the test).
    {
        const progress::Delayed notice(std::chrono::hours(1), [&] { calls += 1; });
    }
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tolvo
