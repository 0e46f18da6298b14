/*
 * Runs run::run_to_completion from start to end against a temporary home and checks what it
 * returns, throws and leaves on disk. DriverFixture supplies a registered repository and a claude
 * script that cannot start, so a run that reaches a Claude turn fails at once without a real
 * model. Refusals before a run has a saved record surface as exceptions, read through
 * testing::message_of. Later failures come back in the RunRecord, which is checked against the
 * log, the lock file and the stored task.
 */
#include "records/record_dir.hpp"
#include "run/driver.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/workspace.hpp"
#include "run_fixture.hpp"
#include "records/record.hpp"
#include "runid.hpp"
#include "support/processes.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct DriverFixture : testing::RegisteredCheckout {
    /// A claude program that is there but cannot be started (its interpreter is missing): the
    /// loop's first turn fails as a whole.
    fs::path claude = tmp.path() / "bin" / "claude";
    // Built from `claude`, so it must stay declared after it: members are initialised in
    // declaration order. The error names the script although its interpreter is what is missing,
    // as exec reports it that way.
    std::string not_started = "spawning " + claude.string() + ": No such file or directory";

    // The script must exist and be executable, or the run would end as Misconfigured before its
    // first turn instead of failing in it.
    DriverFixture() {
        testing::write(claude, "#!/nonexistent/interpreter\n");
        fs::permissions(claude, fs::perms::owner_all);
    }

    // The gate `true` succeeds wherever it runs, so a Failed status has to come from the turn
    // itself.
    RunOptions options(std::string prompt = "make it faster") const {
        RunOptions o;
        o.prompt = std::move(prompt);
        o.gate = "true";
        o.claude_bin = claude.string();
        return o;
    }

    /// A small docs task of a repository that has opted in to Ollama, and the options to run it.
    RunOptions free_docs_task() const {
        RunOptions o = options("");
        o.ollama = true;
        o.mode = RunMode::Task;
        o.task = file("Document the flags", "docs", "small");
        return o;
    }

    // Returns a copy of the filed task. A run's changes show in the store and not in this copy, so
    // tests look the task up again by its id.
    Task file(const std::string& title, const std::string& kind = "docs", const std::string& effort = "small",
              const std::string& model = "") const {
        Task t = Task::make("", title, "the body");
        t.kind = kind;
        t.effort = effort;
        t.model = model;
        taskstore::file_task(home, "web", t);
        return t;
    }

    // directory_iterator throws if home/runs is missing, so call this only while that directory
    // exists.
    std::size_t run_dirs() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(home / "runs")) ++n;
        return n;
    }
};

TEST(Driver, AnUnknownRepositoryLeavesNothingBehind) {
    DriverFixture f;
    fs::create_directories(f.tmp.path() / "notgit");
    // This name is registered and its directory exists, but it holds no git checkout. It must be
    // refused with the same message as a name the registry lacks, and before the locks directory
    // is made.
    f.ws.registry.repos["notgit"] = RepoEntry{(f.tmp.path() / "notgit").string()};
    for (const char* name : {"nosuch", "notgit"}) {
        EXPECT_EQ(testing::message_of([&] { run::run_to_completion(f.options(), f.ws, name); }),
                  fmt::format("no such repository `{0}` — add it with `tolvo add {0}`", name));
    }
    EXPECT_EQ(f.run_dirs(), 0u);
    EXPECT_FALSE(fs::exists(f.home / "locks"));
}

TEST(Driver, ALiveLockRefusesAndStays) {
    DriverFixture f;
    // A named object, so that the other process holds the lock until the test ends. The refused
    // run must leave that process's pid in the file.
    const testing::LockHolder other(f.home / "locks" / "web.lock");  // a run of another process
    const std::string pid = std::to_string(other.pid());
    EXPECT_EQ(testing::message_of([&] { run::run_to_completion(f.options(), f.ws, "web"); }),
              "a run for `web` is already in progress (pid " + pid + ")");
    EXPECT_EQ(testing::read(f.home / "locks" / "web.lock"), pid + "\n");
    EXPECT_EQ(f.run_dirs(), 0u);
}

