// `tolvo run` through its iteration loop, with the stand-in claude: turns, gates, the ladder,
// retries, stops and the records they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clock.hpp"
#include "git_fixture.hpp"
#include "json.hpp"
#include "prompt.hpp"
#include "records/record.hpp"
#include "support/fake_claude.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

/// A result event: the final text, its cost and the prompt tokens it used.
json::Value result(const std::string& text, double cost, std::uint64_t input_tokens = 0) {
    json::Value usage = json::Value::object();
    usage.set("inputTokens", input_tokens);
    // Fixed at 10 for every result, so a run's output total is ten times its turns.
    usage.set("outputTokens", 10);
    usage.set("costUSD", cost);
    json::Value models = json::Value::object();
    models.set("claude-sonnet", std::move(usage));
    json::Value v = json::Value::object();
    v.set("type", "result");
    v.set("is_error", false);
    v.set("result", text);
    // The cost stands both here and in the per-model usage, with the same figure, so the two never
    // disagree.
    v.set("total_cost_usd", cost);
    v.set("modelUsage", std::move(models));
    return v;
}

json::Value events_call(std::vector<json::Value> events) {
    // The list is taken by value so that its events can be moved into the array rather than
    // copied.
    json::Value c = json::Value::object();
    json::Value list = json::Value::array();
    for (auto& e : events) list.push(std::move(e));
    c.set("events", std::move(list));
    return c;
}

/// The same events_call whose process exits with `status` after writing `stderr_text`.
json::Value failing(std::string stderr_text, int status = 1, std::vector<json::Value> events = {}) {
    // With the default empty list the process prints no event at all and leaves only its error
    // text and exit status.
    json::Value c = events_call(std::move(events));
    c.set("stderr", std::move(stderr_text));
    c.set("exit", status);
    return c;
}

class RunIterateE2e : public testing::TolvoWebTest {
protected:
    // Each scripted call serves one start of claude, in order. When a run starts it more often
    // than that, the last call repeats, which is how one entry can feed a five-turn run below.
    void script(const std::vector<json::Value>& calls) {
        json::Value list = json::Value::array();
        for (const auto& c : calls) list.push(c);
        json::Value s = json::Value::object();
        s.set("calls", std::move(list));
        testing::write(scenario, json::dump(s));
    }

    RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
        // Both variables are set after the caller's map arrives, so they win over entries of the
        // same name. The 1 ms base keeps four retries from slowing the tests, and is why the log
        // shows waits of 0.0s.
        env["TOLVO_FAKE_CLAUDE"] = scenario.string();
        env["TOLVO_RETRY_BASE_MS"] = "1";
        args.insert(args.end(), {"--claude-bin", (testing::fakes_dir() / "claude").string()});
        testing::RunOptions o;
        o.env = std::move(env);
        return tolvo(args, o);
    }

    // The log is read anew at each call, so it shows whatever has been recorded by then; take it
    // after the run has ended.
    std::vector<json::Value> calls() const { return testing::fake_claude_calls(calls_log); }

    /// Runs `tolvo args…`, which must end with status 0, and hands back the run's directory.
    fs::path finish(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
        const RunResult r = run(std::move(args), std::move(env));
        // An ASSERT cannot be used in a function that returns a value, so a bad status is reported
        // and the test goes on. Status 0 does not mean passed: runs that end exhausted, cancelled
        // or failed come through here too.
        EXPECT_EQ(r.code, 0) << r.err;
        return only_run();
    }

    /// The lines of log.txt without their time stamps (a line that continues an entry, such
    /// as a failing gate's output beneath its verdict, has none and stays whole).
    std::vector<std::string> log_lines(const fs::path& dir) const {
        std::vector<std::string> out;
        const std::string text = testing::read(dir / "log.txt");
        std::size_t start = 0;
        // Only text closed by a newline counts as a line; an unfinished tail is dropped. The step
        // in the loop header also runs after the continue below, so a skipped line cannot stall
        // the loop.
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = text.substr(start, nl - start);
            // A stamp takes 11 characters: the opening bracket, eight of time, the closing bracket
            // and a space. The size test leaves a short line that merely starts with a bracket as
            // it is.
            if (line.starts_with("[") && line.size() > 11) line = line.substr(11);
            // Said only when the checkout is slow, which a loaded machine makes it.
            if (line == "preparing the work checkout …") continue;
            out.push_back(line);
        }
        return out;
    }

    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        // The whole line must be equal, not just contain the text, and its place in the log is not
        // looked at.
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // tmp belongs to the base class, so it is already built when these initialisers use it.
    fs::path scenario = tmp.path() / "scenario.json";
    fs::path calls_log = tmp.path() / "scenario.json.calls";
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Fails until done.txt is in the checkout, and prints one known line that the tests then follow
// into the log, the gate files and the next prompt.
const std::string kGate = "test -f done.txt || { echo 'error: done.txt is missing'; exit 1; }";

