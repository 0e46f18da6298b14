// `tolvo loop` killed outright after its run recorded how it ended but before the run's task
// heard of it: the next pass finishes the run's close-out from its record instead of working
// the task again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/workspace_layout.hpp"
#include "frame/entry.hpp"
#include "git/work_advance.hpp"
#include "git_fixture.hpp"
#include "queue/memory.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "run/closeout.hpp"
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

    /// Runs `tolvo loop --once` in a child of this test program with `stop` (the child's
    /// TOLVO_TEST_* settings) until it says it stopped in the file `stopped`, then kills it
    /// outright.
    void kill_loop_where(const std::vector<std::pair<std::string, std::string>>& stop, const fs::path& stopped) {
        std::atomic<long long> pid{0};
        std::jthread loop([&] {
            testing::RunOptions o = env();
            o.env.emplace("TOLVO_HOME", home.string());
            o.env.emplace("HOME", tmp.path().string());
            o.env.emplace("GIT_CONFIG_NOSYSTEM", "1");
            o.env.emplace("TOLVO_TEST_STOPPED", stopped.string());
            for (const auto& [key, value] : stop) o.env.emplace(key, value);
            o.on_start = [&](long long p) { pid = p; };
            (void)testing::run_program({"/proc/self/exe", "--gtest_filter=LoopKilledChild.Loop"}, o);
        });
        ASSERT_TRUE(eventually([&] { return fs::exists(stopped); }));
        ::kill(-static_cast<pid_t>(pid.load()), SIGKILL);
    }

    void killed_in_the_merge(const std::vector<std::string>& points);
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
    // The close-out's last save of the record comes right before the task's update, which the
    // lock holds back.
    ASSERT_TRUE(eventually([&] {
        const RunRecord r = RunRecord::load(run);
        return r.status != RunStatus::Running && r.closing.empty();
    }));
    ::kill(-static_cast<pid_t>(pid.load()), SIGKILL);
    loop.join();
    testing::write(release, "");
    holder.join();

    const RunRecord rec = RunRecord::load(run);
    ASSERT_EQ(rec.status, RunStatus::Passed);
    ASSERT_TRUE(rec.pushed);
    ASSERT_EQ(task().status, TaskStatus::Doing);  // cut short where the task had not heard of it
    // The loop memory is kept before the task hears of the outcome.
    EXPECT_EQ(TaskState::load(home, "web").entry("0001").last_run, rec.id);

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
    EXPECT_EQ(m.attempts, 1u);  // not counted a second time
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

