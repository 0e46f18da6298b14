/*
 * Runs close_out on run states built by hand and then reads back what it left: the saved record,
 * the run log, the tasks, the report line and the branches. The steps go in a fixed order, from
 * merge or review request through follow-ups, report line, store rows and loop memory to the task,
 * and the record's closing list holds those still to be done. Later tests throw out of close_out
 * before a chosen step, reload the record and let settle_cut_short finish it. The watcher that
 * throws is gone by then, so it cannot stop the settling.
 */
#include "run/closeout.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/operator.hpp"
#include "config/workspace.hpp"
#include "config/workspace_layout.hpp"
#include "git_fixture.hpp"
#include "run_fixture.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "support/run_tolvo.hpp"
#include "run/followups.hpp"
#include "run/state.hpp"
#include "tasks/taskstore.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One fixed id, so that paths, log lines and branch names can be written out in the expectations.
constexpr const char* kRunId = "00000000000000aa";

using testing::has;

// Adds to the registered checkout what a close-out needs: a state with its run directory, tasks in
// the store, and short ways to read a task or the log back.
struct CloseoutFixture : testing::RegisteredCheckout {
    /// A run state as the driver hands it over, with `task` marked doing.
    RunState state(std::optional<Task> task = std::nullopt, RunOptions options = {}) const {
        // The task goes into the options here and into the state itself further down; a run
        // without a task leaves both empty and gets the Prompt mode.
        options.task = task;
        fs::path dir = record::run_dir(home, kRunId);
        fs::create_directories(dir);
        RunRecord rec = RunRecord::create(kRunId, "web", task ? RunMode::Task : RunMode::Prompt, "do it", "true",
                                          "sonnet");
        if (task) rec.task = task->id;
        // Must come before the next line, which moves options away; the ladder is built from
        // options.ladder.
        Ladder ladder(options.ladder, "unknown", "");
        RunState s(std::move(options), "web", ws, std::move(rec), dir, std::move(ladder));
        if (task) {
            // The state's own copy is the one marked doing, so the caller's task still has the
            // status it was filed with. Tests that need the current status load the task again.
            s.task = task;
            taskstore::mark_doing(home, "web", *s.task, kRunId);
        }
        return s;
    }

    // The task is made with an empty id and returned after filing, so that callers can use the id
    // it was given. Parent and status are set first, which lets a test begin with a task that is
    // already done or refused.
    Task file(const std::string& title, const std::string& parent = "", TaskStatus status = TaskStatus::Open) const {
        Task t = Task::make("", title, "the body");
        t.parent = parent;
        t.status = status;
        taskstore::file_task(home, "web", t);
        return t;
    }

    // Reads from the store each time, so a check sees what was saved and not a copy held in
    // memory.
    Task load(const std::string& id) const { return taskstore::find_task(home, "web", id); }

    std::string log() const { return record::read_log(record::run_dir(home, kRunId)); }
};

// Gives the counts and the verdict to the state, closes out, and checks the record as loaded from
// disk, so a value that was set but not saved would fail.
TEST(CloseOut, TheSummaryOfEachEnding) {
    struct Case {
        RunStatus status;
        std::uint32_t commits, iterations, pressure;
        std::string verdict, detail;
    };
    // The detail starts with commits and iterations, to which a verdict adds "reported …" and
    // pressure turns add their count. A misconfigured run replaces the counts with a sentence
    // about the environment: its 1 iteration is not mentioned, but the verdict still follows.
    const Case cases[] = {
        {RunStatus::Passed, 0, 0, 0, "", "0 commits, 0 iterations"},
        {RunStatus::Exhausted, 2, 3, 0, "stalled", "2 commits, 3 iterations, reported stalled"},
        {RunStatus::Passed, 1, 4, 2, "", "1 commits, 4 iterations, 2 turn(s) near context limit"},
        {RunStatus::Misconfigured, 0, 1, 0, "blocked",
         "the gate fails on the environment, not the code — see tolvo doctor, reported blocked"},
    };
    for (const Case& c : cases) {
        CloseoutFixture f;
        RunState s = f.state();
        // Commits, iterations, cost and final text are set on the state and not on its record;
        // close_out has to carry them over.
        s.commits = c.commits;
        s.iterations = c.iterations;
        s.cost_usd = 0.25;
        s.final_text = "all done";
        s.record.verdict = c.verdict;
        s.record.context_pressure_turns = c.pressure;
        run::close_out(s, c.status);
        RunRecord rec = RunRecord::load(s.run_dir);
        EXPECT_EQ(rec.detail, c.detail);
        EXPECT_EQ(rec.status, c.status);
        EXPECT_EQ(rec.commits, c.commits);
        EXPECT_EQ(rec.iteration, c.iterations);
        // 0.25 has an exact binary form, so comparing for equality is sound even after a trip
        // through the file.
        EXPECT_EQ(rec.cost_usd, 0.25);
        EXPECT_EQ(rec.final_text, "all done");
        EXPECT_TRUE(rec.ended_at.has_value());
    }
}

