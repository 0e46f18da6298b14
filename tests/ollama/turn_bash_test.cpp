// The Bash tool of an Ollama turn: its result texts, its clipped output, its environment, and
// that nothing it starts outlives its call.
#include "ollama/turn_bash.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>

#include "base/child.hpp"
#include "json.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::ollama_turn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Building the input as a value, not as JSON text, lets quotes and even a NUL character through
// unescaped.
json::Value command(const std::string& line) {
    json::Value input = json::Value::object();
    input.set("command", line);
    return input;
}

class TurnBashTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(repo); }

    // The default stop token has no source behind it, so it never asks for a stop.
    ToolOutcome bash(const std::string& line, BashLimits limits = {}, std::stop_token stop = {}) {
        const child::Interpreter sh = child::shell();
        return tool_bash(repo, sh.program, sh.flag, command(line), stop, limits);
    }

    testing::TempDir tmp;
    // Built from tmp, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    fs::path repo = tmp.path() / "repo";
};

// Standard error follows standard output, with a line end put between them if one is missing, and
// a stream of blanks alone is dropped. An exit note always brings its own line end, hence the
// empty line in "out\n\n(exit 2)". The NUL case needs its explicit length of 8, or the string
// would end at the NUL.
TEST_F(TurnBashTest, ResultTexts) {
    struct Case {
        std::string command;
        std::string text;
        bool is_error;
    };
    const Case cases[] = {
        {"true", "(no output)", false},
        {"printf '  \\n'", "(no output)", false},
        {"echo out", "out\n", false},
        {"echo warn >&2", "warn\n", false},
        {"printf out; echo err >&2", "out\nerr\n", false},
        {"echo out; printf '  ' >&2", "out\n", false},
        {"echo out; exit 2", "out\n\n(exit 2)", true},
        {"exit 3", "\n(exit 3)", true},
        {"kill -KILL $$", "\n(exit by signal)", true},
        {"pwd", fs::canonical(repo).string() + "\n", false},
        {"printf 'bad \\377'", "bad \xEF\xBF\xBD", false},
        {"  ", "command is empty", true},
        {std::string("echo a\0b", 8), "command holds a NUL character", true},
    };
    for (const Case& c : cases) EXPECT_EQ(bash(c.command), (ToolOutcome{c.text, c.is_error, false})) << c.command;
}

TEST_F(TurnBashTest, FiftyMegabytesComeBackClipped) {
    const ToolOutcome out = bash("head -c 50000000 /dev/zero | tr '\\0' a; echo end >&2");
    EXPECT_FALSE(out.is_error);
    // The two streams are joined before the cut: 50000000 + 5 for "\nend\n" is 50000005
    // characters. The first 4000 and the last 12000 stay (11995 + 5), so 49984005 go.
    EXPECT_EQ(out.text,
              std::string(4000, 'a') + "\n… 49984005 characters cut …\n" + std::string(11995, 'a') + "\nend\n");
}

TEST_F(TurnBashTest, ABackgroundProcessHoldsNeitherTheCallNorTheMachine) {
    BashLimits limits;
    limits.drain = 300ms;
    const auto started = std::chrono::steady_clock::now();
    // One keeps the output pipes open, one does not; the call ends without waiting for them.
    const ToolOutcome out = bash("sleep 30 & echo $!; sleep 30 >/dev/null 2>&1 & echo $!", limits);
    // Far below the 30 seconds of the sleeps, so a call that waited for either would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(out.is_error) << out.text;
    std::istringstream pids(out.text);
    long a = 0, b = 0;
    pids >> a >> b;
    // Returning early is not enough: both processes must be gone too, also the one that let go of
    // the pipes.
    EXPECT_TRUE(testing::ends_within(a, 1s)) << a;
    EXPECT_TRUE(testing::ends_within(b, 1s)) << b;
}

TEST_F(TurnBashTest, ACommandPastItsTimeIsKilled) {
    BashLimits limits;
    limits.run = 300ms;
    limits.drain = 300ms;
    // What was printed before the kill is kept, and the note gives the limit in seconds.
    EXPECT_EQ(bash("echo started; sleep 30", limits), (ToolOutcome{"started\n\n(killed after 0.3s)", true, false}));
}

TEST_F(TurnBashTest, AStopEndsTheCommand) {
    std::stop_source source;
    // Requested before the call, so the result does not hang on timing.
    source.request_stop();
    EXPECT_EQ(bash("sleep 30", {}, source.get_token()), (ToolOutcome{"\n(stopped)", true, false}));
}

TEST_F(TurnBashTest, SecretsStayOutOfTheEnvironment) {
    // Every name is set first; otherwise the check would also pass for variables that were never
    // there. The mark shows that the rest of the environment still gets through.
    for (const std::string& name : bash_env_removed()) ::setenv(name.c_str(), "secret", 1);
    testing::ScopedEnv kept("TOLVO_TEST_MARK", "kept");
    const ToolOutcome out = bash("env");
    for (const std::string& name : bash_env_removed()) {
        EXPECT_EQ(out.text.find(name + "="), std::string::npos) << name;
        ::unsetenv(name.c_str());
    }
    EXPECT_NE(out.text.find("TOLVO_TEST_MARK=kept\n"), std::string::npos) << out.text;
}

// A failed start comes back as an error result with the system's reason, not as an exception.
TEST_F(TurnBashTest, AShellThatCannotStartSaysWhy) {
    EXPECT_EQ(tool_bash(repo, tmp.path() / "no-such-shell", "-c", command("ls")),
              (ToolOutcome{"cannot start the shell: No such file or directory", true, false}));
}

}  // namespace
}  // namespace tolvo::ollama_turn
