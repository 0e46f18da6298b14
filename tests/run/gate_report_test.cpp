// What a person reads of a failing gate: its last lines under the verdict, its whole output
// kept in the run directory.
#include "run/gate_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/record_dir.hpp"
#include "run_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
}

TEST(GateReport, TheLastLinesAreFitForATerminal) {
    struct Case {
        const char* what;
        std::string output;
        std::size_t n;
        std::vector<std::string> lines;
    };
    // A colour sequence must go as a whole: dropping just the escape byte would leave "[31m" in
    // the text. The row with a lone escape at the end covers a sequence that stops before its next
    // character.
    const std::vector<Case> cases = {
        {"fewer lines than asked", "a\nb", 20, {"a", "b"}},
        {"a final line break adds no line", "a\nb\n", 20, {"a", "b"}},
        {"blank lines inside count", "a\n\nb", 20, {"a", "", "b"}},
        {"carriage returns of CRLF go", "a\r\nb\r\n", 20, {"a", "b"}},
        {"only the last n", "1\n2\n3\n4\n", 2, {"3", "4"}},
        {"colours and controls go, tabs stay", "\x1b[31mFAILED\x1b[0m\tx\a\x7f", 20, {"FAILED\tx"}},
        {"an escape at the very end", "ok\x1b", 20, {"ok"}},
        {"nothing", "", 20, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(run::last_lines(c.output, c.n), c.lines) << c.what;
}

TEST(GateReport, TheEntryHoldsTheVerdictAndTwentyIndentedLines) {
    // Without output the entry is the bare verdict, with no line break after it.
    EXPECT_EQ(run::failed_gate_entry("gate: FAIL", ""), "gate: FAIL");
    const std::string entry = run::failed_gate_entry("gate: FAIL", numbered(1, 25));
    std::string want = "gate: FAIL";
    // Of 25 lines the last 20 remain, so the first one shown is 25 - 20 + 1 = 6. The break goes
    // before each line, which leaves none at the end of the entry.
    for (int i = 6; i <= 25; ++i) want += "\n    line " + std::to_string(i);
    EXPECT_EQ(entry, want);
    // A gate that prints something shaped like a log entry cannot pass for one.
    EXPECT_EQ(run::failed_gate_entry("gate: FAIL", "[12:00:00] pushed tolvo (3 commits)"),
              "gate: FAIL\n    [12:00:00] pushed tolvo (3 commits)");
}

TEST(GateReport, TheWholeOutputIsKeptAndTheTailLogged) {
    testing::TempDir tmp;
    testing::scrub_env(tmp.path());
    const std::string output = numbered(1, 30);
    // The last argument is the turn number and names the file: 3 gives gate-3.txt.
    run::report_failed_gate(tmp.path(), "gate: FAIL", output, 3);
    EXPECT_EQ(testing::read(tmp.path() / "gate-3.txt"), output);
    const std::string log = record::read_log(tmp.path());
    EXPECT_NE(log.find("] gate: FAIL\n    line 11\n"), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("\n    line 30\n")) << log;
    // The line break belongs to the search text, so it matches the whole end of a line and not a
    // longer number.
    EXPECT_EQ(log.find("line 10\n"), std::string::npos) << log;

    // A link planted where the file goes is replaced, never written through.
    const fs::path elsewhere = tmp.path() / "elsewhere.txt";
    testing::write(elsewhere, "mine\n");
    // The link must exist before the output is kept, at the very path that turn 4 will use.
    fs::create_symlink(elsewhere, run::gate_output_path(tmp.path(), 4));
    run::keep_gate_output(tmp.path(), 4, "gate output");
    EXPECT_EQ(testing::read(elsewhere), "mine\n");
    // is_symlink looks at the entry itself, whereas reading the file would follow a link and could
    // not tell the two apart.
    EXPECT_FALSE(fs::is_symlink(tmp.path() / "gate-4.txt"));
    // The output came without a final line break and the file gains one; in the first half of this
    // test the output already had its break and was kept byte for byte.
    EXPECT_EQ(testing::read(tmp.path() / "gate-4.txt"), "gate output\n");
}

TEST(GateReport, AGateIsAnnouncedOnlyWhenOneStarts) {
    testing::TempDir tmp;
    testing::scrub_env(tmp.path());
    fs::create_directories(tmp.path() / "work");
    // A blank gate passes and leaves the log empty, so no reader sees a gate announced that did
    // not run.
    EXPECT_TRUE(run::run_announced_gate(run::GateRun{"  ", tmp.path() / "work", 1800, nullptr, {}}, tmp.path()).passed);
    EXPECT_EQ(record::read_log(tmp.path()), "");
    EXPECT_FALSE(
        run::run_announced_gate(run::GateRun{"exit 1", tmp.path() / "work", 1800, nullptr, {}}, tmp.path()).passed);
    const std::string log = record::read_log(tmp.path());
    // Everything after the first stamp is compared, up to the end of the log. The gate failed, yet
    // no verdict follows: this function logs the start and returns the result to its caller.
    EXPECT_EQ(log.substr(log.find("] ") + 2), "gate: running …\n");
}

}  // namespace
}  // namespace tolvo