// The loop this test program runs in a child process of its own when LoopKilledE2e asks it
// to: `tolvo loop --once` through the program's entry, stopped before the close-out step
// TOLVO_TEST_STOP_BEFORE names or at the point of an advance of a checkout that
// TOLVO_TEST_STOP_IN_ADVANCE names, where it says so in the file TOLVO_TEST_STOPPED and waits
// to be killed. With TOLVO_TEST_MAIN_COMMIT, a person commits on main in that checkout right
// before the close-out's merge.
TEST(LoopKilledChild, Loop) {
    const char* step = std::getenv("TOLVO_TEST_STOP_BEFORE");
    const char* point = std::getenv("TOLVO_TEST_STOP_IN_ADVANCE");
    const char* stopped = std::getenv("TOLVO_TEST_STOPPED");
    const char* main_commit = std::getenv("TOLVO_TEST_MAIN_COMMIT");
    if ((step == nullptr && point == nullptr) || stopped == nullptr) GTEST_SKIP() << "only run by LoopKilledE2e";
    const auto stop_here = [stopped = fs::path(stopped)](std::string_view at) {
        testing::write(stopped, std::string(at));
        for (;;) ::pause();
    };
    run::watch_steps([=](std::string_view at) {
        if (main_commit != nullptr && at == run::kMergeStep) {
            testing::commit_file(main_commit, "own.txt", "the person's own\n", "mine");
        }
        if (step != nullptr && at == step) stop_here(at);
    });
    if (point != nullptr) {
        git::work::watch_advance([=](std::string_view at) {
            if (at == point) stop_here(at);
        });
    }
    std::vector<std::string> args{"tolvo", "loop", "--once"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    (void)frame::entry(static_cast<int>(args.size()), argv.data());
    ADD_FAILURE() << "the loop never reached " << (step != nullptr ? step : point);
}

// With merge = "auto", `tolvo loop` killed after its run's passed record and before the
// merge: the next pass lands the run, settles its task done and goes on to the next task,
// instead of holding the queue behind an unmerged run branch and triaging it.
TEST_F(LoopKilledE2e, AnAutoMergeKilledBeforeItLandsIsLandedByTheNextPass) {
    testing::write(home / "operator.toml", "[repos.web]\nloop = true\ngate = \"true\"\nmerge = \"auto\"\n");
    testing::write(scenario, R"({"calls":[)"
                             R"({"write":{"fix.txt":"fixed\n"},"commit":"Fix it","events":[)"
                             R"({"type":"result","result":"Done.","total_cost_usd":0.1}]},)"
                             R"({"write":{"polish.txt":"polished\n"},"commit":"Polish it","events":[)"
                             R"({"type":"result","result":"Done.","total_cost_usd":0.1}]}]})");
    for (const char* title : {"Fix it", "Polish it"}) {
        Task t = Task::make("", title, "");
        taskstore::file_task(home, "web", t);
    }
    kill_loop_where({{"TOLVO_TEST_STOP_BEFORE", std::string(run::kMergeStep)}}, tmp.path() / "stopped");
    if (HasFatalFailure()) return;

    const fs::path run = only_run();
    const RunRecord rec = RunRecord::load(run);
    ASSERT_EQ(rec.status, RunStatus::Passed);
    ASSERT_TRUE(rec.pushed);
    ASSERT_FALSE(rec.closing.empty());
    EXPECT_EQ(rec.closing.front(), "merge");
    ASSERT_EQ(task().status, TaskStatus::Doing);
    EXPECT_EQ(testing::rev(checkout, "main:fix.txt"), "");  // not landed

    // The next pass, triage allowed, finishes the close-out with its merge and runs task 2.
    const testing::RunResult r = tolvo({"loop", "--once"}, env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("0001: doing → done (run " + rec.id + " had finished; settled from its record)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(testing::git_line(checkout, {"show", "main:fix.txt"}), "fixed");
    EXPECT_EQ(testing::git_line(checkout, {"show", "main:polish.txt"}), "polished");
    EXPECT_EQ(testing::git_line(checkout, {"rev-list", "--count", "--merges", "main"}), "0");
    EXPECT_EQ(task().status, TaskStatus::Done);
    EXPECT_EQ(taskstore::find_task(home, "web", "0002").status, TaskStatus::Done);
    EXPECT_TRUE(RunRecord::load(run).closing.empty());
    EXPECT_NE(record::read_log(run).find("] auto-merged tolvo → "), std::string::npos);
    // Two runs, no triage: the queue was not dry.
    EXPECT_EQ(testing::fake_claude_calls(calls_log).size(), 2u);
    std::size_t runs = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home / "runs")) ++runs;
    EXPECT_EQ(runs, 2u);
    EXPECT_EQ(TaskState::load(home, "web").entry("0001").attempts, 1u);
}

/// With merge = "auto" and the person's own commit on main, `tolvo loop` killed inside the
/// auto-merge's advance of the person's checkout at the first of `points`, and each later
/// pass killed inside its settling's merge at the next one: the pass after them all lands the
/// run's merge commit once, settles the task done and leaves the checkout clean.
void LoopKilledE2e::killed_in_the_merge(const std::vector<std::string>& points) {
    testing::write(home / "operator.toml", "[repos.web]\nloop = true\ngate = \"true\"\nmerge = \"auto\"\n");
    testing::write(scenario, R"({"calls":[{"write":{"fix.txt":"fixed\n"},"commit":"Fix it","events":[)"
                             R"({"type":"result","result":"Done.","total_cost_usd":0.1}]}]})");
    Task t = Task::make("", "Fix it", "");
    taskstore::file_task(home, "web", t);
    const std::string before = testing::rev(checkout, "main");
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE("killed at " + points[i]);
        std::vector<std::pair<std::string, std::string>> stop{{"TOLVO_TEST_STOP_IN_ADVANCE", points[i]}};
        if (i == 0) stop.emplace_back("TOLVO_TEST_MAIN_COMMIT", checkout.string());
        kill_loop_where(stop, tmp.path() / ("stopped" + std::to_string(i)));
        if (HasFatalFailure()) return;
        ASSERT_EQ(task().status, TaskStatus::Doing);
    }
    const fs::path run = only_run();
    const RunRecord rec = RunRecord::load(run);
    ASSERT_EQ(rec.status, RunStatus::Passed);

    const testing::RunResult r = tolvo({"loop", "--once", "--no-triage"}, env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("0001: doing → done (run " + rec.id + " had finished; settled from its record)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(task().status, TaskStatus::Done);
    EXPECT_EQ(testing::git_line(checkout, {"rev-list", "--count", "--merges", "main"}), "1");
    EXPECT_EQ(testing::rev(checkout, "main^2"), testing::rev(checkout, rec.branch));
    EXPECT_EQ(testing::git_line(checkout, {"log", "-1", "--format=%s", "main^1"}), "mine");
    EXPECT_EQ(testing::rev(checkout, "main^1^"), before);
    EXPECT_EQ(testing::git_line(checkout, {"show", "main:fix.txt"}), "fixed");
    EXPECT_EQ(testing::read(checkout / "fix.txt"), "fixed\n");
    EXPECT_EQ(testing::git(checkout, {"status", "--porcelain", "--untracked-files=all"}), "");
    for (const auto& e : fs::directory_iterator(checkout / ".git")) {
        EXPECT_FALSE(e.path().filename().string().starts_with("tolvo-advance")) << e.path().string();
    }
    EXPECT_FALSE(fs::exists(checkout / ".git/index.lock"));
    EXPECT_TRUE(RunRecord::load(run).closing.empty());
    EXPECT_EQ(testing::fake_claude_calls(calls_log).size(), 1u);
}

TEST_F(LoopKilledE2e, AnAutoMergeKilledWhileItWritesTheCheckoutIsLandedOnceByTheNextPass) {
    killed_in_the_merge({"wrote fix.txt"});
}

TEST_F(LoopKilledE2e, AnAutoMergeKilledAgainInTheSettlingsMergeIsLandedOnceByThePassAfter) {
    killed_in_the_merge({"index locked", "ref"});
}

}  // namespace
}  // namespace tolvo