// Uses the overload that takes an Error in place of a status; the run then counts as failed.
TEST(CloseOut, ALoopErrorKeepsItsFirst500CharactersAsDetail) {
    CloseoutFixture f;
    RunState s = f.state();
    const std::string text = std::string(600, 'e');
    run::close_out(s, Error(text));
    RunRecord rec = RunRecord::load(s.run_dir);
    EXPECT_EQ(rec.status, RunStatus::Failed);
    EXPECT_EQ(rec.detail, std::string(500, 'e'));
    // The log keeps all 600 characters; only the record's detail is cut, and without an ellipsis.
    EXPECT_TRUE(has(f.log(), "] run failed: " + text + "\n"));
}

// Follows one final text through close_out: three SUBTASK lines become children of the task in a
// chain, and one NEXT line becomes a proposal for a person.
TEST(CloseOut, APassedTaskWithSubtasksAndAProposal) {
    CloseoutFixture f;
    Task t = f.file("Big work");
    RunState s = f.state(t);
    s.last_gate = true;
    s.pushed = true;
    s.commits = 1;
    // The brackets hold kind, priority and size, and the text after " -- " becomes the context in
    // the filed task's body. The second and third lines leave both out.
    s.final_text =
        "Too big.\nSUBTASK: [feature/p2/small] First piece -- start here\nSUBTASK: Second piece\n"
        "SUBTASK: Third piece\nNEXT: [docs/p2/small] Write the docs -- nobody did\n";
    run::close_out(s, RunStatus::Passed);

    RunRecord rec = RunRecord::load(s.run_dir);
    // Both counts are asserted because the lines below index into these lists.
    ASSERT_EQ(rec.subtasks_filed.size(), 3u);
    ASSERT_EQ(rec.next_filed.size(), 1u);
    Task first = f.load(rec.subtasks_filed[0]);
    Task second = f.load(rec.subtasks_filed[1]);
    Task third = f.load(rec.subtasks_filed[2]);
    EXPECT_EQ(first.parent, t.id);
    EXPECT_EQ(first.kind, "feature");
    EXPECT_EQ(first.priority, 2);
    EXPECT_EQ(first.assignee, "tolvo");
    EXPECT_EQ(first.author, "tolvo");
    // The children form a chain in the order of the lines: the first waits on nothing, the second
    // on the first and the third on the second.
    EXPECT_TRUE(first.after.empty());
    EXPECT_EQ(second.after, std::vector<std::string>{first.id});
    EXPECT_EQ(third.after, std::vector<std::string>{second.id});
    EXPECT_TRUE(has(first.body, fmt::format("## Context\n\nstart here\n\nSpawned as a subtask of task {} by run {}.\n",
                                            t.id, kRunId)));

    Task proposal = f.load(rec.next_filed[0]);
    EXPECT_EQ(proposal.title, "Write the docs");
    // A proposal is left to a person, unlike the subtasks, which are assigned to tolvo at once.
    EXPECT_EQ(proposal.assignee, "human");
    EXPECT_TRUE(has(proposal.body, fmt::format("## Context\n\nnobody did\n\nProposed by run {} (mode task, task {}).\n",
                                               kRunId, t.id)));

    // The task waits on its children: the gate passed but the work is not finished.
    EXPECT_EQ(f.load(t.id).status, TaskStatus::Open);
    std::string log = f.log();
    EXPECT_TRUE(has(log, fmt::format("] task {} → open\n", t.id)));
    EXPECT_TRUE(has(log, fmt::format("] filed {} as a subtask of {}: First piece\n", first.id, t.id)));
    EXPECT_TRUE(has(log, fmt::format("] task {} now waits on its subtasks\n", t.id)));
    EXPECT_TRUE(has(log, fmt::format("] filed {} from NEXT: Write the docs\n", proposal.id)));

    // The report line and the store rows carry the final record.
    std::string report = testing::read(workspace::reports_dir(f.home) / "web.jsonl");
    // The report holds one JSON object a line, so the number of line breaks is the number of runs
    // reported.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
    // The proposal's id can be in the line only if the follow-ups were filed before the report was
    // written.
    EXPECT_TRUE(has(report, proposal.id));
    EXPECT_TRUE(fs::exists(f.home / "tolvo.db"));
}

// Root is at depth 1, Mid at 2 and Leaf at 3, which is the cap, so a child of Leaf would be at 4
// and is not filed. The log says so.
TEST(CloseOut, SubtasksPastTheDepthCapAreDropped) {
    CloseoutFixture f;
    Task root = f.file("Root");
    Task mid = f.file("Mid", root.id);
    Task leaf = f.file("Leaf", mid.id);
    RunState s = f.state(leaf);
    s.last_gate = true;
    s.final_text = "SUBTASK: smaller";
    run::close_out(s, RunStatus::Passed);
    RunRecord rec = RunRecord::load(s.run_dir);
    EXPECT_TRUE(rec.subtasks_filed.empty());
    EXPECT_TRUE(
        has(f.log(), fmt::format("] SUBTASK: lines ignored — task {} is already at depth 3 (cap 3)\n", leaf.id)));
    // No commits, nothing published: the passed task is done.
    EXPECT_EQ(f.load(leaf.id).status, TaskStatus::Done);
}

