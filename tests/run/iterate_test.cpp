/*
 * Checks the rules that steer a run from one turn to the next, then a whole task run against a
 * fake claude program. The rule tests call the functions directly on prepared state: token counts,
 * a directory with a cancel entry, and the mode, iteration count and last gate result that decide
 * the next prompt. The run test files a task, names its scenario in TOLVO_FAKE_CLAUDE before
 * starting the run, and then compares the returned record with the call the fake wrote down.
 */
#include "run/iterate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json.hpp"
#include "prompt.hpp"
#include "run/driver.hpp"
#include "taskprompt.hpp"
#include "run_fixture.hpp"
#include "support/run_tolvo.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

TEST(IterateRulesTest, PromptTokensAddTheCachedOnesAndSaturate) {
    Usage u;
    u.input_tokens = 100;
    u.output_tokens = 1'000'000;
    u.cache_read_tokens = 159'800;
    u.cache_creation_tokens = 100;
    // 100 + 159800 + 100 = 160000; the million output tokens are left out.
    EXPECT_EQ(run::prompt_tokens(u), 160'000u);
    u.cache_read_tokens = ~std::uint64_t{0};
    // Plain addition would wrap around to 199 here and make a huge prompt look tiny.
    EXPECT_EQ(run::prompt_tokens(u), ~std::uint64_t{0});
}

TEST(IterateRulesTest, ACancelFileIsAnythingOfThatName) {
    testing::TempDir dir;
    EXPECT_FALSE(run::is_cancelled(dir.path()));
    EXPECT_FALSE(run::is_cancelled(dir.path() / "no" / "such"));
    // A directory is enough: the check is for the name, not for a regular file.
    fs::create_directory(dir.path() / "cancel");
    EXPECT_TRUE(run::is_cancelled(dir.path()));
}

TEST(IterateRulesTest, TheNextPromptByModeAndGate) {
    RunOptions o;
    o.prompt = "evidence or focus";
    o.gate = "make test";
    testing::RunFixture f(o);
    // All steps below change this one state, so their order matters: the last gate result and the
    // iteration count carry over from step to step.
    RunState& s = f.s();
    s.options.mode = RunMode::Prompt;
    EXPECT_EQ(run::next_prompt(s), "evidence or focus");
    s.options.mode = RunMode::Incident;
    EXPECT_EQ(run::next_prompt(s), prompt::incident("evidence or focus"));
    s.options.mode = RunMode::Task;
    EXPECT_EQ(run::next_prompt(s), std::nullopt);  // a task run without its task
    s.options.mode = RunMode::Triage;
    EXPECT_EQ(run::next_prompt(s), taskprompt::triage_prompt("evidence or focus", {}));
    s.options.mode = RunMode::Fix;
    // Fix mode starts from a failing gate's output, and no gate result is set yet.
    EXPECT_EQ(run::next_prompt(s), std::nullopt);
    s.last_gate = true;
    s.options.mode = RunMode::Prompt;
    s.iterations = 1;
    EXPECT_EQ(run::next_prompt(s), std::nullopt);  // only the first turn gets the first prompt
    s.last_gate = false;
    s.gate_output = "E1";
    // After a failed gate these three modes share one prompt, built from the command and its
    // output; the original prompt no longer appears in it.
    for (RunMode m : {RunMode::Prompt, RunMode::Task, RunMode::Fix}) {
        s.options.mode = m;
        EXPECT_EQ(run::next_prompt(s), "The gate command `make test` is failing. Fix it. Output:\n\nE1");
    }
}

TEST(IterateTest, AStepAsideSendsTheSamePromptToTheNextRung) {
    const testing::RegisteredCheckout g;
    const Workspace& ws = g.ws;
    Task task = Task::make("", "Document the flags", "the body");
    task.kind = "docs";
    task.effort = "small";
    taskstore::file_task(ws.home, "web", task);

    const fs::path scenario = g.tmp / "scenario.json";
    testing::write(scenario, R"({"calls":[{"events":[{"type":"result","result":"Done.","total_cost_usd":0.2}]}]})");
    ::setenv("TOLVO_FAKE_CLAUDE", scenario.c_str(), 1);
    RunOptions o;
    o.mode = RunMode::Task;
    o.task = task;
    o.gate = "true";
    o.ollama = true;  // the repository opted in to free models
    o.claude_bin = (testing::fakes_dir() / "claude").string();
    RunRecord rec = run::run_to_completion(o, ws, "web");

    EXPECT_EQ(rec.status, RunStatus::Passed);
    EXPECT_EQ(rec.iteration, 2u);
    EXPECT_EQ(rec.start_model, "ollama:gemma4:31b");
    ASSERT_EQ(rec.turns.size(), 2u);
    // The first turn stepped aside, so no gate verdict is recorded for it, but it still counts in
    // the iteration number above.
    EXPECT_EQ(rec.turns[0].gate, "");
    EXPECT_EQ(rec.turns[0].model, "ollama:gemma4:31b");
    EXPECT_EQ(rec.turns[1].gate, "pass");
    EXPECT_EQ(rec.turns[1].model, "haiku");
    EXPECT_EQ(rec.escalations, 0u);  // a step aside is not a climb
    const json::Value call = json::parse(testing::read(fs::path(scenario.string() + ".calls")));
    const TaskList list = taskstore::list_tasks(ws.home, "web");
    ASSERT_EQ(list.tasks.size(), 1u);
    // The expected prompt is built from the task as it was filed, because the local copy was made
    // with an empty id.
    EXPECT_EQ(call.find("prompt")->as_string(), taskprompt::task_prompt(list.tasks[0], list.tasks));
    // Position 13 is where the model name stands on the command line; adding or moving an argument
    // before it breaks this check.
    EXPECT_EQ(call.find("argv")->as_array()[13].as_string(), "haiku");
}

}  // namespace
}  // namespace tolvo