TEST_F(RunIterateE2e, AGateThatPassesAfterTheThirdTurnEndsPassed) {
    json::Value assistant = json::parse(
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"Looking."},{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})");
    json::Value third = events_call({result("Done: wrote it.", 0.25)});
    json::Value files = json::Value::object();
    // The path is relative to the checkout, so this file is what turns the gate green, and only on
    // the third turn.
    files.set("done.txt", "yes\n");
    third.set("write", std::move(files));
    json::Value second = events_call({result("Not yet.", 0.5)});
    second.find("events")->as_array().insert(second.find("events")->as_array().begin(), json::Value(""));
    // A line of output that is not JSON must neither break the turn nor get lost: the transcript
    // check below finds it word for word.
    second.find("events")->as_array().push_back(json::Value("plain words, not an event"));
    script({events_call({assistant, result("Trying.", 0.5)}), second, third});

    // Five credentials are put in tolvo's own environment so that the check of each call's env
    // below can show that none was handed on to claude.
    const fs::path dir = finish({"run", "web", "make the gate pass", "--gate", kGate}, {{"ANTHROPIC_API_KEY", "k"},
                                                                                        {"ANTHROPIC_AUTH_TOKEN", "t"},
                                                                                        {"TOLVO_GIT_TOKEN", "g"},
                                                                                        {"GH_TOKEN", "h"},
                                                                                        {"OLLAMA_API_KEY", "o"}});
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Passed);
    EXPECT_EQ(rec.iteration, 3u);
    // Three turns but one commit, because only the third turn changed a file.
    EXPECT_EQ(rec.detail, "1 commits, 3 iterations");
    // 0.50 + 0.50 + 0.25 over the three turns.
    EXPECT_DOUBLE_EQ(rec.cost_usd, 1.25);
    EXPECT_EQ(rec.start_model, "sonnet");
    EXPECT_EQ(rec.final_text, "Done: wrote it.");
    ASSERT_EQ(rec.turns.size(), 3u);
    EXPECT_EQ(rec.turns[0].gate, "fail");
    EXPECT_EQ(rec.turns[2].gate, "pass");
    EXPECT_EQ(rec.turns[2].commits, 1u);
    EXPECT_EQ(rec.turns[0].tool_calls, 1u);
    EXPECT_EQ(rec.turns[0].vendor, "claude");
    EXPECT_EQ(rec.usage.output_tokens, 30u);

    const auto c = calls();
    ASSERT_EQ(c.size(), 3u);
    const std::string settings = (dir / "web" / ".claude" / "settings.local.json").string();
    // Each turn is given what is left of the 5.00 total: after the first 0.50 it is 4.50, after
    // the second 4.00. The last turn's 0.25 comes too late to show here.
    const char* budgets[] = {"5.00", "4.50", "4.00"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c[i].find("bad_args"), nullptr) << json::dump(c[i]);
        const auto& argv = c[i].find("argv")->as_array();
        // The indexes below hold only for this exact argument list, so an option added or moved in
        // the claude command means updating them. It is an ASSERT because a shorter list would be
        // read past its end.
        ASSERT_EQ(argv.size(), 21u);
        EXPECT_EQ(argv[7].as_string(), settings);
        EXPECT_EQ(argv[11].as_string(), prompt::system_preamble(true));
        EXPECT_EQ(argv[13].as_string(), "sonnet");
        EXPECT_EQ(argv[15].as_string(), budgets[i]);
        EXPECT_TRUE(c[i].find("env")->as_object().empty()) << json::dump(*c[i].find("env"));
        // The process reports its directory with symbolic links resolved, so the expected path is
        // resolved as well.
        EXPECT_EQ(fs::path(c[i].find("cwd")->as_string()), fs::canonical(dir / "web"));
    }
    EXPECT_EQ(c[0].find("prompt")->as_string(), "make the gate pass");
    // From the second turn on, the prompt is the gate's output and no longer the task. The newline
    // that echo adds is trimmed here, although the gate-N.txt files keep it.
    const std::string failing_prompt = "The gate command `" + kGate +
                                       "` is failing. Fix it. Output:\n\nerror: done.txt is missing";
    EXPECT_EQ(c[1].find("prompt")->as_string(), failing_prompt);
    EXPECT_EQ(c[2].find("prompt")->as_string(), failing_prompt);

    // One transcript serves all turns, in order, with each event line as claude printed it.
    EXPECT_EQ(testing::read(dir / "transcript.jsonl"),
              json::dump(assistant) + "\n" + json::dump(result("Trying.", 0.5)) + "\n" +
                  json::dump(result("Not yet.", 0.5)) + "\nplain words, not an event\n" +
                  json::dump(result("Done: wrote it.", 0.25)) + "\n");

    const auto lines = log_lines(dir);
    // Order matters here. Every turn logs its heading, the model's text, the gate's start and its
    // verdict, and a failing gate adds its output indented. The Bash tool call of the first turn
    // gets no line of its own.
    const std::vector<std::string> expected = {
        "route: repo has not opted in to Ollama — Claude only",
        "cloning web",
        "model sonnet (ladder haiku → sonnet → opus, patience 2)",
        "iteration 1 · sonnet",
        "· Looking.",
        "tolvo: Trying.",
        "gate: running …",
        "gate: FAIL",
        "    error: done.txt is missing",
        "iteration 2 · sonnet",
        "tolvo: Not yet.",
        "gate: running …",
        "gate: FAIL",
        "    error: done.txt is missing",
        "iteration 3 · sonnet",
        "tolvo: Done: wrote it.",
        "gate: running …",
        "gate: pass",
    };
    // The push of the branch, when it is built, logs after these.
    ASSERT_GE(lines.size(), expected.size()) << joined(lines);
    // Only the first lines are compared, and the size check above keeps begin() plus the count
    // inside the vector. Joining them makes a mismatch print as readable text.
    EXPECT_EQ(joined({lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())}), joined(expected));

    // Each failing gate's output is kept by the number of turns before it.
    EXPECT_EQ(testing::read(dir / "gate-1.txt"), "error: done.txt is missing\n");
    EXPECT_EQ(testing::read(dir / "gate-2.txt"), "error: done.txt is missing\n");
    // A gate that passes leaves no output file.
    EXPECT_FALSE(fs::exists(dir / "gate-3.txt"));

    const fs::path work = dir / "web";
    // The model never committed, so tolvo commits what the turn left behind and names the run in
    // the body and in a trailer. The last newline is git log's own, after the one that ends the
    // body.
    EXPECT_EQ(testing::git(work, {"log", "-1", "--format=%s%n%b"}),
              "tolvo: iteration 3 (swept)\nRun " + rec.id + ".\n\nTolvo-Run: " + rec.id + "\n\n");
    // The settings file handed to claude has its path inside the checkout, yet it must not show up
    // as a change.
    EXPECT_EQ(testing::git(work, {"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(home / "locks" / "web.lock"));
}

TEST_F(RunIterateE2e, TheModelsToolCallsMeetTheRunsGuard) {
    json::Value c = events_call({result("Done.", 0.1)});
    c.set("hook", json::parse(R"([{"tool_name":"Bash","tool_input":{"command":"git push origin main"}},)"
                              R"({"tool_name":"Bash","tool_input":{"command":"make test"}}])"));
    script({c});
    const RunResult r = run({"run", "web", "fix it", "--gate", "true"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto all = calls();
    ASSERT_EQ(all.size(), 1u);
    const json::Value* hook = all[0].find("hook");
    ASSERT_NE(hook, nullptr) << json::dump(all[0]);
    ASSERT_EQ(hook->as_array().size(), 2u) << json::dump(*hook);
    const std::string denied = hook->as_array()[0].find("stdout")->as_string();
    // The search is on raw text, so it depends on the space after the colon in the hook's answer.
    EXPECT_NE(denied.find(R"("permissionDecision": "deny")"), std::string::npos) << json::dump(*hook);
    EXPECT_NE(denied.find("the default branch"), std::string::npos) << denied;
    EXPECT_EQ(hook->as_array()[1].find("stdout")->as_string(), "") << json::dump(*hook);
    // A denied tool call does not fail the run.
    EXPECT_EQ(RunRecord::load(only_run()).status, RunStatus::Passed);
}

TEST_F(RunIterateE2e, NoProgressClimbsTheLadderAndThenStops) {
    script({events_call({result("Trying.", 0.01)})});
    // The gate prints the same error each time, so no turn counts as progress.
    const fs::path dir = finish({"run", "web", "fix it", "--gate", "echo 'error: still broken'; exit 1"});
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Exhausted);
    // With a patience of 2, turn 1 sets the mark and turns 2 and 3 bring nothing new, so the run
    // climbs to opus; turns 4 and 5 bring nothing either, and opus is the top rung.
    EXPECT_EQ(rec.iteration, 5u);
    EXPECT_EQ(rec.model, "opus");
    EXPECT_EQ(rec.start_model, "sonnet");
    EXPECT_EQ(rec.escalations, 1u);
    const auto lines = log_lines(dir);
    EXPECT_TRUE(has(lines, "no progress on sonnet — escalating to opus")) << joined(lines);
    EXPECT_TRUE(has(lines, "iteration 4 · opus")) << joined(lines);
    // The summary turn, when one is asked, comes after this line.
    EXPECT_TRUE(
        has(lines,
            "no progress, and the ladder is out of rungs — stopping rather than spending the iteration cap on a loop"))
        << joined(lines);
    // At least five, not exactly five, since a summary turn may add a call. Index 4 is the fifth
    // turn, the second on opus.
    ASSERT_GE(calls().size(), 5u);
    EXPECT_EQ(calls()[4].find("argv")->as_array()[13].as_string(), "opus");
}

TEST_F(RunIterateE2e, APinnedModelNeverClimbs) {
    script({events_call({result("Trying.", 0.01)})});
    const fs::path dir = finish(
        {"run", "web", "fix it", "--gate", "echo 'error: still broken'; exit 1", "--model", "haiku"});
    const auto lines = log_lines(dir);
    EXPECT_TRUE(has(lines, "model haiku (pinned — the ladder is off)")) << joined(lines);
    EXPECT_TRUE(
        has(lines,
            "no progress, and the ladder is out of rungs — stopping rather than spending the iteration cap on a loop"))
        << joined(lines);
    EXPECT_FALSE(has(lines, "no progress on haiku — escalating to sonnet")) << joined(lines);
    // One turn to set the mark and two without progress, as on any rung, but a pinned model has
    // nowhere to climb and the run stops there.
    EXPECT_EQ(RunRecord::load(dir).iteration, 3u);
    EXPECT_EQ(RunRecord::load(dir).status, RunStatus::Exhausted);
}

TEST_F(RunIterateE2e, AReportedBlockStopsTheRun) {
    // The leading word BLOCKED: in the final text is what tolvo takes as the model's report, and
    // it ends the run although turns and budget are left.
    script({events_call({result("BLOCKED: the database server is down", 0.1)})});
    const fs::path dir = finish({"run", "web", "fix it", "--gate", "false"});
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Exhausted);
    EXPECT_EQ(rec.verdict, "blocked");
    EXPECT_EQ(rec.iteration, 1u);
    EXPECT_EQ(rec.final_text, "BLOCKED: the database server is down");
    // back() also shows that nothing is logged after the stop.
    EXPECT_EQ(log_lines(dir).back(), "the model reported blocked — stopping");
}

TEST_F(RunIterateE2e, AGateFailingOnTheEnvironmentStopsInsteadOfClimbing) {
    script({events_call({result("Tried.", 0.1)})});
    // The exit status is that of any failing gate; what sets this one apart is the text it prints.
    const std::string gate = "echo 'fatal: could not resolve host: example.org'; exit 1";
    const fs::path dir = finish({"run", "web", "fix it", "--gate", gate});
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Exhausted);
    EXPECT_EQ(rec.verdict, "blocked");
    // The first turn is still spent, because the gate runs after it.
    EXPECT_EQ(rec.iteration, 1u);
    // The model's own "Tried." is replaced by a report from tolvo in the same BLOCKED: form,
    // naming the line that matched and then the full output.
    EXPECT_EQ(
        rec.final_text,
        "BLOCKED: the gate `" + gate +
            "` fails on what looks like the environment, not the code — no further "
            "turns were spent climbing the ladder for this. Matched: fatal: could not resolve host: example.org\n\n"
            "Full gate output:\n\nfatal: could not resolve host: example.org");
    EXPECT_TRUE(has(log_lines(dir),
                    "gate fails on the environment — fatal: could not resolve host: example.org — "
                    "stopping rather than escalating"))
        << joined(log_lines(dir));
}

TEST_F(RunIterateE2e, AFixRunStartsFromItsFailingGate) {
    script({events_call({result("Fixed.", 0.1)})});
    // No task is given: in this mode the gate runs before the first turn and its output becomes
    // the first prompt, worded just as a later turn of an ordinary run would get it.
    const RunResult r = run({"run", "web", "--mode", "fix", "--gate", kGate});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto c = calls();
    // Nothing ever writes done.txt, so the run goes on past the first call; only that first call
    // matters here.
    ASSERT_GE(c.size(), 1u);
    EXPECT_EQ(c[0].find("prompt")->as_string(),
              "The gate command `" + kGate + "` is failing. Fix it. Output:\n\nerror: done.txt is missing");
    EXPECT_TRUE(has(log_lines(only_run()), "gate fails; starting from its output"));
}

TEST_F(RunIterateE2e, ACancelFileEndsTheRunAfterTheTurn) {
    json::Value c = events_call({result("Working.", 0.1)});
    json::Value files = json::Value::object();
    // Relative to the checkout this lands one level up, in the run directory. It appears while the
    // turn is still going, so the run can notice it only afterwards.
    files.set("../cancel", "");
    c.set("write", std::move(files));
    script({c});
    const fs::path dir = finish({"run", "web", "fix it", "--gate", "false"});
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Cancelled);
    EXPECT_EQ(rec.iteration, 1u);
    ASSERT_EQ(rec.turns.size(), 1u);  // the turn in progress finished with its gate
    const auto lines = log_lines(dir);
    // The second line from the end: the gate's verdict comes before the cancellation.
    EXPECT_EQ(lines[lines.size() - 2], "gate: FAIL");
    EXPECT_EQ(lines.back(), "cancelled");
}

