#include "queue/queue_step.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/pidfile.hpp"
#include "clock.hpp"
#include "config/workspace_layout.hpp"
#include "queue/memory.hpp"
#include "queue/queue.hpp"
#include "queue_fixture.hpp"
#include "queueorder.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "records/db.hpp"
#include "records/record_reap.hpp"
#include "run/closeout.hpp"
#include "run/lock.hpp"
#include "support/fake_claude.hpp"
#include "support/logcapture.hpp"
#include "support/processes.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

/// Saves a record of a run of web under `dir` (its run directory, wherever that is).
void save_run(const fs::path& dir, const std::string& id, const std::string& status) {
    RunRecord rec = RunRecord::create(id, "web", RunMode::Task, "p", "true", "sonnet");  // driven by this process
    rec.status = Status::parse(status);
    fs::create_directories(dir);
    rec.save(dir);
}

Task task_of(const testing::QueueHome& h, const std::string& id) { return taskstore::find_task(h.home, "web", id); }

/// The lines of a log capture that carry `label`, without it.
std::vector<std::string> labelled(const std::string& log, const std::string& label) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = log.substr(start, nl - start);
        const std::size_t at = line.find(label);
        if (at != std::string::npos) out.push_back(line.substr(0, at) + line.substr(at + label.size() + 1));
    }
    return out;
}

TEST(QueueStep, ReconcileFollowsWhatBecameOfRunsAndBranches) {
    testing::QueueHome h;
    const fs::path web = h.checkout("web");
    testing::git(web, {"branch", "landed"});
    testing::git(web, {"checkout", "-q", "-b", "waiting"});
    testing::commit_file(web, "b", "2");
    testing::git(web, {"checkout", "-q", "main"});
    save_run(record::run_dir(h.home, "00000000000000a1"), "00000000000000a1", "running");
    save_run(record::run_dir(h.home, "00000000000000a2"), "00000000000000a2", "passed");
    // A live run outside runs/ that a crafted `run` field would reach.
    save_run(h.home / "elsewhere", "00000000000000a3", "running");

    struct Case {
        const char* what;
        TaskStatus status;
        const char* run;
        const char* branch;
        TaskStatus after;
        const char* line;  // "" when nothing changes
    };
    const Case cases[] = {
        {"doing without a run", TaskStatus::Doing, "", "", TaskStatus::Open, "0001: doing → open (run ? is not alive)"},
        {"doing, its run alive", TaskStatus::Doing, "00000000000000a1", "", TaskStatus::Doing, ""},
        {"doing, a finished run of no task", TaskStatus::Doing, "00000000000000a2", "", TaskStatus::Open,
         "0003: doing → open (run 00000000000000a2 is not alive)"},
        {"doing, no such run", TaskStatus::Doing, "00000000000000ff", "", TaskStatus::Open,
         "0004: doing → open (run 00000000000000ff is not alive)"},
        {"doing, a path for a run", TaskStatus::Doing, "../elsewhere", "", TaskStatus::Open,
         "0005: doing → open (run ../elsewhere is not alive)"},
        {"review, branch merged", TaskStatus::Review, "", "landed", TaskStatus::Done,
         "0006: review → done (branch landed landed)"},
        {"review, branch gone", TaskStatus::Review, "", "deleted", TaskStatus::Done,
         "0007: review → done (branch deleted landed)"},
        {"review, branch waiting", TaskStatus::Review, "", "waiting", TaskStatus::Review, ""},
        {"review without a branch", TaskStatus::Review, "", "", TaskStatus::Review, ""},
        {"open with a dead run", TaskStatus::Open, "00000000000000ff", "", TaskStatus::Open, ""},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        Task t = h.file("web", c.what);
        t.status = c.status;
        t.run = c.run;
        t.branch = c.branch;
        t.assignee = "human";  // reconciled whoever works it
        taskstore::save_task(h.home, "web", t);
        if (*c.line) expected.push_back(c.line);
    }

    EXPECT_EQ(queue::reconcile_tasks(h.ws, h.op, "web"), expected);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Task t = task_of(h, fmt::format("{:04}", i + 1));
        EXPECT_EQ(t.status, cases[i].after) << cases[i].what;
        EXPECT_EQ(t.run, cases[i].run) << cases[i].what;
    }
    EXPECT_TRUE(queue::reconcile_tasks(h.ws, h.op, "web").empty());  // settled: nothing more to do
}

