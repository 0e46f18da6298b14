/*
 * Runs a table of texts through `line` and `show` of a Console writing to string streams, with the
 * terminal flag set per case, and compares the exact bytes. `line` keeps the text as it is and
 * adds a newline even after an existing one, while `show` puts U+FFFD in place of an escape or
 * invalid byte when the output is a terminal.
 */
#include "frame/console.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tolvo::frame {
namespace {

TEST(ConsoleTest, ALineGoesOutWholeAndOutsideTextIsShownNeverObeyed) {
    const struct {
        const char* name;
        std::string text;
        bool terminal;
        std::string line;   ///< what `line` writes
        std::string shown;  ///< what `show` writes
    } cases[] = {
        {"plain text", "3 run(s)", false, "3 run(s)\n", "3 run(s)"},
        {"an empty line", "", true, "\n", ""},
        {"lines already broken", "\na\nb", true, "\na\nb\n", "\na\nb"},
        {"an escape sequence to a pipe", "x\x1b[2Jy\ttab\n", false, "x\x1b[2Jy\ttab\n\n", "x\x1b[2Jy\ttab\n"},
        {"an escape sequence to a terminal", "x\x1b[2Jy\ttab\n", true, "x\x1b[2Jy\ttab\n\n",
         "x\xEF\xBF\xBD[2Jy\ttab\n"},
        {"invalid bytes to a terminal", "a\xff", true, "a\xff\n", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        std::ostringstream err;
        const Console io{out, err, c.terminal, false};
        io.line(c.text);
        EXPECT_EQ(out.str(), c.line) << c.name;
        // Emptied so that the next comparison sees what `show` wrote alone; err keeps its text, so
        // its check covers both calls.
        out.str("");
        io.show(c.text);
        EXPECT_EQ(out.str(), c.shown) << c.name;
        EXPECT_EQ(err.str(), "") << c.name;
    }
}

}  // namespace
}  // namespace tolvo::frame
