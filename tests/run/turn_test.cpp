#include "run/turn.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <stop_token>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/child.hpp"
#include "base/signals.hpp"
#include "clock.hpp"
#include "json.hpp"
#include "ollama/turn.hpp"
#include "prompt.hpp"
#include "run_fixture.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_ollama.hpp"
#include "support/processes.hpp"
#include "support/run_tolvo.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

using run::TurnEnd;
using namespace std::chrono_literals;
using testing::result_event;

/// A turn against the stand-in claude, whose calls the test scripts.
class TurnTest : public ::testing::Test {
protected:
    // Declared first because the two paths below are built from its temporary directory, and
    // members are initialized in the order they are declared.
    testing::RunFixture f{options()};
    fs::path scenario = f.tmp.path() / "scenario.json";
    fs::path calls_log = f.tmp.path() / "scenario.json.calls";

    // Static because it is called to build the first member, before the rest of the fixture
    // exists.
    static RunOptions options() {
        RunOptions o;
        o.claude_bin = (testing::fakes_dir() / "claude").string();
        o.budget_usd = 5.0;
        o.turn_timeout_secs = 60;
        return o;
    }

    // A base wait of 1 ms keeps the tests that go through all retries short; it is also why the
    // log shows waits of 0.0s.
    void SetUp() override {
        ::setenv("TOLVO_FAKE_CLAUDE", scenario.c_str(), 1);
        ::setenv("TOLVO_RETRY_BASE_MS", "1", 1);
    }

    /// `calls` is the JSON text of the scenario's call list.
    void script(const std::string& calls) { testing::write(scenario, R"({"calls":)" + calls + "}"); }

    std::vector<json::Value> calls() const { return testing::fake_claude_calls(calls_log); }

    std::size_t count_in_log(const std::string& needle) const {
        const std::string log = f.log();
        std::size_t n = 0;
        for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }
};

TEST_F(TurnTest, HandsClaudeItsArgumentsPromptDirectoryAndAScrubbedEnvironment) {
    // Keys and tokens that must not reach the child, and a git variable that would point its git
    // commands at another index.
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "TOLVO_GIT_TOKEN", "GH_TOKEN",
                             "OLLAMA_API_KEY", "GIT_INDEX_FILE"}) {
        ::setenv(name, "secret", 1);
    }
    ::setenv("CLAUDE_CODE_OAUTH_TOKEN", "the person's login", 1);
    const std::string assistant =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"make"}}]}})";
    script(R"([{"events":[)" + assistant + "," + result_event("All done.", 0.42) + "]}]");
    // With a budget of 5.0 this leaves 3.5, which has to reach claude as "3.50".
    f.s().cost_usd = 1.5;

    run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "fix the bug\nplease");

    EXPECT_EQ(out.end, TurnEnd::Completed);
    EXPECT_EQ(out.final_text, "All done.");
    EXPECT_EQ(out.cost_usd, 0.42);
    EXPECT_EQ(out.tool_calls, 1u);
    const auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    std::vector<std::string> argv;
    for (const auto& a : c[0].find("argv")->as_array()) argv.push_back(a.as_string());
    const std::string settings = (f.s().work_dir / ".claude" / "settings.local.json").string();
    // The prompt is not among these arguments; it reaches the child another way and is checked by
    // itself below.
    EXPECT_EQ(argv, run::claude_args(settings, prompt::system_preamble(true), "sonnet", "3.50"));
    EXPECT_EQ(c[0].find("bad_args"), nullptr);
    EXPECT_EQ(c[0].find("prompt")->as_string(), "fix the bug\nplease");
    // The child reports its directory with links resolved, so the expected path is resolved as
    // well.
    EXPECT_EQ(fs::path(c[0].find("cwd")->as_string()), fs::canonical(f.s().work_dir));
    const json::Value& env = *c[0].find("env");
    ASSERT_TRUE(env.is_object());
    // The person's own login is the one entry allowed here. A second one would mean that a secret
    // set above was passed on.
    ASSERT_EQ(env.as_object().size(), 1u) << json::dump(env);
    EXPECT_EQ(env.find("CLAUDE_CODE_OAUTH_TOKEN")->as_string(), "the person's login");
    // The child is named in run.json while it runs.
    ASSERT_TRUE(f.s().record.claude_pid);
    EXPECT_EQ(RunRecord::load(f.run_dir).claude_pid, f.s().record.claude_pid);
    EXPECT_EQ(testing::read(f.run_dir / "transcript.jsonl"), assistant + "\n" + result_event("All done.", 0.42) + "\n");
    EXPECT_NE(f.log().find("]   Bash make\n"), std::string::npos) << f.log();
}

