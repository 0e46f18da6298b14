// tolvo on a person's terminal, a pseudo-terminal here: help fits its width, and the `error:`
// and `warning:` of our messages are coloured unless NO_COLOR says otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/knowledge_files.hpp"
#include "records/transcript.hpp"
#include "support/pty.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"
#include "text.hpp"

namespace tolvo {
namespace {

using testing::on_terminal;
using testing::Shown;

std::size_t widest_line(std::string_view page) {
    std::size_t widest = 0;
    while (!page.empty()) {
        const std::size_t nl = page.find('\n');
        widest = std::max(widest, text::width(page.substr(0, nl)));
        page.remove_prefix(nl == std::string_view::npos ? page.size() : nl + 1);
    }
    return widest;
}

class TerminalE2e : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(dir.path() / "user");
        env = {{"TOLVO_HOME", (dir.path() / "home").string()}, {"HOME", (dir.path() / "user").string()}};
    }

    testing::RunOptions piping() const {
        testing::RunOptions o;
        o.env = env;
        return o;
    }

    testing::TempDir dir;
    std::map<std::string, std::string> env;
};

TEST_F(TerminalE2e, HelpFitsTheTerminalsWidth) {
    const Shown narrow = on_terminal({"run", "--help"}, env, 50);
    EXPECT_EQ(narrow.code, 0);
    EXPECT_NE(narrow.bytes.find("Usage: tolvo run [OPTIONS] <REPO> [PROMPT]"), std::string::npos) << narrow.bytes;
    EXPECT_LE(widest_line(narrow.bytes), 50u) << narrow.bytes;
    EXPECT_GT(widest_line(narrow.bytes), 40u) << narrow.bytes;

    // A terminal that reports no width, and a pipe, get the 80 columns of a file.
    const Shown unknown = on_terminal({"run", "--help"}, env, 0);
    const testing::RunResult piped = testing::run_tolvo({"run", "--help"}, piping());
    EXPECT_EQ(unknown.bytes, piped.out);
    EXPECT_LE(widest_line(piped.out), 80u) << piped.out;
    EXPECT_GT(widest_line(piped.out), 70u) << piped.out;
}

TEST_F(TerminalE2e, ErrorAndWarningAreColouredUnlessNoColorIsSet) {
    // A repository that is not there yet draws a warning; the missing operator.toml, the error.
    const std::vector<std::string> line{"config", "web", "--loop"};
    const std::string warning = " no bare origin for `web` yet — `tolvo add web --from <path-or-url>`\n";
    const std::string error = " no operator config at ";

    const Shown coloured = on_terminal(line, env, 80);
    EXPECT_EQ(coloured.code, 1);
    EXPECT_TRUE(coloured.bytes.starts_with("\x1b[1;33mwarning:\x1b[0m" + warning + "\x1b[1;31merror:\x1b[0m" + error))
        << coloured.bytes;

    auto with_no_color = env;
    with_no_color["NO_COLOR"] = "1";
    const Shown plain = on_terminal(line, with_no_color, 80);
    EXPECT_EQ(plain.code, 1);
    EXPECT_TRUE(plain.bytes.starts_with("warning:" + warning + "error:" + error)) << plain.bytes;

    // An empty NO_COLOR is no request; a pipe gets the plain bytes whatever it says.
    with_no_color["NO_COLOR"] = "";
    EXPECT_EQ(on_terminal(line, with_no_color, 80).bytes, coloured.bytes);
    const testing::RunResult piped = testing::run_tolvo(line, piping());
    EXPECT_EQ(piped.err, plain.bytes);

    // A usage error: the painted prefix, then the command's usage.
    const Shown usage = on_terminal({"run"}, env, 80);
    EXPECT_EQ(usage.code, 2);
    EXPECT_TRUE(usage.bytes.starts_with("\x1b[1;31merror:\x1b[0m the following required arguments")) << usage.bytes;
    EXPECT_NE(usage.bytes.find("\nUsage: tolvo run "), std::string::npos) << usage.bytes;
}

TEST_F(TerminalE2e, ALogIsMadeSafeForTheTerminalWholeWhateverItsPieces) {
    // Control characters, stray bytes and characters of several bytes at the ends of the
    // 128 KiB pieces the log is read in.
    std::string log;
    for (std::size_t i = 1; i <= 2; ++i) {
        while (log.size() + 40 < i * 131072) log += "[10:00:00] gate: 2 of 318 tests fail\n";
        log.resize(i * 131072 - 2, '.');
        log += "\xE2\x82\xAC\xF0\x9D\x84\x9E \x1b[31m\xFF\xC3";
    }
    const std::string id = "00000000000000aa";
    const std::filesystem::path run = dir.path() / "home" / "runs" / id;
    std::filesystem::create_directories(run);
    testing::write(run / "log.txt", log);
    const Shown shown = on_terminal({"log", id}, env, 80);
    EXPECT_EQ(shown.code, 0);
    EXPECT_TRUE(shown.bytes == transcript::terminal_safe(log)) << shown.bytes.size() << " bytes";
}

TEST_F(TerminalE2e, ALearnReportShowsAModelsLastWordsButNeverObeysThem) {
    knowledge::CanaryResult c;
    c.name = "rename";
    c.status = "exhausted";
    c.detail = "done \x1b]0;pwned\x07 here";
    testing::write(dir.path() / "home" / "knowledge" / "bench" / "2026-03-01-haiku.json",
                   knowledge::BenchResult{"haiku", "2026-03-01T10:00:00Z", 0, 1, {c}}.to_json());

    const Shown shown = on_terminal({"learn"}, env, 80);
    EXPECT_EQ(shown.code, 0);
    EXPECT_NE(shown.bytes.find("last said: “done \uFFFD]0;pwned\uFFFD here”\n"), std::string::npos) << shown.bytes;
    EXPECT_EQ(shown.bytes.find('\x1b'), std::string::npos);
    const testing::RunResult piped = testing::run_tolvo({"learn"}, piping());
    EXPECT_NE(piped.out.find("last said: “done \x1b]0;pwned\x07 here”\n"), std::string::npos) << piped.out;
}

TEST_F(TerminalE2e, AnArgumentHoldingAnEscapeIsShownInTheErrorLineNeverObeyed) {
    const std::string name =
        "we\x1b]0;pwned\x07"
        "b";
    const std::vector<std::string> line{"sync", name};
    const Shown shown = on_terminal(line, env, 80);
    EXPECT_EQ(shown.code, 1);
    EXPECT_NE(shown.bytes.find("\x1b[1;31merror:\x1b[0m no such repository `we\uFFFD]0;pwned\uFFFDb`"),
              std::string::npos)
        << shown.bytes;
    // The painter's own colours are the only escapes left.
    std::string rest = shown.bytes;
    for (const std::string painted : {"\x1b[1;31m", "\x1b[0m"})
        for (std::size_t at; (at = rest.find(painted)) != std::string::npos;) rest.erase(at, painted.size());
    EXPECT_EQ(rest.find('\x1b'), std::string::npos) << shown.bytes;

    const testing::RunResult piped = testing::run_tolvo(line, piping());
    EXPECT_NE(piped.err.find("error: no such repository `" + name + "`"), std::string::npos) << piped.err;
}

}  // namespace
}  // namespace tolvo
