// The terminal facts and the prefix painter: when colour is wanted, which bytes get painted
// however the writes are cut, and the width a pseudo-terminal reports.
#include "base/terminal.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace tolvo::terminal {
namespace {

const std::string kError = "\x1b[1;31merror:\x1b[0m";
const std::string kWarning = "\x1b[1;33mwarning:\x1b[0m";

TEST(TerminalColour, OnlyOnATerminalAndNeverWithANonEmptyNoColor) {
    struct Case {
        bool tty;
        const char* no_color;
        bool want;
    };
    const Case cases[] = {
        {true, nullptr, true}, {true, "", true},        {true, "1", false},
        {true, "0", false},    {false, nullptr, false}, {false, "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(colour_wanted(c.tty, c.no_color), c.want) << c.tty << " " << (c.no_color ? c.no_color : "(unset)");
}

/// What `pieces`, written in turn (each followed by a flush when `flush_each`), reach the sink as.
std::string painted(const std::vector<std::string>& pieces, bool flush_each = false) {
    std::ostringstream sink;
    {
        PrefixPainter painter(sink.rdbuf());
        std::ostream out(&painter);
        for (const std::string& p : pieces) {
            out << p;
            if (flush_each) out.flush();
        }
    }
    return sink.str();
}

TEST(TerminalPainter, PaintsThePrefixesThatBeginALine) {
    struct Case {
        std::vector<std::string> pieces;
        std::string want;
    };
    const Case cases[] = {
        {{"error: no such repository\n"}, kError + " no such repository\n"},
        {{"warning: a\nwarning: b\n"}, kWarning + " a\n" + kWarning + " b\n"},
        // Only at a line's start, and only the whole label.
        {{"not an error: x\n"}, "not an error: x\n"},
        {{"errors: 3\nwarn: x\nerror\n"}, "errors: 3\nwarn: x\nerror\n"},
        {{"  error: indented\n"}, "  error: indented\n"},
        // Cut anywhere, even inside the label, the result is the same.
        {{"err", "or: x\nwa", "rning: y\n"}, kError + " x\n" + kWarning + " y\n"},
        {{"e", "r", "r", "o", "r", ":", " x"}, kError + " x"},
        {{"error: a"}, kError + " a"},
        // A line start that never becomes a label goes on as it was when the stream ends.
        {{"warn"}, "warn"},
        {{"\n\nerror: z\n"}, "\n\n" + kError + " z\n"},
        {{"caf\xc3", "\xa9 error: no\n"}, "caf\xc3\xa9 error: no\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& p : c.pieces) shown += "[" + p + "]";
        EXPECT_EQ(painted(c.pieces), c.want) << shown;
    }
}

TEST(TerminalPainter, AFlushPassesOnWhatItHolds) {
    // Our messages write the whole label at once, so a flush after it keeps the paint...
    EXPECT_EQ(painted({"warning: ", "it\n"}, true), kWarning + " it\n");
    // ...and a flush inside a label lets its first bytes go unpainted rather than hold them.
    EXPECT_EQ(painted({"err", "or: x\n"}, true), "error: x\n");
}

TEST(TerminalColumns, APipeHasNoWidthAPseudoTerminalHasItsOwn) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const Fd r(fds[0]), w(fds[1]);
    EXPECT_EQ(columns(w.get()), std::nullopt);

    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_col = 57;
    ws.ws_row = 20;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    const Fd m(master), s(slave);
    EXPECT_EQ(columns(s.get()), 57u);
    ws.ws_col = 0;
    ASSERT_EQ(::ioctl(s.get(), TIOCSWINSZ, &ws), 0);
    EXPECT_EQ(columns(s.get()), std::nullopt);
}

}  // namespace
}  // namespace tolvo::terminal
