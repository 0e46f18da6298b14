// `tolvo daemon` as a person runs it: one tick with --once, the lock among daemons started
// together, the stop events and `--stop` against a waiting daemon, a stop during a tick that
// lets the run finish, and `--force` against a tick busy past the 30 s of patience.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "git_fixture.hpp"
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

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using testing::eventually;

/// `tolvo args…` running on a thread of its own; killed if it is still up when this goes.
class Background {
public:
    // The process id arrives through a callback on the worker thread, so the constructor waits
    // until it is set and callers can use `pid()` straight away. The thread keeps a reference to
    // `h` and a pointer to this object, so `h` must outlive it and the object must stay where it
    // is.
    Background(const testing::TolvoHome& h, std::vector<std::string> args, testing::RunOptions o = {}) {
        o.on_start = [this](long long p) { pid_ = p; };
        // Longer than the 120 s turn used below, so this limit does not end that daemon before the
        // test does.
        o.timeout = 150s;
        thread_ = std::jthread([this, &h, args = std::move(args), o = std::move(o)] {
            result_ = h.tolvo(args, o);
            // Set after `result_` is stored, so a caller that sees `done()` knows the result is
            // complete.
            done_ = true;
        });
        EXPECT_TRUE(eventually([this] { return pid_ != 0; }));
    }
    // Without the kill, joining the thread would wait for a daemon that has no reason to exit. It
    // is skipped once `done_` is set, because the process has ended by then and its id may have
    // been given to another.
    ~Background() {
        if (!done_ && pid_ != 0) ::kill(static_cast<pid_t>(pid_.load()), SIGKILL);
    }
    long long pid() const { return pid_; }
    bool done() const { return done_; }
    /// How it ended, once it has.
    const testing::RunResult& result() {
        // The first call waits for the process to end and joins the thread; later calls return the
        // same stored result.
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    std::atomic<long long> pid_{0};
    std::atomic<bool> done_{false};
    testing::RunResult result_;
    // Declared last so that it is destroyed, and so joined, first, while the members its thread
    // writes to still exist.
    std::jthread thread_;
};

class DaemonE2e : public testing::TolvoWebTest {
protected:
    fs::path lock = home / "daemon.lock";
    fs::path state = home / "daemon-state.json";
    fs::path scenario = tmp.path() / "scenario.json";
    fs::path calls_log = tmp.path() / "scenario.json.calls";

    // An empty stanza leaves looping off, so a daemon started on this file ticks without starting
    // a run.
    void SetUp() override { testing::write(home / "operator.toml", "[repos.web]\n"); }

    testing::RunOptions env() const {
        testing::RunOptions o;
        o.env = {{"TOLVO_CLAUDE_BIN", (testing::fakes_dir() / "claude").string()},
                 {"TOLVO_FAKE_CLAUDE", scenario.string()}};
        return o;
    }

    /// A looped `web` with one task whose turn the stand-in claude takes `seconds` over.
    void busy_turn(int seconds) const {
        // Looping needs both the global switch and the repository's own. The gate is the command
        // `true`, which succeeds at once, so the run's outcome does not hang on a real build.
        testing::write(home / "operator.toml", "[loop]\nenabled = true\n[repos.web]\nloop = true\ngate = \"true\"\n");
        // The scenario holds a single call that reports success; `busy_turn(3)` ends it with
        // `"sleep":3`.
        testing::write(scenario, R"({"calls":[{"events":[{"type":"result","result":"Done.","total_cost_usd":0.1}],)"
                                 R"("sleep":)" +
                                     std::to_string(seconds) + "}]}");
        Task t = Task::make("", "Fix the thing", "");
        taskstore::file_task(home, "web", t);
    }

