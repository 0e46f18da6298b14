#include "run/run_id.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tolvo::run {
namespace {

TEST(RunIdTest, RunIdsAreSixteenLowerHexDigitsAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = run::new_run_id();
        ASSERT_EQ(id.size(), 16u) << id;
        for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tolvo::run