TEST(Driver, RecordsTheRouteAndTheLoopsFailure) {
    DriverFixture f;
    // A lock file without a readable pid does not block a run: the run takes it over and removes
    // it at the end.
    testing::write(f.home / "locks" / "web.lock", "garbage");
    RunRecord rec = run::run_to_completion(f.options(), f.ws, "web");
    EXPECT_TRUE(runid::is_valid(rec.id));
    EXPECT_EQ(rec.status, RunStatus::Failed);
    EXPECT_EQ(rec.detail, f.not_started);
    EXPECT_EQ(rec.model, "sonnet");
    EXPECT_EQ(rec.route, "repo has not opted in to Ollama — Claude only");
    EXPECT_EQ(rec.prompt, "make it faster");
    EXPECT_EQ(rec.gate, "true");
    EXPECT_EQ(rec.mode, "prompt");
    EXPECT_TRUE(rec.ended_at.has_value());
    EXPECT_EQ(rec.task, "");
    EXPECT_EQ(rec.task_effort, "");

    fs::path dir = record::run_dir(f.home, rec.id);
    // Compares the whole record, so the last save must come after the status, detail and end time
    // are set.
    EXPECT_EQ(RunRecord::load(dir), rec);
    std::string log = record::read_log(dir);
    EXPECT_NE(log.find("] route: repo has not opted in to Ollama — Claude only\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("] run failed: ") + f.not_started + "\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(f.home / "locks" / "web.lock"));
}

TEST(Driver, AClaudeProgramThatIsNotThereEndsTheRunBeforeItsCheckout) {
    DriverFixture f;
    Task t = f.file("Fix the login page", "bug", "small");
    RunOptions o = f.options();
    o.mode = RunMode::Task;
    o.task = t;
    o.claude_bin = "/nonexistent/claude";
    RunRecord rec = run::run_to_completion(o, f.ws, "web");
    const std::string why =
        "the claude program /nonexistent/claude is not an executable file — install Claude Code, or name the program "
        "with --claude-bin (TOLVO_CLAUDE_BIN for the loop and the daemon)";
    // Misconfigured is kept apart from Failed because it costs the task nothing. A run that fails
    // in its turn spends one attempt.
    EXPECT_EQ(rec.status, RunStatus::Misconfigured);
    EXPECT_EQ(rec.detail, why);
    EXPECT_EQ(rec.final_text, "misconfigured: " + why);
    const fs::path dir = record::run_dir(f.home, rec.id);
    EXPECT_FALSE(fs::exists(dir / "web"));
    EXPECT_NE(record::read_log(dir).find("] misconfigured: " + why + "\n"), std::string::npos);
    // Nothing was tried: the task is open again with no attempt spent.
    Task now = taskstore::find_task(f.home, "web", t.id);
    EXPECT_EQ(now.status, TaskStatus::Open);
    EXPECT_EQ(now.attempts, 0u);

    {
        // A name is looked for on PATH, and the message says where that was.
        testing::ScopedEnv path("PATH", (f.tmp.path() / "empty").string());
        // Without a slash the program is searched for on PATH, which here names a directory that
        // was never created. The options are reused, so the task is dropped and the mode set back
        // to Prompt.
        o.claude_bin = "claude";
        o.task.reset();
        o.mode = RunMode::Prompt;
        rec = run::run_to_completion(o, f.ws, "web");
        EXPECT_EQ(rec.status, RunStatus::Misconfigured);
        EXPECT_EQ(rec.detail, "the claude program `claude` is not on PATH (" + (f.tmp.path() / "empty").string() +
                                  ") — install Claude Code, or name the program with --claude-bin (TOLVO_CLAUDE_BIN "
                                  "for the loop and the daemon)");
    }

    // A run that starts on a free model needs no claude to begin with.
    o = f.free_docs_task();
    o.claude_bin = "/nonexistent/claude";
    // One iteration keeps the run on its free rung. A second turn would move to haiku and need the
    // claude program.
    o.max_iterations = 1;
    EXPECT_EQ(run::run_to_completion(o, f.ws, "web").status, RunStatus::Exhausted);
}