    bool claude_started() const { return fs::exists(calls_log) && fs::file_size(calls_log) > 0; }
    std::string pid_line(long long pid) const { return std::to_string(pid) + "\n"; }
};

TEST_F(DaemonE2e, OnceOnTheStarterTicksStampsTodayAndLeavesNoLock) {
    // Both files come from the fixture and must go: the first so that the missing-config error can
    // be seen, the second so that the log reports 0 repositories.
    fs::remove(home / "operator.toml");
    fs::remove(home / "repos.toml");
    const testing::RunResult none = tolvo({"daemon", "--once"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err.rfind("error: no operator config at " + (home / "operator.toml").string(), 0), 0u) << none.err;
    EXPECT_FALSE(fs::exists(lock));

    ASSERT_EQ(tolvo({"daemon", "--init"}).code, 0);
    // The day is taken on both sides of the command because midnight may pass while it runs; a
    // state file stamped with either day is accepted.
    const std::string before = clock::day_stamp(clock::now());
    const testing::RunResult r = tolvo({"daemon", "--once"});
    const std::string after = clock::day_stamp(clock::now());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, " INFO tolvo_cli::daemon: daemon up: tick every 600s, 0 repo(s), loop off\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "daemon stopping")) << r.out;
    EXPECT_FALSE(fs::exists(lock));
    // With no repositories, one tick still stamps the review, review debt and pathological days,
    // while the triage and stale days stay empty.
    const auto form = [](const std::string& day) {
        return "{\n  \"last_triage_day\": \"\",\n  \"last_review_day\": \"" + day +
               "\",\n  \"last_review_debt_day\": \"" + day +
               "\",\n  \"last_review_debt_repos\": [],\n  \"last_pathological_day\": \"" + day +
               "\",\n  \"last_stale_day\": \"\"\n}";
    };
    const std::string text = testing::read(state);
    EXPECT_TRUE(text == form(before) || text == form(after)) << text;
}

TEST_F(DaemonE2e, OfFiveStartedAtOnceExactlyOneRunsAndStopEndsIt) {
    // All five find the same stale lock and may try to take it over together, which is the moment
    // when two could both believe they own it.
    testing::write(lock, "2147483646\n");  // left by a daemon long gone
    std::vector<std::unique_ptr<Background>> daemons;
    for (int i = 0; i < 5; ++i)
        daemons.push_back(std::make_unique<Background>(*this, std::vector<std::string>{"daemon"}));
    // Four exits leave one candidate, and only then can the loop below pick it out as the daemon
    // that is not done.
    ASSERT_TRUE(eventually(
        [&] { return std::count_if(daemons.begin(), daemons.end(), [](const auto& d) { return d->done(); }) == 4; }));
    Background* running = nullptr;
    for (auto& d : daemons) {
        if (!d->done()) running = d.get();
    }
    ASSERT_NE(running, nullptr);
    for (auto& d : daemons) {
        if (d.get() == running) continue;
        EXPECT_EQ(d->result().code, 1);
        // Each loser must name the winner's process id, not the stale one that was in the lock at
        // the start.
        EXPECT_EQ(d->result().err, "error: a daemon is already running (pid " + std::to_string(running->pid()) + ")\n");
    }
    EXPECT_TRUE(eventually([&] { return fs::exists(state); }));
    EXPECT_EQ(testing::read(lock), pid_line(running->pid()));

    const testing::RunResult stop = tolvo({"daemon", "--stop"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    const std::string asked = "asked the daemon (pid " + std::to_string(running->pid()) + ") to stop\n";
    // The stop may arrive during the first tick or after it, so the waiting line may or may not be
    // printed.
    EXPECT_TRUE(stop.out == asked + "daemon stopped\n" ||
                stop.out == asked + "waiting for the tick in flight to finish…\ndaemon stopped\n")
        << stop.out;
    EXPECT_EQ(running->result().code, 0) << running->result().err;
    EXPECT_TRUE(running->result().out.ends_with(" INFO tolvo_cli::daemon: daemon stopping (shutdown)\n"))
        << running->result().out;
    EXPECT_FALSE(fs::exists(lock));
}

TEST_F(DaemonE2e, EachStopEventEndsAWaitingDaemonUnderItsName) {
    const std::pair<int, const char*> events[] = {{SIGINT, "Ctrl-C"},
                                                  {SIGHUP, "console closed"},
                                                  {SIGQUIT, "Ctrl-Break"}};
    for (const auto& [signo, name] : events) {
        // Removed in each round so that the wait below sees this daemon's first tick and not the
        // file left by the previous one.
        fs::remove(state);
        Background daemon(*this, {"daemon"});
        ASSERT_TRUE(eventually([&] { return fs::exists(state); })) << name;
        ::kill(static_cast<pid_t>(daemon.pid()), signo);
        EXPECT_EQ(daemon.result().code, 0) << name << daemon.result().err;
        EXPECT_TRUE(
            daemon.result().out.ends_with(std::string(" INFO tolvo_cli::daemon: daemon stopping (") + name + ")\n"))
            << daemon.result().out;
        EXPECT_FALSE(fs::exists(lock)) << name;
    }
}

TEST_F(DaemonE2e, ALockThatNamesNoDaemonNeverBlocksAndIsNeverSignalled) {
    const testing::Sleeper stranger;
    // The first id belongs to a live process that is not a daemon, so finding the process alive is
    // not enough to trust the lock. The others must not reach `kill` either: 0 would address the
    // caller's own process group, and 4294967295 becomes -1 as a 32-bit signed id, which addresses
    // every process the caller may signal.
    const std::string texts[] = {pid_line(stranger.pid()), "2147483646\n", "0\n", "4294967295\n", "garbage\n"};
    for (const auto& text : texts) {
        testing::write(lock, text);
        const testing::RunResult stop = tolvo({"daemon", "--stop"});
        EXPECT_EQ(stop.code, 0) << stop.err;
        EXPECT_EQ(stop.out, "no daemon running (removed the stale " + lock.string() + ")\n") << text;
        EXPECT_FALSE(fs::exists(lock)) << text;

        // Written again because `--stop` has just removed it; this time a starting daemon must
        // take the stale lock over and clear it on exit.
        testing::write(lock, text);
        const testing::RunResult once = tolvo({"daemon", "--once"});
        EXPECT_EQ(once.code, 0) << text << once.err;
        EXPECT_FALSE(fs::exists(lock)) << text;
    }
    EXPECT_TRUE(testing::still_running(stranger.pid()));
    EXPECT_EQ(tolvo({"daemon", "--stop"}).out, "no daemon running\n");
}

TEST_F(DaemonE2e, AStopDuringATickLetsTheRunFinishFirst) {
    busy_turn(3);
    Background daemon(*this, {"daemon"}, env());
    ASSERT_TRUE(eventually([&] { return claude_started(); }));
    const testing::RunResult stop = tolvo({"daemon", "--stop"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "asked the daemon (pid " + std::to_string(daemon.pid()) +
                            ") to stop\nwaiting for the tick in flight to finish…\ndaemon stopped\n");
    EXPECT_EQ(daemon.result().code, 0) << daemon.result().err;
    EXPECT_TRUE(daemon.result().out.ends_with(" INFO tolvo_cli::daemon: daemon stopping (shutdown)\n"))
        << daemon.result().out;
    EXPECT_EQ(RunRecord::load(only_run()).status, RunStatus::Passed);
    // One call means that the daemon finished the turn in flight and did not start another after
    // being asked to stop.
    EXPECT_EQ(testing::fake_claude_calls(calls_log).size(), 1u);
    EXPECT_FALSE(fs::exists(lock));
}

// The one test that waits out the 30 s of patience: only a real daemon that outlives them
// shows that --force kills it and that the next tick cleans up after it.
TEST_F(DaemonE2e, ForceKillsATickBusyPastThePatienceAndTheNextTickReapsItsRun) {
    busy_turn(120);
    Background daemon(*this, {"daemon"}, env());
    ASSERT_TRUE(eventually([&] { return claude_started(); }));
    const std::string pid = std::to_string(daemon.pid());
    testing::RunOptions wait_long;
    // The stop command itself sits through the 30 s of patience before it kills, so it needs a
    // limit well above that.
    wait_long.timeout = 90s;
    const testing::RunResult stop = tolvo({"daemon", "--stop", "--force"}, wait_long);
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "asked the daemon (pid " + pid + ") to stop\nwaiting for the tick in flight to finish…\n" +
                            "killed the daemon (pid " + pid +
                            ") — anything the run in flight had not committed is lost\n");
    EXPECT_EQ(daemon.result().exit.signal, SIGKILL);
    // SIGKILL gives the daemon no chance to clean up, so the lock must have been removed by the
    // `--stop` command.
    EXPECT_FALSE(fs::exists(lock));

    const fs::path run = only_run();
    const RunRecord left = RunRecord::load(run);
    // The killed daemon could not close its record, so the run still reads as running until a
    // later tick deals with it.
    EXPECT_EQ(left.status, RunStatus::Running);
    ASSERT_TRUE(left.claude_pid.has_value());
    EXPECT_TRUE(testing::still_running(*left.claude_pid));  // its own process group outlived the daemon

    // Without the `[loop]` table the global switch is off, so the tick has only the old run to
    // deal with.
    testing::write(home / "operator.toml", "[repos.web]\nloop = true\ngate = \"true\"\n");  // no new run
    const testing::RunResult next = tolvo({"daemon", "--once"}, env());
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_TRUE(contains(next.out, " WARN tolvo_cli::daemon: reaped stale run " + left.id + "\n")) << next.out;
    EXPECT_EQ(RunRecord::load(run).status, RunStatus::Failed);
    EXPECT_TRUE(testing::ends_within(*left.claude_pid, 10s));
}

}  // namespace
}  // namespace tolvo
