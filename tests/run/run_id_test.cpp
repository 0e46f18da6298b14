/*
 * Draws a thousand run ids, checks each with the shared validator, and collects them in a set so
 * that a repeat would lower the final count.
 */
#include "run/run_id.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runid.hpp"

namespace tolvo::run {
namespace {

TEST(RunIdTest, RunIdsAreSixteenLowerHexDigitsAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = run::new_run_id();
        ASSERT_TRUE(runid::is_valid(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tolvo::run