TEST(BudgetLeftTest, TwoDecimalsNeverBelowACent) {
    // The program refuses "--max-budget-usd 0.00"; under half a cent left no turn starts.
    struct Case {
        double budget, spent;
        const char* left;
        bool spent_out;
    };
    // 5.0 - 4.994 leaves 0.006, which rounds to a cent and may still be spent. 5.0 - 4.996 leaves
    // 0.004, which would print as 0.00: the text is held at 0.01 and the budget counts as spent.
    // Overspending gives the same pair, and so does a cost that is not a number, so a broken
    // figure stops the spending instead of lifting the limit.
    const Case cases[] = {
        {5.0, 0.0, "5.00", false},   {5.0, 3.5, "1.50", false},  {5.0, 4.99, "0.01", false},
        {5.0, 4.994, "0.01", false}, {5.0, 4.996, "0.01", true}, {5.0, 5.0, "0.01", true},
        {5.0, 7.0, "0.01", true},    {0.01, 0.0, "0.01", false}, {5.0, std::nan(""), "0.01", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run::budget_left(c.budget, c.spent), c.left) << c.budget << " - " << c.spent;
        EXPECT_EQ(run::budget_spent(c.budget, c.spent), c.spent_out) << c.budget << " - " << c.spent;
    }
}

TEST_F(TurnTest, AnUnclassifiedFailureIsNotRetried) {
    script(R"([{"stderr":"line one\nsegmentation fault\n","exit":1}])");
    run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "p");
    EXPECT_EQ(out.end, TurnEnd::Failed);
    // Neither line of the standard error matches a known failure, so no kind is set. Without a
    // kind there is no reason to think that waiting helps, and one call is made.
    EXPECT_EQ(out.kind, std::nullopt);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(calls().size(), 1u);
    // Several lines of standard error are joined with a bar, which keeps the log entry on one
    // line.
    EXPECT_NE(f.log().find("] claude stderr: line one | segmentation fault\n"), std::string::npos) << f.log();
}

TEST_F(TurnTest, ARateLimitIsRetriedFourTimesAndTheCostsAdd) {
    script(R"([{"events":[)" + result_event("", 0.125, true) + R"(],"stderr":"API Error: 429\n","exit":1}])");
    run::TurnOutcome out = run::model_turn(f.s(), "haiku", "p");
    EXPECT_EQ(calls().size(), 5u);
    EXPECT_EQ(out.end, TurnEnd::RateLimited);
    EXPECT_EQ(out.kind, run::FailureKind::RateLimited);
    EXPECT_EQ(out.error, "rate limited");
    // The first try and four retries at 0.125 each. A failed try is paid for too, so its cost must
    // not be lost when the next one begins. The sum is exact in binary, which allows the plain
    // comparison.
    EXPECT_EQ(out.cost_usd, 0.625);
    EXPECT_EQ(count_in_log(" (not a climb)\n"), 4u);
    EXPECT_NE(f.log().find("] rate limited — retry 1/4 on haiku in 0.0s (not a climb)\n"), std::string::npos)
        << f.log();
    EXPECT_NE(f.log().find("] rate limited — retry 4/4 on haiku in 0.0s (not a climb)\n"), std::string::npos)
        << f.log();
}