TEST(Driver, APinSkipsRouting) {
    struct Case {
        const char* what;
        const char* option_model;
        const char* task_model;
        const char* model;
        bool routed;
    };
    // Expected precedence: a non-blank options model, then the task's model, then routing. Three
    // spaces count as blank, so the second case is routed and gets sonnet for its medium effort. A
    // pinned run has an empty route and no route line in its log.
    for (auto c : {Case{"options pin", "opus", "", "opus", false},
                   Case{"blank options model does not pin", "   ", "", "sonnet", true},
                   Case{"the task's model pins", "", "haiku", "haiku", false},
                   Case{"the options' pin wins over the task's", "opus", "haiku", "opus", false}}) {
        // A new fixture for each case, so that no task, run or lock carries over to the next.
        DriverFixture f;
        RunOptions o = f.options();
        o.model = c.option_model;
        o.task = f.file("Write the docs", "docs", "medium", c.task_model);
        o.mode = RunMode::Task;
        RunRecord rec = run::run_to_completion(o, f.ws, "web");
        EXPECT_EQ(rec.model, c.model) << c.what;
        EXPECT_EQ(rec.route.empty(), !c.routed) << c.what;
        std::string log = record::read_log(record::run_dir(f.home, rec.id));
        EXPECT_EQ(log.find("route: ") != std::string::npos, c.routed) << c.what << ": " << log;
    }
}

TEST(Driver, ATaskRunMarksTheTaskDoing) {
    DriverFixture f;
    Task t = f.file("Fix the login page", "bug", "small");
    // A prompt of blanks counts as none, so the task's title becomes the recorded prompt.
    RunOptions o = f.options("  ");
    o.mode = RunMode::Task;
    o.task = t;
    o.run_id = "00000000000000aa";
    RunRecord rec = run::run_to_completion(o, f.ws, "web");
    EXPECT_EQ(rec.id, "00000000000000aa");
    EXPECT_TRUE(fs::exists(f.home / "runs" / "00000000000000aa" / "run.json"));
    EXPECT_EQ(rec.prompt, "Fix the login page");
    EXPECT_EQ(rec.task, t.id);
    EXPECT_EQ(rec.task_kind, "bug");
    EXPECT_EQ(rec.task_effort, "small");
    EXPECT_EQ(rec.model, "haiku");  // the default ladder, effort small
    // Marked doing for the run, then given the outcome of a run that failed: open again,
    // one attempt spent.
    Task now = taskstore::find_task(f.home, "web", t.id);
    EXPECT_EQ(now.status, TaskStatus::Open);
    // The task keeps the id of its last run even after it is open again.
    EXPECT_EQ(now.run, "00000000000000aa");
    EXPECT_EQ(now.attempts, 1u);
    const std::string log = record::read_log(f.home / "runs" / "00000000000000aa");
    EXPECT_EQ(log.find("could not be marked doing"), std::string::npos) << log;
    EXPECT_NE(log.find("] task " + t.id + " → open\n"), std::string::npos) << log;
}

TEST(Driver, AnOptedInRepositoryStartsOnAFreeModel) {
    DriverFixture f;
    RunOptions o = f.free_docs_task();
    RunRecord rec = run::run_to_completion(o, f.ws, "web");
    // Checks start_model and not model, since this run is not capped at one turn and may have
    // moved on from its free rung. The route lists the candidates with their scores, and the
    // higher one, 0.92 against 0.68, is the start.
    EXPECT_EQ(rec.start_model, "ollama:gemma4:31b");
    EXPECT_EQ(rec.route, "ollama:gemma4:31b 0.92; ollama:gpt-oss:120b 0.68; start on ollama:gemma4:31b, then haiku");
}

TEST(Driver, ARunWhoseEveryTurnSteppedAsideIsExhaustedNotPassed) {
    DriverFixture f;
    RunOptions o = f.free_docs_task();
    o.max_iterations = 1;
    RunRecord rec = run::run_to_completion(o, f.ws, "web");
    // The free rung cannot serve in this build: its turn steps aside and uses up the cap, so
    // no gate ever judged the run.
    EXPECT_EQ(rec.status, RunStatus::Exhausted);
    // Must stop the test on failure, because turns[0] is read next. The empty gate below means
    // that the turn got no verdict.
    ASSERT_EQ(rec.turns.size(), 1u);
    EXPECT_EQ(rec.turns[0].model, "ollama:gemma4:31b");
    EXPECT_EQ(rec.turns[0].gate, "");
    EXPECT_EQ(rec.model, "ollama:gemma4:31b");
    std::string log = record::read_log(record::run_dir(f.home, rec.id));
    EXPECT_NE(log.find("cannot serve this run; moving to haiku (not a climb)\n"), std::string::npos) << log;
}

