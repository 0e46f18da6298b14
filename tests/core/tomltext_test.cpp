#include "tomltext.hpp"

#include <gtest/gtest.h>

namespace tolvo::tomltext {
namespace {

TEST(TomlText, KeysAreBareOnlyWhenTheyCanBe) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto c : {Case{"web", "web"}, Case{"a-b_c9", "a-b_c9"}, Case{"a.b", "\"a.b\""}, Case{"", "\"\""},
                   Case{"x y", "\"x y\""}}) {
        EXPECT_EQ(key(c.in), c.out) << c.in;
    }
}

TEST(TomlText, BasicStringsEscapeQuotesBackslashesAndControls) {
    EXPECT_EQ(basic_string("C:\\x \"q\"\n\t\x01\x7f é"), "\"C:\\\\x \\\"q\\\"\\n\\t\\u0001\\u007F é\"");
}

}  // namespace
}  // namespace tolvo::tomltext
