// The process frame seen from outside: exit statuses, which stream each text goes to, and
// what a command line leaves in the home.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::run_tolvo;
using testing::RunOptions;

class FrameE2e : public ::testing::Test {
protected:
    // The scrub keeps TOLVO_BIN, the path of the program under test.
    void SetUp() override { testing::scrub_env(dir.path() / "user"); }

    // HOME and TOLVO_HOME name different directories, so what appears under `home()` was put there
    // because of TOLVO_HOME.
    RunOptions with_home() const {
        RunOptions o;
        o.env["TOLVO_HOME"] = home().string();
        o.env["HOME"] = (dir.path() / "user").string();
        o.cwd = dir.path();
        return o;
    }
    // Only a path: the fixture does not create it, which lets tests take its absence as proof that
    // a command line was turned down before touching the home.
    fs::path home() const { return dir.path() / "home"; }

    // The test framework builds a new fixture for each test, so no test sees another's home; loops
    // within one test do share it.
    testing::TempDir dir;
};

TEST_F(FrameE2e, VersionAndHelpGoToStandardOutput) {
    auto r = run_tolvo({"--version"}, with_home());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "tolvo 0.1.0\n");
    EXPECT_EQ(r.err, "");

    r = run_tolvo({"help", "task", "board"}, with_home());
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Usage: tolvo task board [OPTIONS] <REPO>"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(FrameE2e, BareCommandsPrintTheirHelpOnStandardErrorWithStatusTwo) {
    // The first element spells out its type because the loop deduces the list's type from it; it
    // is also the case of `tolvo` with no arguments at all.
    for (const auto& line : {std::vector<std::string>{}, {"task"}, {"db"}, {"ollama"}}) {
        auto r = run_tolvo(line, with_home());
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("<COMMAND>"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(FrameE2e, UsageErrorsCreateNothing) {
    // "010x" must be refused whole, not read as 10 up to the letter, and "nan" is refused although
    // common number parsers accept it. The repository "r" is not registered, yet the status is 2,
    // so arguments are judged before the registry.
    for (const auto& line : {std::vector<std::string>{"run"},
                             {"list", "--bogus"},
                             {"daemon", "--force"},
                             {"runs", "--limit", "010x"},
                             {"run", "r", "--budget", "nan"}}) {
        auto r = run_tolvo(line, with_home());
        EXPECT_EQ(r.code, 2) << line.front();
        EXPECT_EQ(r.out, "") << line.front();
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    }
    // One check after the loop covers all the cases, since they share the same home path.
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(FrameE2e, EveryCommandLeavesRunsBehind) {
    auto o = with_home();
    // The blanks must be trimmed: with the leading spaces kept, the value would be a relative path
    // and the home would land below the working directory.
    o.env["TOLVO_HOME"] = "  " + home().string() + "\t";
    auto r = run_tolvo({"list"}, o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "no repositories yet — add one with `tolvo add <name> --from <path-or-url>`\n");
    EXPECT_TRUE(fs::is_directory(home() / "runs"));
}

TEST_F(FrameE2e, EmptyHomeMeansDotTolvoInTheWorkingDirectory) {
    RunOptions o;
    // An empty HOME is not treated like an unset one: joined with ".tolvo" it gives a relative
    // path, which resolves against `cwd`.
    o.env["HOME"] = "";
    o.cwd = dir.path();
    auto r = run_tolvo({"list"}, o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_directory(dir.path() / ".tolvo" / "runs"));
}

TEST_F(FrameE2e, NoHomeFailsWithOneErrorLineAndCreatesNothing) {
    RunOptions o;
    o.cwd = dir.path();
    auto r = run_tolvo({"list"}, o);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: HOME is unset: environment variable not found\n");
    // The working directory is the temporary one, so falling back to a relative home would leave
    // an entry here.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(FrameE2e, CommandErrorsPrintTheWholeChainOnOneLine) {
    // TOML forbids defining a key twice, so the file can be read but not parsed.
    testing::write(home() / "repos.toml", "root = \"/x\"\nroot = \"/y\"\n");
    auto r = run_tolvo({"list"}, with_home());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Only the part up to the parser's own message is compared, which leaves that message free to
    // change.
    const std::string prefix = "error: parsing " + (home() / "repos.toml").string() + ": ";
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    // The first newline must be the last character. On empty output both sides would wrap to the
    // same value and agree, so the prefix check above is what rules that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(FrameE2e, ABrokenRegistryStopsEveryCommandBeforeItsWork) {
    struct Case {
        std::string bytes;
        std::string context;
    };
    // The first text is well-formed TOML with an unknown key and fails in parsing; the byte 0xff
    // can't occur in UTF-8, so the second fails earlier, while reading.
    const Case cases[] = {
        {"roots = \"/x\"\n", "parsing"},
        {"root = \"\xff\"\n", "reading"},
    };
    // `task list r` names an unregistered repository, so getting the registry's error shows that
    // the file is loaded before the name is looked up.
    const std::vector<std::vector<std::string>> lines = {{"list"}, {"runs"}, {"task", "list", "r"}};
    for (const auto& c : cases) {
        testing::write(home() / "repos.toml", c.bytes);
        for (const auto& line : lines) {
            auto r = run_tolvo(line, with_home());
            EXPECT_EQ(r.code, 1) << line.front() << " " << r.err;
            EXPECT_EQ(r.out, "") << line.front();
            EXPECT_TRUE(r.err.starts_with("error: " + c.context + " " + (home() / "repos.toml").string() + ": "))
                << line.front() << " " << r.err;
        }
    }
    // These are the bytes of the last case: the failing commands neither repaired nor replaced the
    // file.
    EXPECT_EQ(testing::read(home() / "repos.toml"), "root = \"\xff\"\n");
    EXPECT_TRUE(fs::is_directory(home() / "runs"));
}

TEST_F(FrameE2e, AnErrorWithoutCausesIsPrintedAlone) {
    auto r = run_tolvo({"task", "list", "nosuch"}, with_home());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: no such repository `nosuch`\n");
}

TEST_F(FrameE2e, ArgumentsThatAreNotUtf8AreUsageErrors) {
    auto r = run_tolvo({"add", "web", "--path", "/srv/\xff"}, with_home());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: invalid UTF-8")) << r.err;
    EXPECT_FALSE(fs::exists(home()));
}

TEST_F(FrameE2e, OutputThatCannotBeWrittenIsAFailure) {
    // Writes to this device fail with "no space left", which gives a full disk on demand; systems
    // without it skip the test.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    auto o = with_home();
    // The argument after the script becomes `$0`, so the program's path needs no quoting within
    // the script. `exec` replaces the shell, making the status that of `tolvo`, and only standard
    // output is redirected, so the error text is still captured.
    auto r = testing::run_program({"sh", "-c", "exec \"$0\" list >/dev/full", testing::tolvo_bin().string()}, o);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: writing standard output: No space left on device\n");
}

TEST_F(FrameE2e, PromptAfterDoubleDashIsNotAUsageError) {
    // After `--` the "-p" is taken as the prompt and not as an option, so the command gets past
    // its arguments and fails later, with the runs directory already made.
    auto r = run_tolvo({"run", "nosuch", "--", "-p"}, with_home());
    EXPECT_NE(r.code, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_TRUE(fs::is_directory(home() / "runs"));
}

}  // namespace
}  // namespace tolvo
