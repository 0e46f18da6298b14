#include "run/closeout.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/workspace.hpp"
#include "config/workspace_layout.hpp"
#include "git_fixture.hpp"
#include "run_fixture.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "support/run_tolvo.hpp"
#include "run/state.hpp"
#include "tasks/taskstore.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kRunId = "00000000000000aa";

using testing::has;

struct CloseoutFixture : testing::RegisteredCheckout {
    /// A run state as the driver hands it over, with `task` marked doing.
    RunState state(std::optional<Task> task = std::nullopt, RunOptions options = {}) const {
        options.task = task;
        fs::path dir = record::run_dir(home, kRunId);
        fs::create_directories(dir);
        RunRecord rec = RunRecord::create(kRunId, "web", task ? RunMode::Task : RunMode::Prompt, "do it", "true",
                                          "sonnet");
        if (task) rec.task = task->id;
        Ladder ladder(options.ladder, "unknown", "");
        RunState s(std::move(options), "web", ws, std::move(rec), dir, std::move(ladder));
        if (task) {
            s.task = task;
            taskstore::mark_doing(home, "web", *s.task, kRunId);
        }
        return s;
    }

    Task file(const std::string& title, const std::string& parent = "", TaskStatus status = TaskStatus::Open) const {
        Task t = Task::make("", title, "the body");
        t.parent = parent;
        t.status = status;
        taskstore::file_task(home, "web", t);
        return t;
    }

    Task load(const std::string& id) const { return taskstore::find_task(home, "web", id); }

    std::string log() const { return record::read_log(record::run_dir(home, kRunId)); }
};

TEST(CloseOut, TheSummaryOfEachEnding) {
    struct Case {
        RunStatus status;
        std::uint32_t commits, iterations, pressure;
        std::string verdict, detail;
    };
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
        EXPECT_EQ(rec.cost_usd, 0.25);
        EXPECT_EQ(rec.final_text, "all done");
        EXPECT_TRUE(rec.ended_at.has_value());
    }
}

TEST(CloseOut, ALoopErrorKeepsItsFirst500CharactersAsDetail) {
    CloseoutFixture f;
    RunState s = f.state();
    const std::string text = std::string(600, 'e');
    run::close_out(s, Error(text));
    RunRecord rec = RunRecord::load(s.run_dir);
    EXPECT_EQ(rec.status, RunStatus::Failed);
    EXPECT_EQ(rec.detail, std::string(500, 'e'));
    EXPECT_TRUE(has(f.log(), "] run failed: " + text + "\n"));
}

TEST(CloseOut, APassedTaskWithSubtasksAndAProposal) {
    CloseoutFixture f;
    Task t = f.file("Big work");
    RunState s = f.state(t);
    s.last_gate = true;
    s.pushed = true;
    s.commits = 1;
    s.final_text =
        "Too big.\nSUBTASK: [feature/p2/small] First piece -- start here\nSUBTASK: Second piece\n"
        "SUBTASK: Third piece\nNEXT: [docs/p2/small] Write the docs -- nobody did\n";
    run::close_out(s, RunStatus::Passed);

    RunRecord rec = RunRecord::load(s.run_dir);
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
    EXPECT_TRUE(first.after.empty());
    EXPECT_EQ(second.after, std::vector<std::string>{first.id});
    EXPECT_EQ(third.after, std::vector<std::string>{second.id});
    EXPECT_TRUE(has(first.body, fmt::format("## Context\n\nstart here\n\nSpawned as a subtask of task {} by run {}.\n",
                                            t.id, kRunId)));

    Task proposal = f.load(rec.next_filed[0]);
    EXPECT_EQ(proposal.title, "Write the docs");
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
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
    EXPECT_TRUE(has(report, proposal.id));
    EXPECT_TRUE(fs::exists(f.home / "tolvo.db"));
}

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
        EXPECT_EQ(now.note, c.final_text);
        EXPECT_EQ(now.attempts, 1u);
    }
}