// All three runs are closed out as Passed, with the last gate failed, yet the task's new status
// follows the verdict and its marker line.
TEST(CloseOut, TheOutcomeMarkersPauseAndBlockTheTask) {
    struct Case {
        std::string verdict, final_text;
        TaskStatus want;
    };
    const Case cases[] = {
        {"needs", "NEEDS: [bool] Keep the old API?", TaskStatus::Paused},
        {"blocked", "BLOCKED: the staging server is down", TaskStatus::Blocked},
        {"wontfix", "WONTFIX: already fixed upstream", TaskStatus::Wontfix},
    };
    for (const Case& c : cases) {
        CloseoutFixture f;
        Task t = f.file("Some work");
        RunState s = f.state(t);
        s.last_gate = false;
        s.final_text = c.final_text;
        s.record.verdict = c.verdict;
        run::close_out(s, RunStatus::Passed);
        Task now = f.load(t.id);
        EXPECT_EQ(now.status, c.want) << c.verdict;
        // The note keeps the whole line with its marker word, from which the notices in the next
        // test are made.
        EXPECT_EQ(now.note, c.final_text);
        // A run that ends in a question or a refusal still counts as one attempt.
        EXPECT_EQ(now.attempts, 1u);
    }
}

// The notices are built from the task alone, so it is made in memory with a fixed id and not
// filed.
TEST(CloseOut, NoticesOfPausedAndBlockedTasks) {
    Task t = Task::make("0042", "x", "");
    t.note = "NEEDS: [bool] Keep the old API?";
    notify::Notification n = run::needs_notice("web", t);
    EXPECT_EQ(n.title, "tolvo: web task 0042 needs you");
    // The marker word and "[bool]" are taken off, and the type turns into the choices yes / no. A
    // question without a type, as below, gets the instructions for a free answer.
    EXPECT_EQ(n.body,
              "Keep the old API?\nanswer: one of yes / no — the cockpit's human pane, or `tolvo task resume web 0042` "
              "after writing it in the body");
    EXPECT_FALSE(n.passed);
    t.note = "NEEDS: which database should it use?";
    EXPECT_EQ(run::needs_notice("web", t).body,
              "which database should it use?\nanswer: tolvo task edit web 0042 (write it in the body), then `tolvo "
              "task resume web 0042`");
    // The text is cut at 200 characters with its marker included: "BLOCKED: " takes 9, so 191 of
    // the 300 letters stay in front of the ellipsis.
    t.note = "BLOCKED: " + std::string(300, 'z');
    n = run::blocked_notice("web", t);
    EXPECT_EQ(n.title, "tolvo: web task 0042 is blocked");
    EXPECT_EQ(n.body, "BLOCKED: " + std::string(191, 'z') +
                          "\u2026\nreopen: the cockpit's human pane, or `tolvo task "
                          "retry web 0042`");
}

// Four NEXT lines meet two rules: a title refused earlier is not filed again, while one that is
// done may be, and the promotion policy decides who gets a filed one.
TEST(CloseOut, ProposalsSkipUndoneTitlesAndFollowThePolicy) {
    CloseoutFixture f;
    f.file("Refused before", "", TaskStatus::Wontfix);
    f.file("Done before", "", TaskStatus::Done);
    RunState s = f.state();
    // The policy the run's options carry, whatever operator.toml says by now.
    s.options.proposals.auto_promote_kinds = {"docs"};
    testing::write(f.home / "operator.toml", "[proposals]\nauto_promote_kinds = []\n");
    s.final_text =
        "NEXT: Refused before\nNEXT: Done before\nNEXT: [docs/p3/small] Small docs\nNEXT: [docs/p3/unknown] Vague "
        "docs\n";
    run::close_out(s, RunStatus::Passed);
    RunRecord rec = RunRecord::load(s.run_dir);
    // Three of the four lines are filed; "Refused before" is dropped, so the indexes below start
    // at "Done before".
    ASSERT_EQ(rec.next_filed.size(), 3u);
    EXPECT_EQ(f.load(rec.next_filed[0]).title, "Done before");
    Task small = f.load(rec.next_filed[1]);
    EXPECT_EQ(small.assignee, "tolvo");
    EXPECT_EQ(small.note, "auto-promoted by the [proposals] policy");
    EXPECT_TRUE(has(small.body, "Proposed by run 00000000000000aa (mode prompt, task -)."));
    // The kind docs is on the list, but with the size unknown the proposal still goes to a person.
    EXPECT_EQ(f.load(rec.next_filed[2]).assignee, "human");
    std::string log = f.log();
    EXPECT_TRUE(has(log, "] NEXT: `Refused before` already has an open task — skipped\n"));
    EXPECT_TRUE(has(log, fmt::format("] filed {} from NEXT: Small docs (auto-promoted)\n", small.id)));
    // A run without a task ignores its SUBTASK: lines without a word.
    EXPECT_FALSE(has(log, "SUBTASK"));
}

