#include "run/winddown.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "clock.hpp"
#include "json.hpp"
#include "run/state.hpp"
#include "todo.hpp"
#include "run_fixture.hpp"
#include "support/fake_claude.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

using testing::has;

using testing::result_event;

class Summary : public ::testing::Test {
protected:
    testing::RunFixture f{options()};
    fs::path scenario = f.tmp.path() / "scenario.json";

    // Static because it supplies the initializer of `f`, before the rest of the fixture exists.
    static RunOptions options() {
        RunOptions o;
        o.claude_bin = (testing::fakes_dir() / "claude").string();
        o.gate = "make test";
        o.turn_timeout_secs = 60;
        return o;
    }

    void SetUp() override {
        ::setenv("TOLVO_FAKE_CLAUDE", scenario.c_str(), 1);
        ::setenv("TOLVO_RETRY_BASE_MS", "1", 1);
    }

    // The event is already JSON text, so it is dumped again as a string value: its quotes and
    // newlines get escaped and it fits as one element of `events`.
    void reply(const std::string& event, int exit = 0) {
        json::Value text = json::Value(event);
        testing::write(scenario,
                       R"({"calls":[{"events":[)" + json::dump(text) + "],\"exit\":" + std::to_string(exit) + "}]}");
    }
};

TEST_F(Summary, AStalledRunKeepsTheModelsAccount) {
    reply(result_event("\n  DONE: the parser\nLEFT: the tests\nWHY: time  \n", 0.5));
    f.s().cost_usd = 1.0;
    run::ask_summary(f.s(), "sonnet");
    EXPECT_EQ(f.s().final_text, "STALLED: out of turns.\n\nDONE: the parser\nLEFT: the tests\nWHY: time");
    EXPECT_EQ(f.s().record.verdict, "stalled");
    // The 1.0 already spent plus 0.5 for the reply. The summary is paid for, yet it counts neither
    // as a turn nor as an iteration.
    EXPECT_DOUBLE_EQ(f.s().cost_usd, 1.5);
    EXPECT_TRUE(f.s().record.turns.empty());
    EXPECT_EQ(f.s().iterations, 0u);
    const std::string log = f.log();
    EXPECT_TRUE(has(log, "] out of turns — asking for a summary\n"));
    // The log joins the lines of the account with spaces, while final_text keeps its line breaks.
    EXPECT_TRUE(has(log, "] tolvo: DONE: the parser LEFT: the tests WHY: time\n")) << log;
    // Checkpointed: run.json carries the cost.
    EXPECT_DOUBLE_EQ(RunRecord::load(f.run_dir).cost_usd, 1.5);
    const std::string calls = testing::read(f.tmp.path() / "scenario.json.calls");
    EXPECT_TRUE(has(calls, "You are out of turns: the gate `make test` still fails")) << calls;
}

TEST_F(Summary, ABlankOrFailedReplyChangesNothingButTheCost) {
    reply(result_event("   \n", 0.25));
    f.s().final_text = "earlier";
    run::ask_summary(f.s(), "sonnet");
    EXPECT_EQ(f.s().final_text, "earlier");
    EXPECT_EQ(f.s().record.verdict, "");
    EXPECT_DOUBLE_EQ(f.s().cost_usd, 0.25);

    reply(result_event("DONE: something", 0.25), 1);  // printed text, but the turn did not end normally
    run::ask_summary(f.s(), "sonnet");
    EXPECT_EQ(f.s().final_text, "earlier");
    EXPECT_EQ(f.s().record.verdict, "");
}

// A failed start must not escape ask_summary as an exception, or this test would fail before its
// checks.
TEST_F(Summary, AClaudeThatCannotStartIsDropped) {
    f.s().options.claude_bin = (f.tmp.path() / "no-such-claude").string();
    run::ask_summary(f.s(), "sonnet");
    EXPECT_EQ(f.s().record.verdict, "");
    EXPECT_FALSE(has(f.log(), "tolvo:"));
}