TEST_F(TurnTest, ARetryThatSucceedsEndsTheTurn) {
    // The first entry answers the first try and the second entry the retry, so the two calls run
    // through the list in order.
    script(R"([{"stderr":"connect ECONNREFUSED: connection refused\n","exit":1},{"events":[)" +
           result_event("fine", 0.5) + "]}]");
    run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "p");
    EXPECT_EQ(out.end, TurnEnd::Completed);
    EXPECT_EQ(out.final_text, "fine");
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_NE(f.log().find("] network error — retry 1/4 on sonnet in "), std::string::npos) << f.log();
}

// Builds a rejection that lasts until the given Unix time in seconds.
std::string rejected_event(long long resets_at) {
    return R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":)" +
           std::to_string(resets_at) + "}}";
}

// The fraction of a second is cut off, so a time computed from this may lie up to a second nearer
// than the number added suggests.
long long unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
}

TEST_F(TurnTest, AWindowTooFarAheadEndsTheRetries) {
    const long long reset = unix_now() + 300;
    // The standard error says nothing useful, so the rejected event alone has to mark this as a
    // rate limit.
    script(R"([{"events":[)" + rejected_event(reset) + R"(],"stderr":"nothing telling\n","exit":1}])");
    run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "p");
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(out.end, TurnEnd::RateLimited);
    EXPECT_EQ(out.error, "rate limited — the window resets at " +
                             clock::rfc3339(clock::Timestamp(std::chrono::seconds(reset))) + ", too far to wait");
    // The reset time stays in the outcome, so the caller can decide what to do until then.
    EXPECT_EQ(out.rate_limited_until, reset);
}

TEST_F(TurnTest, AWindowCloseAheadIsWaitedForExactly) {
    const long long reset = unix_now() + 2;
    script(R"([{"events":[)" + rejected_event(reset) + R"(],"exit":1},{"events":[)" + result_event("ok", 0) + "]}]");
    const auto start = std::chrono::steady_clock::now();
    run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "p");
    // Now + 2 with the fraction cut off lies between 1 and 2 s ahead, hence a lower bound of one
    // second. The retry base of 1 ms would give a far shorter wait, so this shows that the reset
    // time is used in its place.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(out.end, TurnEnd::Completed);
    EXPECT_EQ(calls().size(), 2u);
    // The reset lies 2 s ahead (less once the stand-in has started, nothing once a loaded machine
    // has taken longer than that): a wait of whole seconds, without jitter.
    bool logged = false;
    for (const char* wait : {"0.0s", "1.0s", "2.0s", "3.0s"}) {
        logged = logged || f.log().find(std::string("] rate limited — retry 1/4 on sonnet in ") + wait +
                                        " (not a climb)\n") != std::string::npos;
    }
    EXPECT_TRUE(logged) << f.log();
}