// Where a loop was killed after its run's last record but before the close-out reached the
// task: the task is still `doing` and names the run. Its outcome is the record's, whatever
// stage the close-out had come to (an auto-merge made, the follow-ups not yet filed).
TEST(QueueStep, ADoingTaskWhoseRunFinishedIsSettledFromTheRecord) {
    testing::QueueHome h;
    const fs::path web = h.checkout("web");
    testing::git(web, {"branch", "landed"});
    testing::git(web, {"checkout", "-q", "-b", "waiting"});
    testing::commit_file(web, "b", "2");
    testing::git(web, {"checkout", "-q", "main"});

    struct Case {
        const char* what;
        std::function<void(RunRecord&)> record;
        TaskStatus after;
        std::vector<std::string> lines;  ///< with {id} and {run} for the task's and the run's ids
        std::uint32_t memory_attempts;
        std::uint32_t task_attempts = 1;
    };
    const auto pushed = [](const char* branch) {
        return [branch](RunRecord& r) {
            r.status = RunStatus::Passed;
            r.pushed = true;
            r.branch = branch;
            r.commits = 1;
        };
    };
    const Case cases[] = {
        {"passed, its branch waiting",
         pushed("waiting"),
         TaskStatus::Review,
         {"{id}: doing → review (run {run} had finished; settled from its record)"},
         1},
        {"passed, its branch landed by an auto-merge",
         pushed("landed"),
         TaskStatus::Done,
         {"{id}: doing → done (run {run} had finished; settled from its record)"},
         1},
        {"exhausted",
         [](RunRecord& r) { r.status = RunStatus::Exhausted; },
         TaskStatus::Open,
         {"{id}: doing → open (run {run} had finished; settled from its record)"},
         1},
        {"blocked",
         [](RunRecord& r) {
             r.status = RunStatus::Exhausted;
             r.verdict = "blocked";
             r.final_text = "BLOCKED: no access to the database";
         },
         TaskStatus::Blocked,
         {"{id}: doing → blocked (run {run} had finished; settled from its record)"},
         1},
        {"passed, split into a subtask",
         [&](RunRecord& r) {
             pushed("waiting")(r);
             r.final_text = "Half done.\nSUBTASK: Write the migration";
         },
         TaskStatus::Open,
         {"{id}: doing → open (run {run} had finished; settled from its record)"},
         1},
        {"exhausted, remembered already",
         [](RunRecord& r) {
             r.status = RunStatus::Exhausted;
             r.final_text = "NEXT: Add a --verbose flag";
         },
         TaskStatus::Open,
         {"{id}: doing → open (run {run} had finished; settled from its record)"},
         7},
        // Not a finished run: one that died mid-run, which the reaper marked failed.
        {"reaped after a crash",
         [](RunRecord& r) {
             r.status = RunStatus::Failed;
             r.detail = std::string(record::kStaleDetail);
         },
         TaskStatus::Open,
         {"{id}: doing → open (run {run} is not alive)"},
         0,
         0},
    };
    TaskState memory = TaskState::load(h.home, "web");
    std::vector<std::string> expected;
    std::vector<std::string> reopened;
    std::vector<std::string> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Task t = h.file("web", cases[i].what);
        const std::string run = fmt::format("00000000000000b{}", i);
        RunRecord rec = RunRecord::create(run, "web", RunMode::Task, "p", "true", "sonnet");
        rec.task = t.id;
        cases[i].record(rec);
        fs::create_directories(record::run_dir(h.home, run));
        rec.save(record::run_dir(h.home, run));
        taskstore::mark_doing(h.home, "web", t, run);
        if (std::string(cases[i].what) == "exhausted, remembered already") {
            memory.tasks[t.id].attempts = 7;
            memory.tasks[t.id].last_run = run;
        }
        for (std::string line : cases[i].lines) {
            line.replace(line.find("{id}"), 4, t.id);
            if (const auto at = line.find("{run}"); at != std::string::npos) line.replace(at, 5, run);
            // A dead run's task is reopened whatever holds the lock; a settled one waits for it.
            (line.ends_with("is not alive)") ? reopened : expected).push_back(line);
        }
        runs.push_back(run);
    }
    memory.save();

    {
        // A run of the repository in flight may be this one closing out: it is left to finish.
        const testing::LockHolder run_in_flight(h.home / "locks" / "web.lock");
        EXPECT_EQ(queue::reconcile_tasks(h.ws, h.op, "web"), reopened);
        EXPECT_EQ(task_of(h, "0001").status, TaskStatus::Doing);
    }
    EXPECT_EQ(queue::reconcile_tasks(h.ws, h.op, "web"), expected);
    const TaskState after = TaskState::load(h.home, "web");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Task t = task_of(h, fmt::format("{:04}", i + 1));
        EXPECT_EQ(t.status, cases[i].after) << cases[i].what;
        EXPECT_EQ(t.run, runs[i]) << cases[i].what;
        EXPECT_EQ(t.attempts, cases[i].task_attempts) << cases[i].what;
        EXPECT_EQ(after.entry(t.id).attempts, cases[i].memory_attempts) << cases[i].what;
        if (cases[i].memory_attempts > 0) {
            EXPECT_EQ(after.entry(t.id).last_run, runs[i]) << cases[i].what;
        }
    }
    EXPECT_EQ(task_of(h, "0002").branch, "landed");
    // The follow-ups the close-out never filed: the child the split asked for, waited on, and
    // the proposal.
    const TaskList list = taskstore::list_tasks(h.home, "web");
    const auto titled = [&](const std::string& title) -> const Task* {
        for (const Task& t : list.tasks)
            if (t.title == title) return &t;
        return nullptr;
    };
    ASSERT_NE(titled("Write the migration"), nullptr);
    EXPECT_EQ(titled("Write the migration")->parent, "0005");
    EXPECT_EQ(RunRecord::load(record::run_dir(h.home, runs[4])).subtasks_filed,
              std::vector<std::string>{titled("Write the migration")->id});
    ASSERT_NE(titled("Add a --verbose flag"), nullptr);
    EXPECT_TRUE(task::is_proposal(*titled("Add a --verbose flag")));
    EXPECT_TRUE(queue::reconcile_tasks(h.ws, h.op, "web").empty());  // settled: nothing more to do
}

