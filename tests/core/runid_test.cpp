/*
 * Checks that a run id is accepted only as exactly sixteen digits or letters from a to f in lower
 * case.
 */
#include "runid.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tolvo::runid {
namespace {

TEST(RunIdFormat, SixteenLowerHexDigitsAndNothingElse) {
    // The characters `/`, `:`, the backtick and `g` lie one place outside the accepted ranges, so
    // they catch a bound that is off by one.
    const struct {
        std::string_view text;
        bool valid;
    } cases[] = {
        {"0123456789abcdef", true},
        {"ffffffffffffffff", true},
        {"0000000000000000", true},
        {"0123456789ABCDEF", false},   // upper case
        {"0123456789abcde", false},    // 15
        {"0123456789abcdef0", false},  // 17
        {"0123456789abcdeg", false},
        {"0123456789abcde/", false},
        {"0123456789abcde:", false},
        {"0123456789abcde`", false},
        {" 123456789abcdef", false},
        {std::string_view("0123456789abcde\0", 16), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace tolvo::runid