// Recording the run in the store may fail without harm to the rest: the record is saved and the
// report line written all the same.
TEST(CloseOut, AnUnopenableStoreIsOnlyLogged) {
    CloseoutFixture f;
    fs::create_directories(f.home / "tolvo.db");  // a directory where the store should be
    RunState s = f.state();
    run::close_out(s, RunStatus::Passed);
    EXPECT_EQ(RunRecord::load(s.run_dir).status, RunStatus::Passed);
    EXPECT_TRUE(fs::exists(workspace::reports_dir(f.home) / "web.jsonl"));
    std::string log = f.log();
    // Only the start of the line is compared, because what follows it is the store's own reason.
    EXPECT_TRUE(has(log, "] the model store could not record this run: ")) << log;
}

// Lands a run branch that is one commit ahead of main, and then closes out a second run whose
// branch has nothing left to land.
TEST(CloseOut, AutoMergeLandsAPassedPublishedBranch) {
    CloseoutFixture f;
    testing::git(f.checkout, {"branch", "tolvo"});
    testing::git(f.checkout, {"switch", "-q", "tolvo"});
    testing::commit_file(f.checkout, "a.txt", "a\n");
    // The commit that main has to reach. Main itself gains no commits here, so it can be moved
    // forward without a merge commit.
    const std::string tip = testing::rev(f.checkout, "tolvo");
    // Back to main, so the checkout is not left on the run branch when the close-out lands it.
    testing::git(f.checkout, {"switch", "-q", "main"});

    Task t = f.file("Merge me");
    RunOptions o;
    o.auto_merge = true;
    o.pr = true;  // a merged run opens no review request
    RunState s = f.state(t, o);
    s.last_gate = true;
    s.pushed = true;
    s.commits = 1;
    s.record.remote_pushed = true;
    run::close_out(s, RunStatus::Passed);
    RunRecord rec = RunRecord::load(s.run_dir);
    // Equal to the branch's tip, which a merge commit would not be.
    EXPECT_EQ(testing::rev(f.checkout, "main"), tip);
    EXPECT_EQ(rec.detail, "1 commits, 0 iterations, auto-merged");
    EXPECT_FALSE(rec.pr_url.has_value());
    EXPECT_TRUE(has(f.log(), fmt::format("] auto-merged tolvo → {}\n", tip.substr(0, 12))));
    EXPECT_EQ(f.load(t.id).status, TaskStatus::Done);

    // A second close-out finds it already landed: merged, silently.
    CloseoutFixture g;
    // Made from main with no commit of its own, so the branch is already contained in main.
    testing::git(g.checkout, {"branch", "tolvo"});
    RunState again = g.state(std::nullopt, o);
    again.pushed = true;
    run::close_out(again, RunStatus::Passed);
    EXPECT_EQ(RunRecord::load(again.run_dir).detail, "0 commits, 0 iterations");
    EXPECT_FALSE(has(g.log(), "auto-merge"));
}

/// PATH with the stand-in gh first, for the test's lifetime.
struct FakeForge {
    // ScopedEnv members, so the settings last as long as this object does; a test has to keep it
    // in scope while close_out runs.
    testing::ScopedEnv path{"PATH", testing::fakes_dir().string() + ":/usr/bin:/bin"};
    testing::ScopedEnv argv;
    testing::ScopedEnv stdout_text{"TOLVO_FAKE_STDOUT", "https://github.com/o/r/pull/7\n"};
    // The path differs for each test and so comes in here; the other two settings have fixed
    // values.
    explicit FakeForge(const fs::path& argv_file) : argv("TOLVO_FAKE_ARGV", argv_file.string()) {}
};