TEST_F(TurnTest, AnErrorResultWithExitZeroIsOk) {
    // The text would read as an overloaded service, but the exit code of zero decides: the turn
    // counts as completed and is not tried again. The caller learns of the error through is_error.
    script(R"([{"events":[)" + result_event("API Error: 529 overloaded", 0.1, true) + "]}]");
    run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "p");
    EXPECT_EQ(out.end, TurnEnd::Completed);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(TurnTest, WhatNoRetryOrModelCuresEndsTheTurnAtOnce) {
    // As the real program reports each: its standard error, or its error result and the
    // assistant event before it.
    const auto failed = [](const std::string& text, const std::string& status, const std::string& assistant_error) {
        return R"({"type":"assistant","error":")" + assistant_error +
               R"(","message":{"content":[{"type":"text","text":")" + text +
               R"("}]}},{"type":"result","is_error":true,"result":")" + text + R"(","api_error_status":)" + status +
               R"(,"total_cost_usd":0})";
    };
    struct Case {
        std::string label, call;
        TurnEnd end;
        // Misconfigured ends carry no kind, since a person has to act on them. The others name
        // what went wrong with the model or the connection.
        std::optional<run::FailureKind> kind;
        std::string error;
    };
    const Case cases[] = {
        {"root",
         R"({"stderr":"--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\n",)"
         R"("exit":1})",
         TurnEnd::Misconfigured, std::nullopt,
         "claude refuses to run a turn as root (--dangerously-skip-permissions cannot be used with root/sudo "
         "privileges) — run tolvo as a user other than root, or set IS_SANDBOX=1 when this machine is a sandbox "
         "of its own"},
        {"not logged in",
         R"({"events":[)" + failed("Not logged in · Please run /login", "null", "authentication_failed") +
             R"(],"exit":1})",
         TurnEnd::Misconfigured, std::nullopt,
         "claude is not logged in (Not logged in · Please run /login) — log in with `claude` (run it once and use "
         "/login), or give it a key through its own settings (apiKeyHelper in ~/.claude/settings.json); tolvo does "
         "not pass ANTHROPIC_API_KEY on"},
        {"key refused",
         R"({"events":[)" + failed("Invalid API key · Fix external API key", "401", "authentication_failed") +
             R"(],"exit":1})",
         TurnEnd::Misconfigured, std::nullopt,
         "the API refused claude's credentials (HTTP 401: Invalid API key · Fix external API key) — log in with "
         "`claude`"},
        // Its text names an API error, which alone would read as a network failure worth retrying.
        {"key forbidden",
         R"({"events":[)" +
             failed("API Error: 403 Your API key does not have permission", "403", "authentication_failed") +
             R"(],"exit":1})",
         TurnEnd::Misconfigured, std::nullopt, "the API refused claude's credentials (HTTP 403: API Error: 403"},
        {"unknown model",
         R"({"events":[)" +
             failed("There's an issue with the selected model (claude-nope).", "404", "model_not_found") +
             R"(],"exit":1})",
         TurnEnd::CannotServe, run::FailureKind::NotFound, "model not found"},
        {"server error",
         R"({"events":[)" + failed("API Error: 500 Internal server error", "500", "server_error") + R"(],"exit":1})",
         TurnEnd::Transport, run::FailureKind::Transport, "network error"},
    };
    for (const Case& c : cases) {
        // The call log would otherwise still hold the calls of the case before, and the count
        // below would be too high.
        fs::remove(calls_log);
        script("[" + c.call + "]");
        const run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "p");
        EXPECT_EQ(out.end, c.end) << c.label;
        EXPECT_EQ(out.kind, c.kind) << c.label;
        // The expected text has to match from the start but may be shorter than the whole error,
        // which lets the forbidden-key row stop in the middle of a sentence.
        EXPECT_EQ(out.error.rfind(c.error, 0), 0u) << c.label << ": " << out.error;
        // Only what waiting can cure is tried again.
        EXPECT_EQ(calls().size(), c.end == TurnEnd::Transport ? 5u : 1u) << c.label;
    }
}