TEST_F(RunIterateE2e, TheBudgetAndContextPressureAreWatched) {
    // 170000 of 200000 tokens is 85%, above the 80% mark at 160000, and the cost of 0.60 is over
    // the 0.50 budget, so one turn sets off both checks.
    script({events_call({result("Big turn.", 0.6, 170000)})});
    const fs::path dir = finish({"run", "web", "fix it", "--gate", "false", "--budget", "0.5"});
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Exhausted);
    EXPECT_EQ(rec.iteration, 1u);
    EXPECT_EQ(rec.context_pressure_turns, 1u);
    ASSERT_EQ(rec.turns.size(), 1u);
    EXPECT_TRUE(rec.turns[0].context_pressure);
    const auto lines = log_lines(dir);
    EXPECT_TRUE(has(lines, "turn 1 used 170000 prompt tokens — within 80% of the 200000 context window"))
        << joined(lines);
    EXPECT_EQ(lines.back(), "budget exhausted at $0.60");
    // The first call is offered the whole budget. The overspend is known only once the turn has
    // reported its cost, so the run ends after the turn and not during it.
    EXPECT_EQ(calls().at(0).find("argv")->as_array()[15].as_string(), "0.50");
}

TEST_F(RunIterateE2e, ARateLimitIsRetriedWithoutClimbing) {
    // The first start of claude fails with the rate limit and the second succeeds.
    script({failing("API Error: 429 Too Many Requests\n"), events_call({result("Done.", 0.1)})});
    const fs::path dir = finish({"run", "web", "fix it", "--gate", "true"});
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Passed);
    // Two calls but one iteration: a retry repeats the same turn on the same model.
    EXPECT_EQ(rec.iteration, 1u);
    const auto lines = log_lines(dir);
    EXPECT_TRUE(has(lines, "claude stderr: API Error: 429 Too Many Requests")) << joined(lines);
    EXPECT_TRUE(has(lines, "rate limited — retry 1/4 on sonnet in 0.0s (not a climb)")) << joined(lines);
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(RunIterateE2e, ARateLimitWindowTooFarAheadEndsTheRunFailed) {
    // One hour ahead, taken from the project's clock at run time, so the reset still lies in the
    // future when tolvo reads it.
    const long long reset = std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count() +
                            3600;
    json::Value rejected = json::parse(
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":)" + std::to_string(reset) +
        "}}");
    // The limit is reported as an event on the output, not as error text; the process still exits
    // with 1.
    script({failing("", 1, {rejected})});
    const fs::path dir = finish({"run", "web", "fix it", "--gate", "true"});
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Failed);
    // A turn refused by the limit leaves no entry in the record.
    EXPECT_TRUE(rec.turns.empty());
    EXPECT_EQ(
        log_lines(dir).back(),
        "rate limited — the window resets at " + clock::rfc3339(clock::Timestamp(std::chrono::seconds(reset))) +
            ", too far to wait — the turn never really happened, so it does not climb the ladder; stopping the run");
    // One call only: a wait this long is not worth a retry.
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(RunIterateE2e, APersistentConnectionFailureEndsTheRunFailed) {
    // This one failure repeats for every start, so the connection never recovers.
    script({failing("Error: connect ECONNREFUSED — connection refused\n")});
    const fs::path dir = finish({"run", "web", "fix it", "--gate", "true"});
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Failed);
    EXPECT_EQ(rec.iteration, 1u);
    // The first try and four retries, all within iteration 1.
    EXPECT_EQ(calls().size(), 5u);
    const auto lines = log_lines(dir);
    EXPECT_TRUE(has(lines, "network error — retry 4/4 on sonnet in 0.0s (not a climb)")) << joined(lines);
    EXPECT_EQ(lines.back(),
              "network error — the turn never really happened, so it does not climb the ladder; stopping the run");
}