// A request is made only if the run passed, its branch is on the remote and the options ask for
// one. Each of the last three cases takes away one of these.
TEST(CloseOut, TheReviewRequestNeedsAPassedRunOnTheRemote) {
    struct Case {
        const char* what;
        RunStatus status;
        bool remote_pushed, pr, asked;
        std::optional<std::string> remote_branch;  // the branch of its own the remote push put the run on
        std::string head;                          // the request's head, when asked
    };
    // In the second case the run was pushed to a branch of its own, and that name has to be the
    // head in place of "tolvo".
    const Case cases[] = {
        {"passed and pushed", RunStatus::Passed, true, true, true, std::nullopt, "tolvo"},
        {"pushed beside a branch under review", RunStatus::Passed, true, true, true, "tolvo-00000000000000aa",
         "tolvo-00000000000000aa"},
        {"not on the remote", RunStatus::Passed, false, true, false, std::nullopt, ""},
        {"not asked for", RunStatus::Passed, true, false, false, std::nullopt, ""},
        {"exhausted", RunStatus::Exhausted, true, true, false, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        CloseoutFixture f;
        const fs::path argv_file = f.tmp.path() / "gh.argv";
        FakeForge forge(argv_file);
        RunOptions o;
        o.pr = c.pr;
        o.push_remote = "https://github.com/o/r.git";
        RunState s = f.state(std::nullopt, o);
        s.pushed = true;
        s.record.remote_pushed = c.remote_pushed;
        s.record.remote_branch = c.remote_branch;
        run::close_out(s, c.status);
        RunRecord rec = RunRecord::load(s.run_dir);
        EXPECT_EQ(fs::exists(argv_file), c.asked) << c.what;
        EXPECT_EQ(rec.pr_url.has_value(), c.asked) << c.what;
        if (c.asked) {
            const std::string argv = testing::read(argv_file);
            // The arguments are separated by NUL bytes, so the lengths are given; without them
            // each literal would end at its NUL, or be empty for the second. With a NUL on both
            // sides of the head, "tolvo" cannot match the start of "tolvo-00000000000000aa".
            EXPECT_TRUE(has(argv, std::string("--head\0", 7) + c.head + std::string("\0--base", 7)))
                << c.what << ": " << argv;
            EXPECT_EQ(*rec.pr_url, "https://github.com/o/r/pull/7");
            // The report line is written after the request, so it carries the address.
            EXPECT_TRUE(
                has(testing::read(workspace::reports_dir(f.home) / "web.jsonl"), "https://github.com/o/r/pull/7"));
        }
    }
}

}  // namespace
}  // namespace tolvo

namespace tolvo {
namespace {

/// What a watcher throws to stop a close-out where a killed process would have stopped it.
struct Killed {};

/// Stops every close-out of this process before `step` (none: never), and keeps the steps it
/// saw with what the task and the saved record said then, for the watcher's lifetime.
struct StepWatch {
    // One entry for each step reached, taken just before the step runs.
    struct Seen {
        std::string step;
        TaskStatus task;
        std::vector<std::string> closing;  ///< as saved then
    };
    std::vector<Seen> seen;

