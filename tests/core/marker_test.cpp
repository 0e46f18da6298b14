/*
 * Checks that a word and colon opening a message, after any leading blanks, are read as a
 * lower-case marker, and that a later line or a missing colon gives an empty word.
 */
#include "marker.hpp"

#include <gtest/gtest.h>

namespace tolvo {
namespace {

TEST(FinalMarkerTest, OnlyTheStartOfTheMessageCounts) {
    struct Case {
        std::string message;
        std::string word;
    };
    const Case cases[] = {
        {"BLOCKED: no network", "blocked"},
        {"  blocked: lower case", "blocked"},
        {"\n\tWontFix: not worth it", "wontfix"},
        {"NEEDS: [bool] ok?", "needs"},
        {"needs:x", "needs"},
        {"Summary first\nBLOCKED: later", ""},
        {"BLOCKED", ""},
        {"BLOCKED :", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(marker::final_marker(c.message), c.word) << c.message;
}

}  // namespace
}  // namespace tolvo
