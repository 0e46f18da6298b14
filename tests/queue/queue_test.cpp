// The hold rules the loop applies before starting a task, on a real repository.
#include <gtest/gtest.h>

#include <filesystem>

#include "git_fixture.hpp"
#include "config/operator.hpp"
#include "queue/queue.hpp"
#include "records/record.hpp"
#include "tasks/taskstore.hpp"
#include "config/workspace.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;

class Queue : public testing::GitTest {
protected:
    void SetUp() override {
        testing::init_repo(repo);
        commit_file(repo, "a", "1", "first");
        git(repo, {"branch", "merged"});
        git(repo, {"checkout", "-q", "-b", "feat"});
        commit_file(repo, "b", "2", "feature");
        git(repo, {"checkout", "-q", "main"});
        commit_file(repo, "c", "3", "main moves on");
        ws.home = tmp.path() / "home";
        ws.registry.repos["web"] = RepoEntry{repo.string()};
    }

    std::string hold(const Task& t, const std::vector<Task>& tasks, const TaskMemory& mem = {}) {
        return queue::hold_reason(ws, "web", t, tasks, mem, op, now);
    }

    fs::path repo = tmp.path() / "repo";
    Workspace ws;
    operator_::Operator op;
    clock::Timestamp now = *clock::parse_rfc3339("2026-08-24T19:00:00Z");
};

Task mk(std::string id, std::string parent = "", std::string branch = "") {
    Task t;
    t.id = std::move(id);
    t.parent = std::move(parent);
    t.branch = std::move(branch);
    t.created = "2026-01-01T00:00:00Z";
    return t;
}

TEST_F(Queue, BranchPending) {
    EXPECT_FALSE(queue::branch_pending(ws, "web", ""));
    EXPECT_FALSE(queue::branch_pending(ws, "web", "nope"));
    EXPECT_FALSE(queue::branch_pending(ws, "web", "merged"));
    EXPECT_FALSE(queue::branch_pending(ws, "web", "main"));
    EXPECT_TRUE(queue::branch_pending(ws, "web", "feat"));
    EXPECT_FALSE(queue::branch_pending(ws, "other", "feat"));
}

TEST_F(Queue, BranchPendingWhenTheDefaultBranchDoesNotResolve) {
    git(repo, {"config", "tolvo.defaultBranch", "gone"});
    EXPECT_TRUE(queue::branch_pending(ws, "web", "merged"));
}

TEST_F(Queue, HoldRulesInOrder) {
    const Task t = mk("0001");
    EXPECT_EQ(hold(t, {t}), "");

    // 1: an unsettled child holds its parent, before anything else.
    EXPECT_EQ(hold(t, {t, mk("0002", "0001")}), "waiting on subtask 0002");

    // 2: a settled child whose branch is not merged yet.
    Task child = mk("0002", "0001", "feat");
    child.status = TaskStatus::Done;
    EXPECT_EQ(hold(t, {t, child}), "child 0002's branch feat is waiting to be merged");
    child.branch = "merged";
    EXPECT_EQ(hold(t, {t, child}), "");

    // 3: the last run was misconfigured.
    TaskMemory mem;
    mem.last_status = "misconfigured";
    EXPECT_EQ(hold(t, {t}, mem),
              "misconfigured — the gate fails on the environment, not the code (see `tolvo doctor`); fix it, "
              "then `tolvo task retry web 0001`");

    // 3: when the model's program was the cause, its record says what to fix; a record that
    // blames the gate, or none at all, gives the gate's advice.
    struct Case {
        const char* detail;  ///< nullptr: no record
        std::string reason;
    };
    const std::string gate_advice =
        "misconfigured — the gate fails on the environment, not the code (see `tolvo doctor`); fix it, then "
        "`tolvo task retry web 0001`";
    const Case cases[] = {
        {"claude is not logged in — run `claude` once to log in",
         "misconfigured — claude is not logged in — run `claude` once to log in; fix it, then `tolvo task retry web "
         "0001`"},
        {"the gate fails on the environment, not the code — see tolvo doctor", gate_advice},
        {nullptr, gate_advice},
    };
    mem.last_run = "00000000000000c1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail ? c.detail : "no record");
        fs::remove_all(ws.home / "runs");
        if (c.detail != nullptr) {
            RunRecord rec;
            rec.id = mem.last_run;
            rec.repo = "web";
            rec.status = RunStatus::Misconfigured;
            rec.detail = c.detail;
            rec.created_at = "2026-08-24T18:00:00Z";
            testing::write(ws.home / "runs" / mem.last_run / "run.json", rec.to_json());
        }
        EXPECT_EQ(hold(t, {t}, mem), c.reason);
    }
    mem.last_run.clear();

    // 4: the task file's attempts reach the cap (0 counts as 1).
    Task tried = t;
    tried.attempts = 3;
    EXPECT_EQ(hold(tried, {tried}), "3 attempts already — leaving it for a human");
    tried.attempts = 1;
    EXPECT_EQ(hold(tried, {tried}), "");
    op.loop.max_attempts = 0;
    EXPECT_EQ(hold(tried, {tried}), "1 attempts already — leaving it for a human");
    op.loop.max_attempts = 3;

    // 5: the memory's branch waits, but only once the loop has tried the task.
    mem = {};
    mem.branch = "feat";
    EXPECT_EQ(hold(t, {t}, mem), "");
    mem.attempts = 1;
    EXPECT_EQ(hold(t, {t}, mem), "branch feat is waiting to be merged");

    // 7: retried too recently; a time in the future holds too, an unparsable one does not.
    mem = {};
    mem.last_at = "2026-08-24T18:50:00Z";
    EXPECT_EQ(hold(t, {t}, mem), "retried too recently (last run 2026-08-24T18:50:00Z)");
    mem.last_at = "2026-08-24T17:59:00Z";
    EXPECT_EQ(hold(t, {t}, mem), "");
    mem.last_at = "2026-08-25T00:00:00Z";
    EXPECT_EQ(hold(t, {t}, mem), "retried too recently (last run 2026-08-25T00:00:00Z)");
    mem.last_at = "last week";
    EXPECT_EQ(hold(t, {t}, mem), "");
}