/// What a watcher throws to stop a close-out where a killed process would have stopped it.
struct CutShort {};

/// Stops every close-out of this process before `step`, for the watcher's lifetime.
class CutBefore {
public:
    explicit CutBefore(std::string step) {
        run::watch_steps([step = std::move(step)](std::string_view at) {
            if (at == step) throw CutShort{};
        });
    }
    ~CutBefore() { run::watch_steps({}); }
    CutBefore(const CutBefore&) = delete;
    CutBefore& operator=(const CutBefore&) = delete;
};

/// How many times `part` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

/// A repository with `merge = "auto"` and two tasks, whose first run's close-out was cut
/// short before `step` as a killed loop leaves it: the passed record saved, the task doing.
struct CutShortRun {
    testing::QueueHome h;
    fs::path web = h.checkout("web");
    std::string first;  ///< the cut run's id

    explicit CutShortRun(const std::string& step) {
        h.configure("[repos.web]\nloop = true\ngate = \"true\"\nmerge = \"auto\"\n");
        h.claude(R"({"calls":[)"
                 R"({"write":{"fix.txt":"fixed\n"},"commit":"Fix it","events":[{"type":"result",)"
                 R"("result":"Done.\nNEXT: Document the fix","total_cost_usd":0.1}]},)"
                 R"({"write":{"polish.txt":"polished\n"},"commit":"Polish it","events":[{"type":"result",)"
                 R"("result":"Done.","total_cost_usd":0.1}]}]})");
        h.file("web", "Fix it");
        h.file("web", "Polish it");
        {
            const CutBefore cut(step);
            EXPECT_THROW(queue::work_one(h.ws, h.op, "web", nullptr, std::stop_token()), CutShort);
        }
        if (h.runs().size() == 1) first = h.runs()[0];
    }

    RunRecord record() const { return RunRecord::load(record::run_dir(h.home, first)); }

    /// Each step of the cut close-out done once in all: its merge (a fast-forward), its
    /// proposal, its report line and store row, its loop memory; the task done after the
    /// merge.
    void expect_each_step_once() const {
        EXPECT_EQ(testing::git_line(web, {"show", "main:fix.txt"}), "fixed");
        EXPECT_EQ(testing::git_line(web, {"rev-list", "--count", "--merges", "main"}), "0");
        EXPECT_LE(count_of(record::read_log(record::run_dir(h.home, first)), "] auto-merged tolvo → "), 1u);
        EXPECT_EQ(task_of(h, "0001").status, TaskStatus::Done);
        EXPECT_EQ(task_of(h, "0001").attempts, 1u);
        const RunRecord rec = record();
        EXPECT_TRUE(rec.closing.empty());
        const TaskList list = taskstore::list_tasks(h.home, "web");
        EXPECT_EQ(std::count_if(list.tasks.begin(), list.tasks.end(),
                                [](const Task& t) { return t.title == "Document the fix"; }),
                  1);
        ASSERT_EQ(rec.next_filed.size(), 1u);
        EXPECT_EQ(taskstore::find_task(h.home, "web", rec.next_filed[0]).title, "Document the fix");
        const std::string report = testing::read(workspace::report_file(h.home, "web"));
        EXPECT_EQ(count_of(report, "\"id\":\"" + first + "\""), 1u);
        db::Store store = db::open(h.home);
        EXPECT_EQ(db::value_i64(db::query(store, "SELECT count(*) FROM runs WHERE id = ?1", {first})[0][0]), 1);
        const TaskMemory m = TaskState::load(h.home, "web").entry("0001");
        EXPECT_EQ(m.attempts, 1u);
        EXPECT_EQ(m.last_run, first);
    }
};

