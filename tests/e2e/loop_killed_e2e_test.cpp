// `tolvo loop` killed outright after its run recorded how it ended but before the run's task
// heard of it: the next pass takes the outcome from the record instead of working the task
// again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "config/workspace_layout.hpp"
#include "git_fixture.hpp"
#include "queue/memory.hpp"
#include "records/record.hpp"
#include "support/fake_claude.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;

/// True when another open of the directory `dir` holds its flock.
bool locked_elsewhere(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

class LoopKilledE2e : public testing::TolvoWebTest {
protected:
    fs::path scenario = tmp.path() / "scenario.json";
    fs::path calls_log = tmp.path() / "scenario.json.calls";

    void SetUp() override {
        testing::write(home / "operator.toml", "[repos.web]\nloop = true\ngate = \"true\"\n");
        // The turn commits its work and takes a moment, long enough to catch the task doing.
        testing::write(scenario, R"({"calls":[{"write":{"fix.txt":"fixed\n"},"commit":"Fix it","sleep":1,)"
                                 R"("events":[{"type":"result","result":"Done.","total_cost_usd":0.1}]}]})");
    }

    testing::RunOptions env() const {
        testing::RunOptions o;
        o.env = {{"TOLVO_CLAUDE_BIN", (testing::fakes_dir() / "claude").string()},
                 {"TOLVO_FAKE_CLAUDE", scenario.string()}};
        return o;
    }

    Task task() const { return taskstore::find_task(home, "web", "0001"); }
};

TEST_F(LoopKilledE2e, ARunThatRecordedItsEndIsSettledFromItsRecordAndNotWorkedAgain) {
    Task t = Task::make("", "Fix it", "");
    taskstore::file_task(home, "web", t);
    const fs::path tasks = workspace::repo_tasks_dir(home, "web");
    const fs::path release = tmp.path() / "release";

    std::atomic<long long> pid{0};
    std::jthread loop([&] {
        testing::RunOptions o = env();
        o.on_start = [&](long long p) { pid = p; };
        (void)tolvo({"loop", "--once", "--no-triage"}, o);
    });
    ASSERT_TRUE(eventually([&] { return pid != 0 && task().status == TaskStatus::Doing; }));
    // Every write of a task file waits for the task folder's lock: held here, the run's
    // close-out stops right before the task's update.
    std::jthread holder([&] {
        (void)testing::run_program({"flock", "-o", tasks.string(), "sh", "-c",
                                    "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done"});
    });
    ASSERT_TRUE(eventually([&] { return locked_elsewhere(tasks); }));
    const fs::path run = only_run();
    ASSERT_TRUE(eventually([&] { return RunRecord::load(run).status != RunStatus::Running; }));
    ::kill(-static_cast<pid_t>(pid.load()), SIGKILL);
    loop.join();
    testing::write(release, "");
    holder.join();

    const RunRecord rec = RunRecord::load(run);
    ASSERT_EQ(rec.status, RunStatus::Passed);
    ASSERT_TRUE(rec.pushed);
    ASSERT_EQ(task().status, TaskStatus::Doing);  // cut short where the task had not heard of it
    EXPECT_FALSE(fs::exists(home / "memory" / "web.json"));

    // The next pass settles it from the record: up for review on the run's branch.
    testing::RunResult r = tolvo({"loop", "--once", "--no-triage"}, env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("0001: doing → review (run " + rec.id + " had finished; settled from its record)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(task().status, TaskStatus::Review);
    EXPECT_EQ(task().branch, rec.branch);
    EXPECT_EQ(task().run, rec.id);
    EXPECT_EQ(task().attempts, 1u);
    const TaskMemory m = TaskState::load(home, "web").entry("0001");
    EXPECT_EQ(m.attempts, 1u);
    EXPECT_EQ(m.last_run, rec.id);
    EXPECT_EQ(m.branch, rec.branch);

    // Once the branch is merged the task is done, and it was never worked a second time.
    testing::git(checkout, {"merge", "-q", "--ff-only", rec.branch});
    r = tolvo({"loop", "--once", "--no-triage"}, env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(task().status, TaskStatus::Done);
    EXPECT_EQ(testing::fake_claude_calls(calls_log).size(), 1u);
    EXPECT_EQ(only_run(), run);  // no second run
}

}  // namespace
}  // namespace tolvo