    // The watcher keeps references to the fixture and to this object, so the fixture must outlive
    // it. With no task named, nothing is loaded and the status is noted as Open.
    StepWatch(const CloseoutFixture& f, std::optional<std::string> cut, std::string task = "") {
        run::watch_steps([this, &f, cut = std::move(cut), task = std::move(task)](std::string_view at) {
            const TaskStatus status = task.empty() ? TaskStatus::Open : f.load(task).status;
            // The record is loaded from disk and not taken from the state, so closing shows what a
            // killed process would have left behind.
            seen.push_back({std::string(at), status, RunRecord::load(record::run_dir(f.home, kRunId)).closing});
            // Thrown after the step was noted but before it runs: a cut step is the last entry in
            // seen and has had no effect.
            if (cut && at == *cut) throw Killed{};
        });
    }
    // Clears the hook, which would otherwise call into a dead object at the next close-out. Tests
    // end the watcher's scope before they settle a run for the same reason.
    ~StepWatch() { run::watch_steps({}); }
    // The hook holds this object's address, and a copy's destructor would clear a hook that the
    // first one still needs.
    StepWatch(const StepWatch&) = delete;
    StepWatch& operator=(const StepWatch&) = delete;

    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (const Seen& s : seen) out.push_back(s.step);
        return out;
    }
};

/// The registered checkout's `tolvo` one commit ahead of main, and the run's work checkout
/// (under its run directory) on that same commit, as a published run leaves them; gives the
/// commit.
std::string publish_run(const CloseoutFixture& f) {
    testing::git(f.checkout, {"branch", "tolvo"});
    testing::git(f.checkout, {"switch", "-q", "tolvo"});
    // The commit the run published. The tests compare main with it to see whether the branch was
    // landed.
    const std::string tip = testing::commit_file(f.checkout, "a.txt", "a\n");
    testing::git(f.checkout, {"switch", "-q", "main"});
    const fs::path work = record::run_dir(f.home, kRunId) / "web";
    // The clone is made after the commit, so the work checkout stands on the same commit as the
    // branch. A settling compares the two to tell whether the branch still holds the run's own
    // work.
    testing::git(f.tmp.path(), {"clone", "-q", "-b", "tolvo", f.checkout.string(), work.string()});
    return tip;
}

/// A passed, published task run of `t` that lands itself and keeps its outcome through
/// `remember`.
RunState merging_run(const CloseoutFixture& f, const Task& t, const run::Remember& remember) {
    // Sets up a run for which merge, follow-ups and task each have something to do; loop memory
    // takes part when remember is not empty. Nothing is published here: publish_run must have made
    // the branch first.
    RunOptions o;
    o.auto_merge = true;
    o.remember = remember;
    RunState s = f.state(t, o);
    s.last_gate = true;
    s.pushed = true;
    s.commits = 1;
    // The NEXT line gives the follow-ups step a proposal to file, which the tests use to count how
    // often that step took effect.
    s.final_text = "Done.\nNEXT: Document it";
    return s;
}

// Watches a close-out without cutting it. The task must stay Doing until the end, because that
// status is how a later settling finds unfinished work.
TEST(CloseOut, TheRecordListsTheStepsToComeAndTheTaskHearsLast) {
    CloseoutFixture f;
    const std::string tip = publish_run(f);
    Task t = f.file("Merge me");
    std::vector<std::string> kept;  // the closing list the caller's record saw
    RunState s = merging_run(f, t, [&](const RunRecord& r) { kept.push_back(r.id); });
    {
        // Its own block, so that the hook is cleared before the finished record is checked.
        StepWatch watch(f, std::nullopt, t.id);
        run::close_out(s, RunStatus::Passed);
        EXPECT_EQ(watch.steps(), (std::vector<std::string>{"merge", "follow-ups", "report line", "store rows",
                                                           "loop memory", "task"}));
        // Every step but the last saved what was still to come; the task waited for them all.
        const std::vector<std::string> all{"merge", "follow-ups", "report line", "store rows", "loop memory"};
        ASSERT_EQ(watch.seen.size(), 6u);
        // The step about to run is still in the list and leaves it once it is done: "merge" is
        // there at the first stop and gone at the second. The task's own step is not listed.
        EXPECT_EQ(watch.seen[0].closing, all);
        EXPECT_EQ(watch.seen[1].closing, std::vector<std::string>(all.begin() + 1, all.end()));
        EXPECT_EQ(watch.seen[2].closing, std::vector<std::string>(all.begin() + 2, all.end()));
        // By the time the task is told, nothing is left to come.
        EXPECT_TRUE(watch.seen[5].closing.empty());
        for (const auto& seen : watch.seen) EXPECT_EQ(seen.task, TaskStatus::Doing) << seen.step;
    }
    const RunRecord rec = RunRecord::load(s.run_dir);
    EXPECT_TRUE(rec.closing.empty());
    // An empty list is left out of run.json altogether and not written as [].
    EXPECT_FALSE(has(testing::read(s.run_dir / "run.json"), "closing"));
    // The caller's memory is told once, about this run.
    EXPECT_EQ(kept, std::vector<std::string>{kRunId});
    EXPECT_EQ(testing::rev(f.checkout, "main"), tip);
    EXPECT_EQ(f.load(t.id).status, TaskStatus::Done);

    // A run that asks for a review request lists it, with the branch it is for.
    CloseoutFixture g;
    RunOptions o;
    o.pr = true;
    RunState review = g.state(std::nullopt, o);
    review.record.remote_pushed = true;
    review.record.remote_branch = "tolvo-00000000000000aa";
    // With no step named "merge" before it, the review request is the first step, so the list is
    // still complete when the watcher throws.
    StepWatch watch(g, std::string("review request"));
    EXPECT_THROW(run::close_out(review, RunStatus::Passed), Killed);
    // The list follows the options: without auto_merge there is no merge, and without a remember
    // function no loop memory. The review request carries its branch, so a settling knows which
    // one to ask for.
    EXPECT_EQ(RunRecord::load(review.run_dir).closing,
              (std::vector<std::string>{"review request of tolvo-00000000000000aa", "follow-ups", "report line",
                                        "store rows"}));
}

// Where the settling of a close-out cut short before its merge lands the run branch: only
// while it holds what the run published.
TEST(CloseOut, ASettledAutoMergeLandsOnlyTheRunsOwnWork) {
    // Between the cut and the settling, meanwhile changes the world; nullptr means that nothing
    // happens, and the loop checks for it before the call.
    struct Case {
        const char* what;
        std::function<void(const CloseoutFixture&)> meanwhile;
        bool lands;
    };
    const Case cases[] = {
        {"nothing happened meanwhile", nullptr, true},
        {"another run's work on the run branch",
         [](const CloseoutFixture& f) {
             testing::git(f.checkout, {"switch", "-q", "tolvo"});
             testing::commit_file(f.checkout, "b.txt", "b\n", "another run");
             testing::git(f.checkout, {"switch", "-q", "main"});
         },
         false},
        {"the run's work checkout stripped",
         [](const CloseoutFixture& f) { fs::remove_all(record::run_dir(f.home, kRunId) / "web"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloseoutFixture f;
        // Taken before the run publishes, so that a refused merge can be shown to have left main
        // where it was.
        const std::string base = testing::rev(f.checkout, "main");
        const std::string tip = publish_run(f);
        Task t = f.file("Merge me");
        std::vector<std::string> kept;
        RunState s = merging_run(f, t, [&](const RunRecord& r) { kept.push_back("close-out " + r.id); });
        {
            // Cut before the merge, so neither main nor the task has changed and the settling has
            // the full list to work through.
            StepWatch watch(f, std::string("merge"));
            EXPECT_THROW(run::close_out(s, RunStatus::Passed), Killed);
        }
        if (c.meanwhile) c.meanwhile(f);

        Task doing = f.load(t.id);
        // The cut left the task in Doing, the state a settling starts from.
        ASSERT_EQ(doing.status, TaskStatus::Doing);
        RunRecord rec = RunRecord::load(s.run_dir);
        operator_::Operator op;
        EXPECT_TRUE(run::settle_cut_short(f.ws, op, "web", doing, rec,
                                          [&](const RunRecord& r) { kept.push_back("settling " + r.id); }));
        EXPECT_EQ(testing::rev(f.checkout, "main"), c.lands ? tip : base);
        // When the branch is not landed, the published work waits in Review; the task is neither
        // done nor opened again.
        EXPECT_EQ(f.load(t.id).status, c.lands ? TaskStatus::Done : TaskStatus::Review);
        EXPECT_EQ(f.load(t.id).attempts, 1u);
        // The close-out was stopped before its loop memory step, so the entry comes from the
        // settling, and from it alone.
        EXPECT_EQ(kept, std::vector<std::string>{std::string("settling ") + kRunId});
        rec = RunRecord::load(s.run_dir);
        EXPECT_TRUE(rec.closing.empty());
        EXPECT_EQ(rec.detail, c.lands ? "1 commits, 0 iterations, auto-merged" : "1 commits, 0 iterations");
        // A refused merge does not stop the later steps: the proposal is filed in all three cases.
        ASSERT_EQ(rec.next_filed.size(), 1u);
        EXPECT_EQ(f.load(rec.next_filed[0]).title, "Document it");
        const std::string log = f.log();
        EXPECT_TRUE(has(log,
                        "] the close-out of this run was cut short — finishing it: merge, follow-ups, report "
                        "line, store rows, loop memory, then task " +
                            t.id + "\n"))
            << log;
        EXPECT_EQ(has(log, "] auto-merge skipped: tolvo no longer holds what this run published\n"), !c.lands) << log;
    }
}

// A kill between a step's effect and the record's save of it: the settling finds the effect
// and does not repeat it.
TEST(CloseOut, ASettlingFindsWhatTheCutCloseOutDidBeforeItsSave) {
    // The watcher stops before the named step and effect then carries out that step by hand. The
    // saved record still lists it, just as after a kill between the act and the save.
    struct Case {
        const char* cut_before;
        std::function<void(const CloseoutFixture&, const RunRecord&)> effect;
    };
    const Case cases[] = {
        {"merge",
         [](const CloseoutFixture& f, const RunRecord&) {
             // The same fast-forward that the merge step would have made, done directly in git.
             testing::git(f.checkout, {"merge", "-q", "--ff-only", "tolvo"});
         }},
        {"follow-ups",
         [](const CloseoutFixture& f, const RunRecord& rec) {
             // Files the proposal with the function under test, using the saved final text, but
             // leaves the record without its id. The settling has to find the task and list it.
             run::file_proposals(f.home, "web", record::run_dir(f.home, kRunId), rec, rec.final_text, {});
         }},
        {"report line", [](const CloseoutFixture& f, const RunRecord& rec) { record::append_report(f.home, rec); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("done before the save: ") + c.cut_before);
        CloseoutFixture f;
        const std::string tip = publish_run(f);
        Task t = f.file("Merge me");
        RunState s = merging_run(f, t, {});
        {
            StepWatch watch(f, std::string(c.cut_before));
            EXPECT_THROW(run::close_out(s, RunStatus::Passed), Killed);
        }
        RunRecord rec = RunRecord::load(s.run_dir);
        // Runs on the record as saved at the cut, after the watcher's block has ended.
        c.effect(f, rec);

        Task doing = f.load(t.id);
        EXPECT_TRUE(run::settle_cut_short(f.ws, operator_::Operator{}, "web", doing, rec, {}));
        EXPECT_EQ(testing::rev(f.checkout, "main"), tip);  // a fast-forward, once
        EXPECT_EQ(f.load(t.id).status, TaskStatus::Done);
        rec = RunRecord::load(s.run_dir);
        // The proposal once, and listed.
        const TaskList list = taskstore::list_tasks(f.home, "web");
        // The merged task and one proposal; a proposal filed twice would make three.
        EXPECT_EQ(list.tasks.size(), 2u);
        ASSERT_EQ(rec.next_filed.size(), 1u);
        EXPECT_EQ(f.load(rec.next_filed[0]).title, "Document it");
        const std::string report = testing::read(workspace::reports_dir(f.home) / "web.jsonl");
        // For the "report line" case the line was already there, so a second one would show as 2.
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
        // A merge found landed is not told as this run's: the cut came before it was said.
        EXPECT_EQ(has(f.log(), "] auto-merged tolvo → "), std::string(c.cut_before) != "merge");
    }
}

// A review request is asked for once: a settling after its address was saved asks no more.
TEST(CloseOut, ASettledReviewRequestIsAskedForOnce) {
    // Says whether the close-out had already called gh when it was cut: 0 when the cut came before
    // the request, 1 when it came later.
    struct Case {
        const char* cut_before;
        std::size_t asked_by_the_close_out;
    };
    const Case cases[] = {{"review request", 0}, {"follow-ups", 1}, {"task", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("cut before ") + c.cut_before);
        CloseoutFixture f;
        const fs::path argv_file = f.tmp.path() / "gh.argv";
        FakeForge forge(argv_file);
        Task t = f.file("Review me");
        RunOptions o;
        o.pr = true;
        o.push_remote = "https://github.com/o/r.git";
        RunState s = f.state(t, o);
        s.last_gate = true;
        s.pushed = true;
        s.commits = 1;
        s.record.remote_pushed = true;
        {
            StepWatch watch(f, std::string(c.cut_before));
            EXPECT_THROW(run::close_out(s, RunStatus::Passed), Killed);
        }
        EXPECT_EQ(fs::exists(argv_file), c.asked_by_the_close_out == 1);
        // Takes away the trace of the first call, so that the file's existence afterwards speaks
        // for the settling alone. Removing a file that is not there is no error.
        fs::remove(argv_file);

        Task doing = f.load(t.id);
        RunRecord rec = RunRecord::load(s.run_dir);
        // The run's options died with the close-out, so the settling gets the remote from the
        // operator's settings, here given the same address.
        const operator_::Operator op = operator_::parse("[repos.web]\nremote = \"https://github.com/o/r.git\"\n");
        EXPECT_TRUE(run::settle_cut_short(f.ws, op, "web", doing, rec, {}));
        // Exactly one of the two asks: the settling calls gh only if the close-out had not.
        EXPECT_EQ(fs::exists(argv_file), c.asked_by_the_close_out == 0);
        if (fs::exists(argv_file)) {
            // 19 is the length with both NUL bytes: 6 for --head, 5 for tolvo, 6 for --base and
            // the two separators.
            EXPECT_TRUE(has(testing::read(argv_file), std::string("--head\0tolvo\0--base", 19)));
        }
        rec = RunRecord::load(s.run_dir);
        // Present either way, kept from the first request or newly set by the settling.
        EXPECT_EQ(rec.pr_url, "https://github.com/o/r/pull/7");
        // The work is on the remote but not merged, so the task waits in Review.
        EXPECT_EQ(f.load(t.id).status, TaskStatus::Review);
        // One report line, carrying the address.
        const std::string report = testing::read(workspace::reports_dir(f.home) / "web.jsonl");
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
        EXPECT_TRUE(has(report, "https://github.com/o/r/pull/7"));
    }
}

// SUBTASK: children filed before the cut are neither filed again nor left out of the chain.
TEST(CloseOut, ChildrenFiledBeforeTheCutAreKeptInTheirChain) {
    // The cut comes before the follow-ups, and then the first child alone is filed by hand, so the
    // store knows "One" while the record does not.
    CloseoutFixture f;
    Task t = f.file("Too big");
    RunState s = f.state(t);
    s.last_gate = true;
    s.final_text = "Split.\nSUBTASK: One\nSUBTASK: Two\nSUBTASK: Three";
    {
        // Stopped before the follow-ups step, so none of the three lines has been filed by the
        // close-out itself.
        StepWatch watch(f, std::string("follow-ups"));
        EXPECT_THROW(run::close_out(s, RunStatus::Passed), Killed);
    }
    // The kill came after the first child was filed, before the rest and the record's save.
    run::file_subtasks(f.home, "web", s.run_dir, kRunId, t, followup::parse_subtasks("SUBTASK: One"));
    Task doing = f.load(t.id);
    RunRecord rec = RunRecord::load(s.run_dir);
    EXPECT_TRUE(run::settle_cut_short(f.ws, operator_::Operator{}, "web", doing, rec, {}));

    rec = RunRecord::load(s.run_dir);
    // All three are listed, the one filed before the cut included; the checks below depend on
    // their order.
    ASSERT_EQ(rec.subtasks_filed.size(), 3u);
    const TaskList list = taskstore::list_tasks(f.home, "web");
    EXPECT_EQ(list.tasks.size(), 4u);  // the task and its three children, each once
    EXPECT_EQ(f.load(rec.subtasks_filed[0]).title, "One");
    // The second child waits on the one filed before the cut, which shows that the settling took
    // the found child into the chain and did not start a new one after it.
    EXPECT_EQ(f.load(rec.subtasks_filed[1]).after, std::vector<std::string>{rec.subtasks_filed[0]});
    EXPECT_EQ(f.load(rec.subtasks_filed[2]).after, std::vector<std::string>{rec.subtasks_filed[1]});
    EXPECT_EQ(f.load(t.id).status, TaskStatus::Open);  // waits on its children
    EXPECT_TRUE(has(f.log(), "] SUBTASK: `One` is " + rec.subtasks_filed[0] + ", filed by this run already\n"));
}

}  // namespace
}  // namespace tolvo