TEST_F(RunIterateE2e, AHungTurnIsKilledAtItsTimeLimit) {
    json::Value c = events_call({json::parse(R"({"type":"system","subtype":"init"})")});
    // The init event goes out first and then the process stays silent for 60 seconds, far beyond
    // the one-second limit.
    c.set("sleep", 60);
    script({c});
    const auto start = std::chrono::steady_clock::now();
    const fs::path dir = finish({"run", "web", "fix it", "--gate", "false", "--turn-timeout-secs", "1"});
    // Thirty seconds is half of the sleep, so passing shows that the process was killed and did
    // not end by itself, with room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Exhausted);
    EXPECT_EQ(rec.iteration, 1u);
    const auto lines = log_lines(dir);
    EXPECT_TRUE(has(lines, "turn killed after 1s — a hung stream must not wedge the run")) << joined(lines);
    EXPECT_TRUE(has(lines, "claude exited non-zero")) << joined(lines);
    EXPECT_TRUE(has(lines, "turn killed due to timeout — a hung stream must not wedge the run")) << joined(lines);
}

TEST_F(RunIterateE2e, AnOllamaRungThatCannotServeWithNoRungLeftFails) {
    script({events_call({result("unused", 0)})});
    // Everything after the first colon names the model, which has a colon of its own. Naming it
    // also pins it, so no other rung is there to take over.
    const fs::path dir = finish({"run", "web", "fix it", "--gate", "true", "--model", "ollama:gemma4:31b"});
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Failed);
    ASSERT_EQ(rec.turns.size(), 1u);
    // The turn is recorded, but the gate did not run, as there was no work to judge.
    EXPECT_EQ(rec.turns[0].gate, "");
    EXPECT_FALSE(rec.turns[0].ok);
    EXPECT_EQ(rec.turns[0].vendor, "ollama");
    EXPECT_EQ(rec.turns[0].error, "auth");  // no Ollama key anywhere
    EXPECT_TRUE(log_lines(dir).back().ends_with(" — and there is no rung to move to; stopping"))
        << joined(log_lines(dir));
    // The run must not fall back to claude: the scripted call stays unused.
    EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace tolvo