// With merge = "auto", a loop killed anywhere in a passed run's close-out leaves the task
// doing; the next pass's reconciling finishes that close-out, each of its steps once, the
// merge included: the run lands, the task is done, and the repository's next task is the
// one to run, instead of every task held behind an unmerged run branch and the queue
// triaged as if it were dry. (LoopKilledE2e runs the whole next pass after a real kill.)
TEST(QueueStep, AnAutoMergeCutShortAtAnyStepIsFinishedByTheNextPass) {
    struct Case {
        const char* cut_before;
        /// The step's effect made after the cut, as a kill between it and the record's save
        /// leaves it; none: the kill came before the step.
        std::function<void(testing::QueueHome&, const RunRecord&)> done_before_the_kill;
    };
    const Case cases[] = {
        {"merge", nullptr},
        {"follow-ups", nullptr},
        {"report line", nullptr},
        {"store rows", nullptr},
        {"loop memory", nullptr},
        {"loop memory",
         [](testing::QueueHome& h, const RunRecord& rec) { memory::record_outcome(h.home, "web", "0001", rec); }},
        {"task", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("cut before ") + c.cut_before + (c.done_before_the_kill ? ", done" : ""));
        CutShortRun cut(c.cut_before);
        ASSERT_FALSE(cut.first.empty());
        ASSERT_EQ(cut.record().status, RunStatus::Passed);
        ASSERT_EQ(task_of(cut.h, "0001").status, TaskStatus::Doing);  // the task had not heard of it
        const bool merge_left = std::string(c.cut_before) == "merge";
        EXPECT_EQ(!cut.record().closing.empty() && cut.record().closing.front() == "merge", merge_left);
        EXPECT_EQ(testing::rev(cut.web, "main:fix.txt").empty(), merge_left);
        if (c.done_before_the_kill) c.done_before_the_kill(cut.h, cut.record());

        // Settled as the uncut close-out leaves it: done, its branch landed.
        const std::vector<std::string> lines{"0001: doing → done (run " + cut.first +
                                             " had finished; settled from its record)"};
        EXPECT_EQ(queue::reconcile_tasks(cut.h.ws, cut.h.op, "web"), lines);
        cut.expect_each_step_once();

        // Nothing holds the next task: the pass runs it rather than triaging.
        const TaskList list = taskstore::list_tasks(cut.h.home, "web");
        const queue::NextTask next = queue::next_task(cut.h.ws, cut.h.op, "web", list.tasks,
                                                      TaskState::load(cut.h.home, "web"));
        ASSERT_TRUE(next.task);
        EXPECT_EQ(next.task->id, "0002");
        EXPECT_TRUE(next.held.empty()) << next.held.front();
        EXPECT_EQ(testing::fake_claude_calls(cut.h.calls_log).size(), 1u);
    }
}

// A settling merges into the person's checkout, asks for the review request and files the
// follow-ups: it holds the repository's run lock all the while, so no run of the repository
// starts meanwhile and publishes onto the branch being merged; once it is done the lock is
// free for the step's own run.
TEST(QueueStep, ASettlingHoldsTheRunLockForAsLongAsItWorks) {
    CutShortRun cut("merge");
    ASSERT_FALSE(cut.first.empty());
    const fs::path lock = workspace::lock_file(cut.h.home, "web");
    std::vector<std::string> seen;
    run::watch_steps([&](std::string_view step) {
        const pidfile::Holder holder = pidfile::holder(lock);
        seen.push_back(fmt::format("{} {}", step, holder.held && holder.pid == static_cast<std::uint32_t>(::getpid())));
        EXPECT_EQ(testing::message_of([&] { run::acquire_lock(cut.h.home, "web"); }),
                  fmt::format("a run for `web` is already in progress (pid {})", ::getpid()));
    });
    const std::vector<std::string> lines = queue::reconcile_tasks(cut.h.ws, cut.h.op, "web");
    run::watch_steps({});
    EXPECT_EQ(lines.size(), 1u);
    const std::vector<std::string> held{"merge true",      "follow-ups true",  "report line true",
                                        "store rows true", "loop memory true", "task true"};
    EXPECT_EQ(seen, held);
    EXPECT_FALSE(pidfile::holder(lock).held);
    cut.expect_each_step_once();
}