TEST(CloseOut, NoticesOfPausedAndBlockedTasks) {
    Task t = Task::make("0042", "x", "");
    t.note = "NEEDS: [bool] Keep the old API?";
    notify::Notification n = run::needs_notice("web", t);
    EXPECT_EQ(n.title, "tolvo: web task 0042 needs you");
    EXPECT_EQ(n.body,
              "Keep the old API?\nanswer: one of yes / no — the cockpit's human pane, or `tolvo task resume web 0042` "
              "after writing it in the body");
    EXPECT_FALSE(n.passed);
    t.note = "NEEDS: which database should it use?";
    EXPECT_EQ(run::needs_notice("web", t).body,
              "which database should it use?\nanswer: tolvo task edit web 0042 (write it in the body), then `tolvo "
              "task resume web 0042`");
    t.note = "BLOCKED: " + std::string(300, 'z');
    n = run::blocked_notice("web", t);
    EXPECT_EQ(n.title, "tolvo: web task 0042 is blocked");
    EXPECT_EQ(n.body, "BLOCKED: " + std::string(191, 'z') +
                          "\u2026\nreopen: the cockpit's human pane, or `tolvo task "
                          "retry web 0042`");
}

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
    ASSERT_EQ(rec.next_filed.size(), 3u);
    EXPECT_EQ(f.load(rec.next_filed[0]).title, "Done before");
    Task small = f.load(rec.next_filed[1]);
    EXPECT_EQ(small.assignee, "tolvo");
    EXPECT_EQ(small.note, "auto-promoted by the [proposals] policy");
    EXPECT_TRUE(has(small.body, "Proposed by run 00000000000000aa (mode prompt, task -)."));
    EXPECT_EQ(f.load(rec.next_filed[2]).assignee, "human");
    std::string log = f.log();
    EXPECT_TRUE(has(log, "] NEXT: `Refused before` already has an open task — skipped\n"));
    EXPECT_TRUE(has(log, fmt::format("] filed {} from NEXT: Small docs (auto-promoted)\n", small.id)));
    // A run without a task ignores its SUBTASK: lines without a word.
    EXPECT_FALSE(has(log, "SUBTASK"));
}

TEST(CloseOut, AnUnopenableStoreIsOnlyLogged) {
    CloseoutFixture f;
    fs::create_directories(f.home / "tolvo.db");  // a directory where the store should be
    RunState s = f.state();
    run::close_out(s, RunStatus::Passed);
    EXPECT_EQ(RunRecord::load(s.run_dir).status, RunStatus::Passed);
    EXPECT_TRUE(fs::exists(workspace::reports_dir(f.home) / "web.jsonl"));
    std::string log = f.log();
    EXPECT_TRUE(has(log, "] the model store could not record this run: ")) << log;
}

TEST(CloseOut, AutoMergeLandsAPassedPublishedBranch) {
    CloseoutFixture f;
    testing::git(f.checkout, {"branch", "tolvo"});
    testing::git(f.checkout, {"switch", "-q", "tolvo"});
    testing::commit_file(f.checkout, "a.txt", "a\n");
    const std::string tip = testing::rev(f.checkout, "tolvo");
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
    EXPECT_EQ(testing::rev(f.checkout, "main"), tip);
    EXPECT_EQ(rec.detail, "1 commits, 0 iterations, auto-merged");
    EXPECT_FALSE(rec.pr_url.has_value());
    EXPECT_TRUE(has(f.log(), fmt::format("] auto-merged tolvo → {}\n", tip.substr(0, 12))));
    EXPECT_EQ(f.load(t.id).status, TaskStatus::Done);

    // A second close-out finds it already landed: merged, silently.
    CloseoutFixture g;
    testing::git(g.checkout, {"branch", "tolvo"});
    RunState again = g.state(std::nullopt, o);
    again.pushed = true;
    run::close_out(again, RunStatus::Passed);
    EXPECT_EQ(RunRecord::load(again.run_dir).detail, "0 commits, 0 iterations");
    EXPECT_FALSE(has(g.log(), "auto-merge"));
}

/// PATH with the stand-in gh first, for the test's lifetime.
struct FakeForge {
    testing::ScopedEnv path{"PATH", testing::fakes_dir().string() + ":/usr/bin:/bin"};
    testing::ScopedEnv argv;
    testing::ScopedEnv stdout_text{"TOLVO_FAKE_STDOUT", "https://github.com/o/r/pull/7\n"};
    explicit FakeForge(const fs::path& argv_file) : argv("TOLVO_FAKE_ARGV", argv_file.string()) {}
};

TEST(CloseOut, TheReviewRequestNeedsAPassedRunOnTheRemote) {
    struct Case {
        const char* what;
        RunStatus status;
        bool remote_pushed, pr, asked;
        std::optional<std::string> remote_branch;  // the branch of its own the remote push put the run on
        std::string head;           // the request's head, when asked
    };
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