TEST_F(TurnTest, ASandboxedTurnWhoseSandboxIsOffIsStoppedBeforeItWorks) {
    const fs::path ran = f.tmp.path() / "ran-unconfined";
    // The text goes through JSON and then into a shell command in single quotes. The doubled
    // backslash leaves an escape for JSON to turn into a newline, so the warning is printed on two
    // lines; a single quote in it would break the command.
    const std::string warning =
        "\u26a0 Sandbox disabled: sandbox is enabled but dependencies are missing: bubblewrap (bwrap) not installed, "
        "socat not installed \u00b7 install missing tools\\n  Commands will run WITHOUT sandboxing.";
    // The program warns as it starts, then works: a turn that asked for the sandbox goes no further.
    script(R"([{"leave":"printf '%s\\n' ')" + warning + R"(' >&2; sleep 30; touch )" + ran.string() +
           R"(","events":[)" + result_event("done", 0.1) + "]}]");
    f.s().options.sandbox = true;
    const auto start = std::chrono::steady_clock::now();
    run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "p");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(out.end, TurnEnd::Misconfigured);
    // The list of missing tools is taken from the warning, without the hint to install them and
    // without its second line.
    EXPECT_EQ(
        out.error,
        "--sandbox was asked for, but claude could not start its sandbox (bubblewrap (bwrap) not installed, socat "
        "not installed) — on Linux it needs bubblewrap and socat (Debian: apt install bubblewrap socat); the turn "
        "was stopped before it ran a command unconfined");
    EXPECT_EQ(calls().size(), 1u);
    // If just the sleep had been killed and its shell had lived on, the shell would go straight to
    // the touch. The pause gives such a file time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(ran));

    // Without the sandbox asked for, the same words change nothing.
    fs::remove(calls_log);
    script(R"([{"leave":"printf '%s\\n' ')" + warning + R"(' >&2; touch )" + ran.string() + R"(","events":[)" +
           result_event("done", 0.1) + "]}]");
    f.s().options.sandbox = false;
    out = run::model_turn(f.s(), "sonnet", "p");
    EXPECT_EQ(out.end, TurnEnd::Completed);
    EXPECT_TRUE(fs::exists(ran));
}

TEST_F(TurnTest, AHungStreamIsKilledAtTheTimeLimitAndNotRetried) {
    // Long enough for the stand-in to start and log its call on a loaded machine.
    f.s().options.turn_timeout_secs = 6;
    // The 429 on standard error would by itself mean a rate limit and four retries. The time limit
    // has to win over it, or a hung stream could cost five times the limit.
    script(R"([{"events":[{"type":"system","subtype":"init"}],"stderr":"429\n","sleep":60}])");
    const auto start = std::chrono::steady_clock::now();
    run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "p");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(out.end, TurnEnd::TimedOut);
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_NE(f.log().find("] turn killed after 6s — a hung stream must not wedge the run\n"), std::string::npos)
        << f.log();
}

TEST_F(TurnTest, AnInvalidByteDoesNotEndTheStream) {
    script(R"([{"events":[{"raw_hex":"7b22ff227d0a"},)" + result_event("kept going", 0.2) + "]}]");
    run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "p");
    EXPECT_EQ(out.end, TurnEnd::Completed);
    EXPECT_EQ(out.final_text, "kept going");
    // The byte that is not valid UTF-8 becomes the replacement character U+FFFD in the copy. That
    // line is not valid JSON, so nothing is read from it, and the result after it still arrives.
    EXPECT_EQ(testing::read(f.run_dir / "transcript.jsonl"),
              "{\"\xef\xbf\xbd\"}\n" + result_event("kept going", 0.2) + "\n");
}

