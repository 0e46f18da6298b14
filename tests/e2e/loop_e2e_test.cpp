// `tolvo loop` as a person runs it, with the stand-in claude on TOLVO_CLAUDE_BIN: one pass,
// the dry run and the pass it foretells, and Ctrl-C during a pass and during the wait.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clock.hpp"
#include "git_fixture.hpp"
#include "json.hpp"
#include "queue/memory.hpp"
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
using Clock = std::chrono::steady_clock;

bool ends_with(const std::string& text, const std::string& tail) {
    // The size check has to come first: with a shorter `text` the unsigned subtraction would wrap
    // and `compare` would throw `out_of_range`.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/// The lines of `text` that contain `marker`, each from just after it.
std::vector<std::string> after_marker(const std::string& text, const std::string& marker) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // The search resumes just after the marker, not after the line, so a line holding it twice
    // gives two entries. `marker` must not be empty, or `at` would never advance.
    while ((at = text.find(marker, at)) != std::string::npos) {
        at += marker.size();
        // On a last line without a newline, `find` gives `npos` and the huge count makes `substr`
        // stop at the end of the text.
        out.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return out;
}

class LoopE2e : public testing::TolvoWebTest {
protected:
    fs::path scenario = tmp.path() / "scenario.json";
    fs::path calls_log = tmp.path() / "scenario.json.calls";

    void SetUp() override {
        testing::write(home / "operator.toml", "[repos.web]\nloop = true\ngate = \"true\"\n");
        fs::create_directories(home / "runs");
        // The default call writes no file and commits nothing, which is why the first test expects
        // an empty `branch` in the loop memory.
        testing::write(scenario, R"({"calls":[{"events":[{"type":"result","result":"Done.","total_cost_usd":0.1}]}]})");
    }

    testing::RunOptions env() const {
        testing::RunOptions o;
        o.env = {{"TOLVO_CLAUDE_BIN", (testing::fakes_dir() / "claude").string()},
                 {"TOLVO_FAKE_CLAUDE", scenario.string()}};
        return o;
    }

    Task file(const std::string& title, const std::function<void(Task&)>& change = {}) const {
        // The id is left empty for `file_task` to fill in. Tests count on ids following the filing
        // order, starting at 0001.
        Task t = Task::make("", title, "");
        if (change) change(t);
        taskstore::file_task(home, "web", t);
        return t;
    }

    /// Runs `tolvo args…` and, once `ready()` holds, sends SIGINT to its whole process group
    /// as a terminal's Ctrl-C does. Gives the result and the time from the signal to the end.
    std::pair<testing::RunResult, Clock::duration> interrupt(const std::vector<std::string>& args,
                                                             const std::function<bool()>& ready) const {
        const testing::Interrupted i =
            testing::interrupt_when([&](const testing::RunOptions& o) { return tolvo(args, o); }, env(), ready, SIGINT);
        return {i.result, i.after_signal};
    }
};

TEST_F(LoopE2e, OncePassRunsTheTaskUnderTheLabelsIdAndRemembersIt) {
    file("Document the flags", [](Task& t) { t.effort = "small"; });
    TaskState memory = TaskState::load(home, "web");
    memory.tasks["0001"].attempts = 1;
    memory.tasks["0001"].last_model = "opus";  // retried: the run starts no lower
    // A date this old keeps the task clear of the "retried too recently" skip that the dry-run
    // test provokes with the current time.
    memory.tasks["0001"].last_at = "2020-01-01T00:00:00Z";
    memory.save();

    const testing::RunResult r = tolvo({"loop", "--once"}, env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(ends_with(r.out, "\n1 run(s)\n")) << r.out;
    // Together the two checks demand exactly one newline before the total. The interrupted runs
    // below expect a blank line there instead.
    EXPECT_FALSE(ends_with(r.out, "\n\n1 run(s)\n")) << r.out;
    const std::string id = only_run().filename().string();
    EXPECT_EQ(after_marker(r.out, "INFO tolvo_cli::queue: "),
              std::vector<std::string>{"[" + id + "] web: task 0001 — Document the flags"});

    const std::vector<json::Value> calls = testing::fake_claude_calls(calls_log);
    ASSERT_EQ(calls.size(), 1u);
    // These are fixed positions in the argument list, so an argument added or moved ahead of them
    // changes what is compared.
    EXPECT_EQ(calls[0].find("argv")->as_array()[13].as_string(), "opus");
    EXPECT_EQ(calls[0].find("argv")->as_array()[15].as_string(), "5.00");

    const std::string text = testing::read(home / "memory" / "web.json");
    const TaskMemory m = TaskState::load(home, "web").entry("0001");
    EXPECT_TRUE(clock::parse_rfc3339(m.last_at)) << m.last_at;
    // The file is compared byte for byte, including key order and the missing final newline. Only
    // the run id and `last_at` are taken from the run itself, and `attempts` has gone from 1 to 2.
    EXPECT_EQ(text,
              "{\n  \"repo\": \"web\",\n  \"tasks\": {\n    \"0001\": {\n      \"attempts\": 2,\n"
              "      \"last_run\": \"" +
                  id + "\",\n      \"last_status\": \"passed\",\n      \"last_at\": \"" + m.last_at +
                  "\",\n      \"branch\": \"\",\n      \"verdict\": \"\",\n      \"last_model\": \"opus\"\n"
                  "    }\n  }\n}");
    EXPECT_FALSE(fs::exists(home / "locks" / "web.lock"));
}

TEST_F(LoopE2e, TheDryRunForetellsThePassAndChangesNothing) {
    // `feat` gets one commit that main lacks and `feat2` points at the same commit, so both count
    // as unmerged.
    testing::git(checkout, {"checkout", "-q", "-b", "feat"});
    testing::commit_file(checkout, "feat.txt", "x\n");
    testing::git(checkout, {"checkout", "-q", "main"});
    testing::git(checkout, {"branch", "feat2", "feat"});
    file("Parent");
    file("Child", [](Task& t) {
        t.parent = "0001";
        t.status = TaskStatus::Done;
        t.branch = "feat";
    });
    // 0004 is filed on the next line; the reference works because ids follow the filing order.
    file("After", [](Task& t) { t.after = {"0004"}; });
    file("In review", [](Task& t) { t.status = TaskStatus::Review; });
    file("Misconfigured");
    file("Tried", [](Task& t) { t.attempts = 3; });
    file("Branch waiting");
    file("Just tried");
    file("Document the flags");
    const std::string just = clock::rfc3339(clock::now());
    TaskState memory = TaskState::load(home, "web");
    memory.tasks["0005"].last_status = "misconfigured";
    memory.tasks["0007"].attempts = 1;
    memory.tasks["0007"].branch = "feat2";
    memory.tasks["0008"].last_at = just;
    memory.save();
    // One list serves both the dry run and the real pass, in id order. 0002 is done and 0004 is in
    // review, so neither gets a skip line.
    const std::vector<std::string> skips = {
        "0001: child 0002's branch feat is waiting to be merged",
        "0003: waiting on 0004",
        "0005: misconfigured — the gate fails on the environment, not the code (see `tolvo doctor`); fix it, then "
        "`tolvo task retry web 0005`",
        "0006: 3 attempts already — leaving it for a human",
        "0007: branch feat2 is waiting to be merged",
        "0008: retried too recently (last run " + just + ")",
    };

    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        before[e.path().string()] = e.is_regular_file() ? testing::read(e.path()) : "";
    const testing::RunResult dry = tolvo({"loop", "--dry-run"}, env());
    EXPECT_EQ(dry.code, 0) << dry.err;
    std::string report = "web:\n";
    for (const auto& s : skips) report += "  skip " + s + "\n";
    report += "  work #0009 — Document the flags (model: sonnet)\n\n";
    EXPECT_EQ(dry.out, report);
    std::map<std::string, std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        after[e.path().string()] = e.is_regular_file() ? testing::read(e.path()) : "";
    EXPECT_EQ(after, before);

    const testing::RunResult pass = tolvo({"loop", "--once", "--no-triage"}, env());
    EXPECT_EQ(pass.code, 0) << pass.err;
    EXPECT_EQ(after_marker(pass.out, "] web: skipped "), skips);
    EXPECT_EQ(after_marker(pass.out, "] web: task ").size(), 1u);
    EXPECT_EQ(RunRecord::load(only_run()).task, "0009");
}

TEST_F(LoopE2e, CtrlCDuringAPassEndsItsTurnsAndPrintsTheTotal) {
    // The 120-second sleep is far beyond the 10-second limit below, so the test can pass only if
    // the signal ends the turn early.
    testing::write(scenario, R"({"calls":[{"write":{"partial.txt":"half done\n"},)"
                             R"("events":[{"type":"system","subtype":"init"}],"sleep":120}]})");
    file("Fix it");
    const auto [r, took] = interrupt({"loop"}, [&] { return fs::exists(calls_log) && fs::file_size(calls_log) > 0; });
    EXPECT_LT(took, 10s);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ends_with(r.out, "\n\n1 run(s)\n")) << r.out;
    const RunRecord rec = RunRecord::load(only_run());
    EXPECT_EQ(rec.status, RunStatus::Cancelled);
    ASSERT_TRUE(rec.claude_pid.has_value());
    EXPECT_FALSE(testing::still_running(*rec.claude_pid)) << "the stand-in outlived tolvo";
    EXPECT_FALSE(fs::exists(home / "locks" / "web.lock"));
    EXPECT_EQ(testing::fake_claude_calls(calls_log).size(), 1u);  // nothing more was started
}

TEST_F(LoopE2e, CtrlCDuringTheWaitPrintsTheTotal) {
    file("Fix it");
    // No memory is saved beforehand, so the file's appearance shows that the run's outcome was
    // kept. Without `--once` the loop then waits for another pass, and the signal must cut that
    // wait short.
    const auto [r, took] = interrupt({"loop", "--no-triage"}, [&] { return fs::exists(home / "memory" / "web.json"); });
    EXPECT_LT(took, 10s);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(ends_with(r.out, "\n\n1 run(s)\n")) << r.out;
    EXPECT_EQ(RunRecord::load(only_run()).status, RunStatus::Passed);
}

}  // namespace
}  // namespace tolvo
