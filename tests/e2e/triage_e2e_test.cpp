// `tolvo triage` as a person runs it, with the stand-in claude on TOLVO_CLAUDE_BIN: a triage
// run whose NEXT: lines become proposals, the refusal without a gate, and Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "json.hpp"
#include "records/record.hpp"
#include "support/fake_claude.hpp"
#include "support/processes.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TriageE2e : public testing::TolvoWebTest {
protected:
    fs::path scenario = tmp.path() / "scenario.json";
    // Two tests use its mere presence as a signal: missing means that no turn was started, not
    // empty that one is under way.
    fs::path calls_log = tmp.path() / "scenario.json.calls";

    /// The stand-in's one turn ends with `reply`.
    void reply(const std::string& text) const {
        // Builds `{"calls":[{"events":[{"type":"result",…}]}]}` from the inside out, the same
        // shape the Ctrl-C test writes as text.
        json::Value event = json::Value::object();
        event.set("type", "result");
        event.set("result", text);
        event.set("total_cost_usd", 0.02);
        json::Value call = json::Value::object();
        call.set("events", json::Array{event});
        json::Value o = json::Value::object();
        o.set("calls", json::Array{call});
        testing::write(scenario, json::dump(o));
    }

    testing::RunOptions env() const {
        testing::RunOptions o;
        o.env = {{"TOLVO_CLAUDE_BIN", (testing::fakes_dir() / "claude").string()},
                 {"TOLVO_FAKE_CLAUDE", scenario.string()}};
        return o;
    }
};

TEST_F(TriageE2e, ARunByHandFilesItsProposalsForAPersonAndPrintsItsLine) {
    // Neither the repository's triage switch nor the cap on waiting proposals holds it back.
    testing::write(home / "operator.toml", "[repos.web]\ntriage = false\n[proposals]\nmax_open = 1\n");
    // Filed without an id, it becomes 0001 and by itself fills the cap of one open proposal.
    Task waiting = Task::make("", "An older proposal", "");
    waiting.author = "tolvo";
    waiting.assignee = "human";
    taskstore::file_task(home, "web", waiting);
    // The tag in brackets is optional, and the title ends before ` -- `: the first line gives `Fix
    // the parser`.
    reply(
        "Three things.\n"
        "NEXT: [bug/p1/small] Fix the parser -- it drops the last line\n"
        "NEXT: [docs/p2/medium] Describe the flags -- nobody knows them\n"
        "NEXT: Add a test for the cache\n");

    // `true` is a command that succeeds without doing anything, so the gate passes and the run can
    // end as passed.
    const testing::RunResult r = tolvo({"triage", "web", "the parser", "--gate", "true"}, env());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The run's directory is named after its id, which the log line, the closing line and the task
    // bodies must all repeat.
    const std::string id = only_run().filename().string();
    EXPECT_TRUE(r.out.find(" INFO tolvo_cli::queue: [" + id + "] web: triage\n") != std::string::npos) << r.out;
    const std::string line = "\n\n" + id + " — passed · 0 commits · haiku\n";
    EXPECT_TRUE(r.out.size() >= line.size() && r.out.ends_with(line)) << r.out;

    const std::vector<json::Value> calls = testing::fake_claude_calls(calls_log);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("prompt")->as_string().find("the parser"), std::string::npos);

    const RunRecord rec = RunRecord::load(only_run());
    EXPECT_EQ(rec.mode, "triage");
    EXPECT_EQ(rec.gate, "true");
    // Three NEXT: lines take the three ids after the waiting 0001, so the cap has dropped none of
    // them.
    EXPECT_EQ(rec.next_filed, (std::vector<std::string>{"0002", "0003", "0004"}));
    const std::vector<Task> tasks = taskstore::list_tasks(home, "web").tasks;
    ASSERT_EQ(tasks.size(), 4u);
    std::vector<std::string> titles;
    for (const Task& t : tasks) {
        if (t.id == "0001") continue;
        titles.push_back(t.title);
        EXPECT_EQ(t.assignee, "human") << t.id;
        EXPECT_EQ(t.author, "tolvo") << t.id;
        EXPECT_NE(t.body.find("Proposed by run " + id + " (mode triage"), std::string::npos) << t.body;
    }
    // Sorted so that the comparison does not depend on the order in which the store lists tasks.
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Add a test for the cache", "Describe the flags", "Fix the parser"}));
}

TEST_F(TriageE2e, WithNoGateAnywhereItOnlyLogsTheRefusal) {
    const testing::RunResult r = tolvo({"triage", "web"}, env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // `regex_match` has to cover the whole output, so this one warning, with its run id of 16 hex
    // digits, is all that is printed.
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("[^\n]* WARN tolvo_cli::queue: \\[[0-9a-f]{16}\\] web: no gate could be "
                                           "inferred — refusing an ungated unattended run\n")))
        << r.out;
    // `is_empty` throws on a path that does not exist, so this expects `runs` to be there with
    // nothing in it.
    EXPECT_TRUE(fs::is_empty(home / "runs"));
    EXPECT_FALSE(fs::exists(calls_log));
}

TEST_F(TriageE2e, AnUnknownRepositoryIsRefused) {
    const testing::RunResult r = tolvo({"triage", "nosuch", "--gate", "true"}, env());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: no such repository `nosuch`\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(TriageE2e, CtrlCEndsTheTurnClosesTheRunCancelledAndPrintsItsLine) {
    // The turn emits its first event and then sleeps without ever sending a result, so only the
    // signal can end it early.
    testing::write(scenario, R"({"calls":[{"events":[{"type":"system","subtype":"init"}],"sleep":120}]})");
    const auto [r, took] = testing::interrupt_when(
        [&](const testing::RunOptions& o) {
            return tolvo({"triage", "web", "--gate", "true"}, o);
        },
        env(), [&] { return fs::exists(calls_log) && fs::file_size(calls_log) > 0; }, SIGINT);
    // Far below the 120 of the scripted sleep, so tolvo cannot have waited for the turn to finish.
    EXPECT_LT(took, 10s);
    // The shell convention for death by a signal: 128 plus 2, the number of SIGINT.
    EXPECT_EQ(r.code, 130) << r.err;
    const RunRecord rec = RunRecord::load(only_run());
    EXPECT_EQ(rec.status, RunStatus::Cancelled);
    EXPECT_TRUE(r.out.ends_with("\n\n" + rec.id + " — cancelled · 0 commits · haiku\n")) << r.out;
    // An `ASSERT`, because the next line dereferences the pid and must not run without one.
    ASSERT_TRUE(rec.claude_pid.has_value());
    EXPECT_FALSE(testing::still_running(*rec.claude_pid)) << "the stand-in outlived tolvo";
    // A lock file left behind would show that the cancelled run did not clean up after itself.
    EXPECT_FALSE(fs::exists(home / "locks" / "web.lock"));
}

}  // namespace
}  // namespace tolvo