TEST_F(TurnTest, WhatTheTurnLeftRunningEndsWithIt) {
    // One leftover let go of the output, the other still holds it.
    const fs::path pids = f.tmp.path() / "left.pids";
    script(R"([{"leave":"sleep 600 >/dev/null 2>&1 & echo $! > )" + pids.string() + R"(; sleep 600 & echo $! >> )" +
           pids.string() + R"(","events":[)" + result_event("done", 0.1) + "]}]");
    // The second leftover keeps the output open for ten minutes. A turn that just waited for the
    // end of the output would hang here, so the leftovers have to be ended for it to return.
    const run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "p");
    EXPECT_EQ(out.end, TurnEnd::Completed);
    std::vector<long long> left;
    std::istringstream in(testing::read(pids));
    for (long long pid = 0; in >> pid;) left.push_back(pid);
    ASSERT_EQ(left.size(), 2u);
    for (long long pid : left) {
        const bool gone = testing::ends_within(pid, std::chrono::seconds(2));
        EXPECT_TRUE(gone) << "a leftover of the turn still runs";
        // A process that outlived the turn is ended here, so a failing test does not leave it
        // running for ten minutes.
        if (!gone) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

/// An Ollama rung's turn against the stand-in Ollama server, under a guard that allows all.
class OllamaAttemptTest : public TurnTest {
protected:
    void SetUp() override {
        TurnTest::SetUp();
        const fs::path guard = f.tmp.path() / "allow.sh";
        // The script reads its input to the end and prints nothing, which lets the tool call pass.
        testing::write(guard, "cat >/dev/null\n");
        f.s().guard = guard::GuardCommand{child::shell().program, guard};
    }

    // The first call starts the server and sets its address. Later calls swap the answers on the
    // same server, so the address stays valid and the list of requests goes on growing.
    void serve(std::vector<json::Value> answers) {
        json::Value routes = json::Value::array();
        routes.push(testing::answers_route("POST", "/api/chat", std::move(answers)));
        if (server) {
            server->set_routes(routes);
            return;
        }
        server = std::make_unique<testing::FakeOllama>(f.tmp.path(), routes);
        ::setenv("TOLVO_OLLAMA_URL", server->url().c_str(), 1);
    }

    // The variable belongs to the whole process, and the server goes away with the fixture: a
    // later test must not be sent to an address where nobody answers.
    void TearDown() override { ::unsetenv("TOLVO_OLLAMA_URL"); }

    // Null until serve is called; a test that expects no server at all leaves it so.
    std::unique_ptr<testing::FakeOllama> server;
};

TEST_F(OllamaAttemptTest, WithoutAKeyTheHostedServiceCannotServe) {
    const run::TurnOutcome out = run::model_turn(f.s(), "ollama:gemma4:31b", "p");
    EXPECT_EQ(out.end, TurnEnd::CannotServe);
    EXPECT_EQ(out.kind, run::FailureKind::Auth);
    EXPECT_EQ(out.error, "no Ollama Cloud key: set OLLAMA_API_KEY or write it to " + (f.home / "ollama.key").string() +
                             " (create one at https://ollama.com/settings/keys)");
    // The missing key is noticed before the turn writes anything, so there is not even an empty
    // transcript.
    EXPECT_FALSE(fs::exists(f.run_dir / "transcript.jsonl"));
}

TEST_F(OllamaAttemptTest, TheToolLoopWorksInTheCheckoutAndFillsTheOutcome) {
    // The first reply asks for a tool and the second ends the loop with plain text. Both count: 40
    // + 60 input tokens make 100 and 4 + 6 output tokens make 10.
    serve({testing::chat_reply("", {{"Write", json::parse(R"({"file_path":"made.txt","content":"x"})")}}, 40, 4),
           testing::chat_reply("Made it.", {}, 60, 6)});
    const run::TurnOutcome out = run::model_turn(f.s(), "ollama:qwen3:8b", "make a file");
    EXPECT_EQ(out.end, TurnEnd::Completed);
    EXPECT_EQ(out.kind, std::nullopt);
    EXPECT_EQ(out.final_text, "Made it.");
    EXPECT_EQ(out.usage.input_tokens, 100u);
    EXPECT_EQ(out.usage.output_tokens, 10u);
    EXPECT_EQ(out.cost_usd, 0.0);
    EXPECT_EQ(out.tool_calls, 1u);
    EXPECT_EQ(out.refused, 0u);
    EXPECT_EQ(testing::read(f.s().work_dir / "made.txt"), "x");
    const json::Value first = json::parse(server->requests().front().find("body")->as_string());
    // The server is given the name without the "ollama:" that chose this path.
    EXPECT_EQ(first.find("model")->as_string(), "qwen3:8b");
    const json::Array& messages = first.find("messages")->as_array();
    // The preamble depends on whether git is installed, so the expected text asks the same
    // question of this machine.
    EXPECT_EQ(messages[0].find("content")->as_string(),
              ollama_turn::system_prompt(prompt::system_preamble(child::which("git").has_value())));
    EXPECT_EQ(messages[1].find("content")->as_string(), "make a file");
    EXPECT_NE(testing::read(f.run_dir / "transcript.jsonl").find(R"("vendor":"ollama")"), std::string::npos);
}

TEST_F(OllamaAttemptTest, AFailedChatEndsTheTurnAsItsErrorMeans) {
    json::Value unreadable = json::Value::array();
    unreadable.push("not json\n");
    struct Case {
        json::Value answer;
        TurnEnd end;
        run::FailureKind kind;
        std::string error;
    };
    // The end and the kind are separate answers. HTTP 400 is of the kind Transport, yet it ends as
    // CannotServe and is not retried, while a server error from claude ends as Transport and is
    // tried five times. The last row is a good HTTP answer whose body cannot be parsed.
    const Case cases[] = {
        {testing::json_answer(401, json::parse(R"({"error":"who"})")), TurnEnd::CannotServe, run::FailureKind::Auth,
         "ollama: not authorized (who) — set OLLAMA_API_KEY"},
        {testing::json_answer(402, json::parse(R"({"error":"pay"})")), TurnEnd::CannotServe,
         run::FailureKind::NotIncluded, "ollama: model not in this plan (pay)"},
        {testing::json_answer(404, json::parse(R"({"error":"gone"})")), TurnEnd::CannotServe,
         run::FailureKind::NotFound, "ollama: not found (gone)"},
        {testing::json_answer(400, json::parse(R"({"error":"bad"})")), TurnEnd::CannotServe,
         run::FailureKind::Transport, "ollama: HTTP 400 (bad)"},
        {testing::stream_answer(unreadable), TurnEnd::CannotServe, run::FailureKind::Protocol,
         "ollama: unexpected answer (bad stream line: "},
    };
    for (const Case& c : cases) {
        serve({c.answer});
        // The server is shared by the cases, so the requests made before this one have to be taken
        // off.
        const std::size_t before = server->requests().size();
        const run::TurnOutcome out = run::model_turn(f.s(), "ollama:qwen3:8b", "p");
        const std::string label = json::dump(c.answer);
        EXPECT_EQ(out.end, c.end) << label;
        EXPECT_EQ(out.kind, c.kind) << label;
        EXPECT_EQ(out.error.rfind(c.error, 0), 0u) << label << " " << out.error;
        EXPECT_EQ(server->requests().size(), before + 1) << label;  // not tried again
    }
}

TEST_F(OllamaAttemptTest, AStoppedRunStopsTheTurn) {
    serve({testing::chat_reply("never")});
    std::stop_source source;
    // Requested before the turn begins, so not a single request may reach the server.
    source.request_stop();
    f.s().options.stop = source.get_token();
    const run::TurnOutcome out = run::model_turn(f.s(), "ollama:qwen3:8b", "p");
    EXPECT_EQ(out.end, TurnEnd::Stopped);
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(OllamaAttemptTest, ATurnThatRanOutOfTimeIsNotRunAgain) {
    // A server that drips a byte at a time: the turn ends at its deadline, once.
    serve({testing::drip_answer(" ", 100, 0.3)});
    f.s().options.turn_timeout_secs = 2;
    const auto started = std::chrono::steady_clock::now();
    const run::TurnOutcome out = run::model_turn(f.s(), "ollama:qwen3:8b", "p");
    // Bytes keep arriving, so a limit on silence alone would not fire; the deadline of 2 s has to
    // cover the turn as a whole. The bound of 5 s leaves some room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(out.end, TurnEnd::TimedOut);
    EXPECT_EQ(out.kind, std::nullopt);
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(TurnTest, AProgramThatCannotStartEndsTheTurnWithTheReason) {
    f.s().options.claude_bin = (f.tmp.path() / "no-such-claude").string();
    const run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "p");
    EXPECT_EQ(out.end, TurnEnd::CouldNotRun);
    // Just the start is compared, because the system's own words for the reason follow the colon.
    EXPECT_EQ(out.error.rfind("spawning " + (f.tmp.path() / "no-such-claude").string() + ": ", 0), 0u) << out.error;
}

TEST_F(TurnTest, TheStandInRunsTheSettingsHook) {
    testing::write(f.s().work_dir / ".claude" / "settings.local.json",
                   R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"cat > )" +
                       (f.tmp.path() / "hook-in.json").string() + R"(; echo denied-by-test"}]}]}})");
    script(R"([{"hook":[{"tool_name":"Bash","tool_input":{"command":"git push origin main"}}],"events":[)" +
           result_event("ok", 0) + "]}]");
    run::TurnOutcome out = run::model_turn(f.s(), "sonnet", "p");
    EXPECT_EQ(out.end, TurnEnd::Completed);
    const auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    const json::Value* hook = c[0].find("hook");
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook->as_array().at(0).find("stdout")->as_string(), "denied-by-test\n");
    const json::Value in = json::parse(testing::read(f.tmp.path() / "hook-in.json"));
    EXPECT_EQ(in.find("tool_input")->find("command")->as_string(), "git push origin main");
}

