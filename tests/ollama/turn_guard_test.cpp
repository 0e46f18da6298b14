// Asking the run's guard about a tool call of an Ollama turn: the event it reads, the verdicts
// it can give, and that every failure of the guard itself refuses the call.
#include "ollama/turn_guard.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/child.hpp"
#include "guard.hpp"
#include "json.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::ollama_turn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs real scripts as the guard and checks the verdict that consult_guard reaches from their
// output, exit status and timing. A test writes a script with shell_guard, then ask puts one fixed
// Bash call, `ls`, to it with the temporary checkout as its directory. The script path is shared,
// so a guard made by shell_guard holds until the next one overwrites it. The last test swaps the
// shell script for the generated deny script and calls consult_guard itself.
class TurnGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(tmp.path() / "user");
        fs::create_directories(repo);
    }

    /// A guard that runs `body` as a shell script.
    guard::GuardCommand shell_guard(const std::string& body) {
        testing::write(script, body);
        return guard::GuardCommand{child::shell().program, script};
    }

    GuardVerdict ask(const std::optional<guard::GuardCommand>& guard,
                     std::chrono::milliseconds timeout = kGuardTimeout) {
        return consult_guard(guard, repo, "Bash", json::parse(R"({"command":"ls"})"), {}, timeout);
    }

    testing::TempDir tmp;
    // Built from tmp, so tmp has to stay declared above it: members are initialised in the order
    // they are declared.
    fs::path repo = tmp.path() / "repo";
    fs::path script = tmp.path() / "guard.sh";
};

TEST_F(TurnGuardTest, VerdictsOfTheScript) {
    const std::string deny = R"({"hookSpecificOutput":{"permissionDecision":"deny"}})";
    struct Case {
        std::string script;
        GuardVerdict verdict;
    };
    // No output, blank output, and JSON without a deny decision let the call through. A deny whose
    // reason is missing or is not a string falls back to "denied". The exit status outranks the
    // output: the deny followed by `exit 1` reports the error, not the denial.
    const Case cases[] = {
        {"cat >/dev/null", {true, ""}},
        {"cat >/dev/null; printf '\\n  \\n'", {true, ""}},
        {"printf '%s' '" + deny + "'", {false, "denied"}},
        {R"(printf '%s' '{"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"not that"}}')",
         {false, "not that"}},
        {R"(printf '%s' '{"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":7}}')",
         {false, "denied"}},
        {R"(printf '%s' '{"hookSpecificOutput":{"permissionDecision":"allow"}}')", {true, ""}},
        {R"(printf '%s' '{"hookSpecificOutput":{"permissionDecision":"ask"}}')", {true, ""}},
        {R"(printf '%s' '{"hookSpecificOutput":5}')", {true, ""}},
        {"printf '[1]'", {true, ""}},
        {"echo no way", {false, "the guard said something unreadable"}},
        {"printf '%s' '" + deny + "'; exit 1", {false, "the guard exited with an error"}},
        {"kill -KILL $$", {false, "the guard exited with an error"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(shell_guard(c.script)), c.verdict) << c.script;
}

TEST_F(TurnGuardTest, NoGuardNoTools) {
    EXPECT_EQ(ask(std::nullopt), (GuardVerdict{false, "this run has no guard, so it has no tools"}));
}

TEST_F(TurnGuardTest, AGuardThatCannotStartRefuses) {
    // The missing interpreter makes the start itself fail, so the system's error text ends up in
    // the reason and the call is refused.
    EXPECT_EQ(ask(guard::GuardCommand{tmp.path() / "no-python", script}),
              (GuardVerdict{false, "the guard could not start (No such file or directory)"}));
}

TEST_F(TurnGuardTest, AGuardThatHangsIsEndedWithItsGroupAndRefuses) {
    const fs::path pid_file = tmp.path() / "sleeper.pid";
    const auto started = std::chrono::steady_clock::now();
    // The script stores the pid of its background sleep and then waits, so it neither answers nor
    // exits. Killing the shell alone would leave that sleep running.
    EXPECT_EQ(ask(shell_guard("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), 300ms),
              (GuardVerdict{false, "the guard did not answer within 300 ms"}));
    // Far below the 30 s of the sleep, so waiting for the child to finish by itself would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(testing::ends_within(std::stol(testing::read(pid_file)), 1s));
}

TEST_F(TurnGuardTest, TheScriptReadsTheHookEventInTheCheckout) {
    const fs::path event = tmp.path() / "event.json";
    const fs::path cwd = tmp.path() / "cwd";
    ask(shell_guard("cat > '" + event.string() + "'; pwd > '" + cwd.string() + "'"));
    // The event is compact JSON with its keys in sorted order, and the checkout path stands in it
    // as it was passed in.
    EXPECT_EQ(testing::read(event),
              R"({"cwd":")" + repo.string() + R"(","tool_input":{"command":"ls"},"tool_name":"Bash"})");
    // The shell prints the resolved directory, so the expected path is made canonical in case the
    // temporary directory lies behind a symbolic link.
    EXPECT_EQ(testing::read(cwd), fs::canonical(repo).string() + "\n");
}

TEST_F(TurnGuardTest, TheRunsDenyScriptJudgesTheCall) {
    const std::optional<fs::path> python = child::which("python3");
    ASSERT_TRUE(python);
    const fs::path deny = tmp.path() / "tolvo-deny.py";
    // The script is generated with `main` as the default branch, which is why the push below is
    // refused and the reason names that branch.
    testing::write(deny, guard::deny_script("main", {}, guard::Homes{{(tmp.path() / "home").string()}, ""}));
    const guard::GuardCommand guard{*python, deny};
    const GuardVerdict push = consult_guard(guard, repo, "Bash", json::parse(R"({"command":"git push origin main"})"));
    EXPECT_FALSE(push.allowed);
    EXPECT_NE(push.reason.find("pushing to `main`, the default branch"), std::string::npos) << push.reason;
    EXPECT_EQ(consult_guard(guard, repo, "Bash", json::parse(R"({"command":"ls -la"})")), (GuardVerdict{true, ""}));
}

}  // namespace
}  // namespace tolvo::ollama_turn