TEST_F(Queue, RunBranchWaitingHoldsEveryTask) {
    git(repo, {"branch", "tolvo", "feat"});
    EXPECT_EQ(hold(mk("0001"), {mk("0001")}),
              "branch tolvo is waiting to be merged — every run rebuilds it, so starting one now would discard "
              "that work");
}

TEST_F(Queue, NextTaskPassesOverHeldTasksAndNamesThem) {
    Task mine = mk("0001");
    mine.assignee = "human";  // not the loop's: passed over without a line
    Task tried = mk("0002");
    tried.attempts = 5;
    Task misconfigured = mk("0003");
    Task waiting = mk("0004");
    waiting.after = {"0006"};
    Task free = mk("0005");
    Task later = mk("0006");
    later.attempts = 9;  // after the chosen one: never looked at
    const std::vector<Task> tasks = {mine, tried, misconfigured, waiting, free, later};
    TaskState memory;
    memory.tasks["0003"].last_status = "misconfigured";

    queue::NextTask next = queue::next_task(ws, op, "web", tasks, memory, now);
    ASSERT_TRUE(next.task);
    EXPECT_EQ(next.task->id, "0005");
    EXPECT_EQ(next.held, (std::vector<std::string>{
                             "0002: 5 attempts already — leaving it for a human",
                             "0003: misconfigured — the gate fails on the environment, not the code (see `tolvo "
                             "doctor`); fix it, then `tolvo task retry web 0003`",
                             "0004: waiting on 0006",
                         }));

    // With every loop task held, the lines name them all and nothing may start.
    memory.tasks["0005"].last_at = "2026-08-24T18:30:00Z";
    next = queue::next_task(ws, op, "web", tasks, memory, now);
    EXPECT_FALSE(next.task);
    ASSERT_EQ(next.held.size(), 5u);
    EXPECT_EQ(next.held[3], "0005: retried too recently (last run 2026-08-24T18:30:00Z)");
    EXPECT_EQ(next.held[4], "0006: 9 attempts already — leaving it for a human");
    EXPECT_FALSE(queue::next_task(ws, op, "web", {}, memory, now).task);
}

TEST_F(Queue, FilingGivesTheNextIdAndNamesTheTaskOnFailure) {
    Task t = Task::make("", "First", "");
    const std::string path = taskstore::file_task(ws.home, "web", t);
    EXPECT_EQ(t.id, "0001");
    EXPECT_EQ(path, (ws.home / "tasks" / "web" / "0001-first.md").string());
    EXPECT_EQ(taskstore::list_tasks(ws.home, "web").tasks.size(), 1U);

    // The context names the id when the task has one, and no empty id when it has none.
    for (const auto& [id, context] :
         {std::pair<std::string, std::string>{"", "filing a new task"}, {"0007", "filing task 0007"}}) {
        Task bad = Task::make(id, "Second", "");
        try {
            taskstore::file_task(ws.home, "no/such", bad);
            ADD_FAILURE() << "filed under an unusable name";
        } catch (const Error& e) {
            EXPECT_EQ(e.chain().front(), context) << e.message();
        }
    }
}

}  // namespace
}  // namespace tolvo