TEST_F(TurnTest, TheNarrowInputAloneRunsATurnAndItsStopEndsTheRetryWait) {
    // A rate limit, then a wait of ten minutes that the stop request cuts short.
    ::setenv("TOLVO_RETRY_BASE_MS", "600000", 1);
    script(R"([{"stderr":"429 Too Many Requests\n","exit":1}])");
    // Filled by hand, without a run state or a record: these fields are enough for a turn. The
    // child's pid comes out through on_start.
    run::TurnRun turn;
    turn.model = "haiku";
    turn.prompt = "p";
    turn.claude_bin = (testing::fakes_dir() / "claude").string();
    turn.work = f.s().work_dir;
    turn.run_dir = f.run_dir;
    std::stop_source stop;
    turn.stop = stop.get_token();
    std::vector<long long> started;
    turn.on_start = [&](long long pid) { started.push_back(pid); };
    // Declared after the stop source it uses, so it is joined before that source is destroyed.
    std::jthread interrupt([&] {
        while (calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The call is logged while the child still runs. The pause lets the child fail and the
        // retry wait begin, so that the stop lands in the wait and not in the call.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const run::TurnOutcome out = run::model_turn(turn);
    // Far below the wait of 600 s, so the stop must have cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(out.end, TurnEnd::Stopped);
    EXPECT_EQ(calls().size(), 1u);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_FALSE(child::pid_alive(started[0]));
    // The retry was announced in the log but never made, which is why there is one such line and
    // still one call.
    EXPECT_EQ(count_in_log(" (not a climb)\n"), 1u);
}

TEST_F(TurnTest, AStopEventStopsTheChildAndTheTurn) {
    signals::install();
    // What RunOptions::make gives every run: the process's work stop.
    f.s().options.stop = signals::work_stop_token();
    script(R"([{"sleep":60}])");
    // The signal goes to the test process itself, whose default action would be to end. The
    // handler installed above must therefore be in place before this thread runs. The 700 ms give
    // the child time to start, so there is something to stop.
    std::jthread interrupt([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ::kill(::getpid(), SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run::model_turn(f.s(), "sonnet", "p").end, TurnEnd::Stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The record keeps the pid after the turn, which makes it possible to check that the child is
    // really gone.
    const auto pid = f.s().record.claude_pid;
    ASSERT_TRUE(pid);
    EXPECT_FALSE(child::pid_alive(*pid));
}

}  // namespace
}  // namespace tolvo