TEST(QueueStep, TheFirstRunnableTaskRunsUnderTheLabelsId) {
    testing::QueueHome h;
    h.configure("[loop]\nmax_attempts = 2\n[repos.web]\ngate = \"true\"\n");
    Task tried = h.file("web", "Tried twice");
    tried.attempts = 2;
    taskstore::save_task(h.home, "web", tried);
    Task waiting = h.file("web", "Waits on the third");
    waiting.after = {"0004"};
    taskstore::save_task(h.home, "web", waiting);
    h.file("web", "Deploy it");
    const Task runnable = h.file("web", "Document the flags", "small");
    TaskState memory = TaskState::load(h.home, "web");
    memory.tasks["0004"].last_model = "opus";  // its last run ended on opus
    memory.save();

    testing::LogCapture log("tolvo_cli::queue");
    const std::optional<RunRecord> rec = queue::work_one(h.ws, h.op, "web", nullptr, std::stop_token());

    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->task, "0004");
    EXPECT_EQ(rec->status, RunStatus::Passed);
    EXPECT_EQ(h.runs(), std::vector<std::string>{rec->id});
    const std::string label = "[" + rec->id + "] web:";
    EXPECT_EQ(
        labelled(log.text(), label),
        (std::vector<std::string>{
            "info task 0003 handed to a person before a run — human-power: needs a deploy — a run has none of that; "
            "do it by hand, or label the task `trusted` if the text only mentions it",
            "info skipped 0001: 2 attempts already — leaving it for a human",
            "info skipped 0002: waiting on 0004",
            "info task 0004 — Document the flags",
        }));

    // The person has the task the run could not do; the run ran the next one.
    const Task handed = task_of(h, "0003");
    EXPECT_EQ(handed.assignee, "human");
    EXPECT_EQ(handed.status, TaskStatus::Open);
    EXPECT_EQ(handed.note.rfind("intake: needs a deploy", 0), 0u) << handed.note;
    const std::vector<json::Value> calls = testing::fake_claude_calls(h.calls_log);
    ASSERT_EQ(calls.size(), 1u);
    const auto& argv = calls[0].find("argv")->as_array();
    EXPECT_EQ(argv[13].as_string(), "opus");  // started at its last model
    EXPECT_EQ(argv[15].as_string(), "5.00");  // a small task's budget

    const TaskMemory m = TaskState::load(h.home, "web").entry("0004");
    EXPECT_EQ(m.attempts, 1u);
    EXPECT_EQ(m.last_run, rec->id);
    EXPECT_EQ(m.last_status, "passed");
    EXPECT_EQ(m.last_model, "opus");
}

TEST(QueueStep, NothingRunsWithoutAGateOrAfterAStop) {
    testing::QueueHome h;  // a repository without a manifest, and no gate configured
    h.configure("[repos.web]\nloop = true\n");
    const Task t = h.file("web", "Fix it");
    const std::string before = testing::read(t.file);
    {
        testing::LogCapture log("tolvo_cli::queue");
        EXPECT_FALSE(queue::work_one(h.ws, h.op, "web", nullptr, std::stop_token()));
        EXPECT_NE(log.text().find("] web: no gate could be inferred — refusing an ungated unattended run\n"),
                  std::string::npos)
            << log.text();
    }
    h.configure("[repos.web]\ngate = \"true\"\n");
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(queue::work_one(h.ws, h.op, "web", nullptr, stopped.get_token()));

    EXPECT_TRUE(h.runs().empty());
    EXPECT_EQ(testing::read(t.file), before);
    EXPECT_FALSE(fs::exists(h.home / "memory"));
}

TEST(QueueStep, ARunThatCannotStartIsTheStepsErrorAndLeavesNoMemory) {
    testing::QueueHome h;
    h.configure("[repos.web]\ngate = \"true\"\n");
    h.file("web", "Fix it");
    const testing::LockHolder other(h.home / "locks" / "web.lock");  // a run in another process
    EXPECT_EQ(testing::message_of([&] { queue::work_one(h.ws, h.op, "web", nullptr, std::stop_token()); }),
              "a run for `web` is already in progress (pid " + std::to_string(other.pid()) + ")");
    EXPECT_FALSE(fs::exists(h.home / "memory"));
    EXPECT_EQ(task_of(h, "0001").status, TaskStatus::Open);
}

}  // namespace
}  // namespace tolvo