// The date is the UTC one, like every other date the program writes, wherever the machine is.
TEST(ShippedLine, CarriesTheUtcDateInEveryTimeZone) {
    const char* old = std::getenv("TZ");
    // Copied at once, because the setenv calls below may invalidate the pointer getenv returned.
    const std::string saved = old != nullptr ? old : "";
    // A POSIX TZ offset is what is added to local time to reach UTC, so minus means east. 11:00Z
    // on the 3rd is 01:00 on the 4th under XST-14, and 02:00Z on the 4th is 16:00 on the 3rd under
    // XST+10.
    const struct {
        const char* tz;
        const char* at;
        const char* date;
    } cases[] = {
        {"XST-14", "2026-03-03T11:00:00Z", "2026-03-03"},  // fourteen hours east: locally the 4th
        {"XST+10", "2026-03-04T02:00:00Z", "2026-03-04"},  // ten hours west: locally the 3rd
        {"UTC0", "2026-03-04T23:59:59Z", "2026-03-04"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        EXPECT_EQ(run::shipped_line(*clock::parse_rfc3339(c.at), "Add retries", "0123456789abcdef"),
                  std::string("- ") + c.date + " \u00b7 Add retries \u00b7 run 0123456789abcdef")
            << c.tz;
    }
    // A variable that was unset is unset again, since an empty TZ is not the same as none.
    if (old != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

/// A passed run of a TODO.md item in a work checkout whose TODO.md lists it.
struct TodoRun {
    testing::RunFixture f{RunOptions{}, "0003"};

    TodoRun() {
        Task t = Task::make("0003", "Add retries", "");
        t.source = "todo:0123456789ab";
        f.s().task = t;
        f.s().last_gate = true;
    }
};

TEST(CloseTodoItem, OnlyAPassedCleanRunOfAnItemTouchesTodoMd) {
    struct Case {
        const char* what;
        std::function<void(RunState&)> change;
    };
    // Each case spoils one condition of a run that otherwise qualifies.
    const Case cases[] = {
        {"other source", [](RunState& s) { s.task->source = ""; }},
        {"no task", [](RunState& s) { s.task.reset(); }},
        {"gate failed", [](RunState& s) { s.last_gate = false; }},
        {"verdict", [](RunState& s) { s.record.verdict = "blocked"; }},
        {"stopped", [](RunState& s) { s.stopped = true; }},
        {"subtasks", [](RunState& s) { s.final_text = "Split it.\nSUBTASK: a piece"; }},
    };
    for (const Case& c : cases) {
        // A fresh run for each case keeps one change from leaking into the next.
        TodoRun r;
        c.change(r.f.s());
        const std::string head = testing::rev(r.f.s().work_dir, "HEAD");
        run::close_todo_item(r.f.s());
        EXPECT_EQ(testing::rev(r.f.s().work_dir, "HEAD"), head) << c.what;
        // The empty log is the telling check: a run that got as far as looking for its item would
        // also leave HEAD alone here, but would log that the item was not found.
        EXPECT_EQ(r.f.log(), "") << c.what;
    }
}

TEST(CloseTodoItem, APassedRunCommitsTheClosingOnItsBranch) {
    TodoRun r;
    RunState& s = r.f.s();
    const std::string item = "- Add retries `[auto]`";
    testing::write(s.work_dir / "TODO.md", "## Next up\n" + item + "\n");
    testing::git(s.work_dir, {"add", "TODO.md"});
    testing::git(s.work_dir, {"commit", "-q", "-m", "the item"});
    // The base moves to the commit that holds the item, as if the run had started from there.
    s.base = testing::rev(s.work_dir, "HEAD");
    s.task->source = "todo:" + todo::item_key(item);
    // A fixed time makes the date in the shipped line predictable.
    const clock::Timestamp at = *clock::parse_rfc3339("2026-03-04T12:00:00Z");
    run::close_todo_item(s, at);
    EXPECT_EQ(testing::git(s.work_dir, {"log", "-1", "--format=%B"}),
              "TODO.md: Add retries.\n\nThe runner closes the item its run passed.\n\nTolvo-Run: 0123456789abcdef\n"
              "Tolvo-Task: 0003\n\n");
    EXPECT_EQ(testing::git(s.work_dir, {"show", "HEAD:TODO.md"}),
              "## Next up\n\n## Shipped\n\n" + run::shipped_line(at, "Add retries", "0123456789abcdef") + "\n");
    EXPECT_TRUE(has(r.f.log(), "] TODO.md: removed the item\n")) << r.f.log();
}

// The fixture commits only README.md, so neither the branch nor the base has a line matching the
// task's key. Unlike the disqualified runs above, this one leaves a log message.
TEST(CloseTodoItem, AnItemThatIsNowhereIsLeftAlone) {
    TodoRun r;
    run::close_todo_item(r.f.s());
    EXPECT_TRUE(has(r.f.log(), "] TODO.md: the item is not on the branch nor in its base — left alone\n")) << r.f.log();
}

}  // namespace
}  // namespace tolvo