TEST(Driver, TheLastModelFromTheFloorKeepsClaude) {
    DriverFixture f;
    RunOptions o = f.free_docs_task();
    // Small effort would start on haiku. With the floor at sonnet the ladder's start moves up, and
    // the free models are left out even though the repository has opted in.
    o.ladder.floor = "sonnet";
    RunRecord rec = run::run_to_completion(o, f.ws, "web");
    EXPECT_EQ(rec.route, "the last attempt ended on sonnet — no free rung under it");
    EXPECT_EQ(rec.model, "sonnet");  // the floor raises the small effort's start
}

TEST(Driver, ARunDirectoryThatCannotBeMadeFailsAndReleasesTheLock) {
    DriverFixture f;
    // fs::remove takes away a directory only when it is empty, so this has to come before any run.
    // The file put in its place makes creating the run directory fail.
    fs::remove(f.home / "runs");
    testing::write(f.home / "runs", "a file in the way");
    RunOptions o = f.options();
    o.run_id = "00000000000000bb";
    std::string msg = testing::message_of([&] { run::run_to_completion(o, f.ws, "web"); });
    // rfind with position 0 tests for a prefix. The rest of the message is the system's own text
    // and is not compared.
    EXPECT_EQ(msg.rfind("creating " + (f.home / "runs" / "00000000000000bb").string() + ": ", 0), 0u) << msg;
    // The lock has to be released on the way out of an exception too, or the failed run would
    // leave its lock file behind.
    EXPECT_FALSE(fs::exists(f.home / "locks" / "web.lock"));
}

TEST(Driver, AFirstSaveThatFailsLeavesTheTaskAlone) {
    DriverFixture f;
    Task t = f.file("Fix the login page", "bug", "small");
    // A directory under the temporary file's name makes the first save of run.json fail. The task
    // must still be open afterwards, with no run recorded that could account for it being marked
    // doing.
    fs::create_directories(f.home / "runs" / "00000000000000cc" / "run.json.tmp");
    RunOptions o = f.options();
    o.mode = RunMode::Task;
    o.task = t;
    o.run_id = "00000000000000cc";
    std::string msg = testing::message_of([&] { run::run_to_completion(o, f.ws, "web"); });
    EXPECT_EQ(msg.rfind("writing ", 0), 0u) << msg;
    EXPECT_FALSE(fs::exists(f.home / "locks" / "web.lock"));
    EXPECT_EQ(taskstore::find_task(f.home, "web", t.id).status, TaskStatus::Open);
}

TEST(Driver, ACallersRunIdMustBeARunId) {
    DriverFixture f;
    RunOptions o = f.options();
    // The id becomes a directory name under home/runs, so text that is not a run id must be
    // refused before a path is built from it or the lock is taken.
    o.run_id = "../../escape";
    EXPECT_EQ(testing::message_of([&] { run::run_to_completion(o, f.ws, "web"); }), "`../../escape` is not a run id");
    EXPECT_EQ(f.run_dirs(), 0u);
    EXPECT_FALSE(fs::exists(f.home / "locks" / "web.lock"));
}

TEST(Driver, PromptTokens) {
    RunOptions o;
    o.prompt = std::string(10, 'p');
    // Four bytes count as one token, rounded down: 10 / 4 is 2.
    EXPECT_EQ(run::prompt_tokens(o), 2u);
    Task t;
    t.title = std::string(7, 't');
    t.body = "é";  // two bytes
    o.task = t;
    // The lengths are added before the division. Rounding each part by itself would give 2 + 1 + 0
    // = 3.
    EXPECT_EQ(run::prompt_tokens(o), 4u);  // (10 + 7 + 2) / 4
}

}  // namespace
}  // namespace tolvo
