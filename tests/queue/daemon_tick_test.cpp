// The daemon's tick, and its loop of ticks and waits with the waits and the tick stood in for.
#include "queue/daemon_tick.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "queue/daemon.hpp"
#include "queue_fixture.hpp"
#include "records/record.hpp"
#include "support/fake_claude.hpp"
#include "support/logcapture.hpp"
#include "support/processes.hpp"
#include "support/record_series.hpp"

namespace tolvo::daemon {
namespace {

namespace fs = std::filesystem;

// Clears the pid and its start time, so the record points at no driving process. With the status
// "running" that is what makes a run stale.
RunRecord finished(const std::string& status = "passed") {
    RunRecord rec = RunRecord::create("", "web", RunMode::Prompt, "p", "true", "sonnet");
    rec.status = record::Status::parse(status);
    rec.pid.reset();
    rec.pid_started.reset();
    return rec;
}

TEST(DaemonTick, ReapsStaleRunsAndStripsAllButTheNewestFive) {
    testing::QueueHome h;
    h.configure("");
    std::vector<fs::path> dirs;
    for (int n = 1; n <= 7; ++n) {
        dirs.push_back(testing::save_nth(h.home, finished(), n));
        testing::write(dirs.back() / "work" / "file.txt", "left over\n");
    }
    const fs::path stale = testing::save_nth(h.home, finished("running"), 8);  // no pid: its driver is gone

    testing::LogCapture log("tolvo_cli::daemon");
    tick(h.ws, h.op);
    // Compares only the first two lines of the log, cut after the second newline, because the rest
    // of the tick may log more. Their order shows that reaping comes before the clean-up.
    EXPECT_EQ(log.text().substr(0, log.text().find("\n", log.text().find("\n") + 1) + 1),
              "warning reaped stale run 0000000000000008\ninfo gc: removed 3 old run dir(s)\n");
    EXPECT_EQ(RunRecord::load(stale).status, RunStatus::Failed);
    // The reaped run 8 counts among the newest five, so 4 to 8 are kept and 1 to 3 lose their work
    // directories: 8 - 5 = 3, as logged. The records themselves stay, as the next check shows.
    for (int n = 1; n <= 7; ++n) EXPECT_EQ(fs::exists(dirs[n - 1] / "work"), n > 3) << n;
    EXPECT_TRUE(fs::exists(dirs[0] / "run.json"));
}

TEST(DaemonTick, RunsALoopPassOnlyWhenTheLoopIsEnabledAndNeverTriages) {
    struct Case {
        const char* loop;
        bool task;
        std::size_t runs;
    };
    // The first case leaves a waiting task alone because the loop is off. The last asks for triage
    // when idle and has no task, yet the tick must start no run for it.
    const Case cases[] = {
        {"enabled = false", true, 0},
        {"enabled = true", true, 1},
        {"enabled = true\ntriage_when_idle = true", false, 0},  // a dry queue is left dry
    };
    for (const auto& c : cases) {
        testing::QueueHome h;
        h.configure(std::string("[loop]\n") + c.loop + "\n[repos.web]\nloop = true\ngate = \"true\"\n");
        if (c.task) h.file("web", "Fix the thing");
        tick(h.ws, h.op);
        EXPECT_EQ(h.runs().size(), c.runs) << c.loop;
        // As many calls as runs, so a triage that called the model without leaving a run record
        // would show up here.
        EXPECT_EQ(testing::fake_claude_calls(h.calls_log).size(), c.runs) << c.loop;
        // The chores ran after the pass.
        EXPECT_TRUE(fs::exists(h.home / "daemon-state.json")) << c.loop;
    }
}

/// What `run` was seen to do through its hooks.
struct Seen {
    // Seconds asked for in each wait, including the zero waits that only look for a stop event
    // before a tick.
    std::vector<std::uint64_t> waits;
    std::vector<bool> loop_on;            // per tick: `[loop] enabled` of the running configuration
    std::vector<std::size_t> registered;  // per tick: repositories in the running registry
    std::vector<std::string> lock_texts;  // per tick: daemon.lock
    int registrations = 0;
};

// `wait` is given the number of the current wait, counted from 1, and answers with the name of a
// stop event or with nothing to go on. `seen` is held by reference and must outlive the hooks.
Hooks hooks_for(Seen& seen, const fs::path& home, std::function<std::optional<std::string>(std::size_t)> wait) {
    Hooks hooks;
    hooks.register_events = [&seen] { ++seen.registrations; };
    hooks.wait = [&seen, wait = std::move(wait)](std::uint64_t seconds) {
        // Noted before `wait` is called, so the size passed on is already this wait's own number.
        seen.waits.push_back(seconds);
        return wait(seen.waits.size());
    };
    hooks.tick = [&seen, home](const Workspace& ws, const operator_::Operator& op) {
        seen.loop_on.push_back(op.loop.enabled);
        seen.registered.push_back(ws.names().size());
        // Read during the tick, since the file is gone again once `run` returns.
        seen.lock_texts.push_back(testing::read(lock_path(home)));
    };
    return hooks;
}

TEST(DaemonRun, TicksUntilAStopEventWithEditsTakingEffectAtTheNextTick) {
    testing::QueueHome h;
    h.configure("[daemon]\ninterval_secs = 30\n[repos.web]\n[repos.api]\n");
    const std::string registry = testing::read(h.home / "repos.toml");
    Seen seen;
    const Hooks hooks = hooks_for(seen, h.home, [&](std::size_t n) -> std::optional<std::string> {
        // Wait 2 is the pause after the first tick, so the second tick is the first that could
        // pick up the broken file; it must run with the old settings.
        if (n == 2) testing::write(h.home / "operator.toml", "[loop]\nenabled = maybe\n");  // broken: kept out
        // Wait 4 follows the second tick. The valid configuration and the longer registry written
        // here are both seen by the third tick.
        if (n == 4) {
            testing::write(h.home / "operator.toml",
                           "[daemon]\ninterval_secs = 30\n[loop]\nenabled = true\n[repos.web]\n[repos.api]\n");
            // Points api at web's checkout, which gives the second name a path that really exists.
            testing::write(h.home / "repos.toml",
                           registry + "[repos.api]\npath = \"" + h.checkout("web").string() + "\"\n");
        }
        if (n == 6) return "Ctrl-C";
        return std::nullopt;
    });
    testing::LogCapture log("tolvo_cli::daemon");
    run(h.ws, false, hooks);

    EXPECT_EQ(seen.registrations, 1);
    // Each tick takes two waits: 0 to look for a stop event, then the pause. The pause is 60
    // seconds although 30 are configured. Wait 6, the pause after the third tick, brings the stop,
    // so no fourth tick follows.
    EXPECT_EQ(seen.waits, (std::vector<std::uint64_t>{0, 60, 0, 60, 0, 60}));
    // False at the second tick because the broken file was kept out, true at the third from the
    // repaired one.
    EXPECT_EQ(seen.loop_on, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(seen.registered, (std::vector<std::size_t>{1, 1, 2}));
    EXPECT_EQ(seen.lock_texts, std::vector<std::string>(3, std::to_string(::getpid()) + "\n"));
    EXPECT_FALSE(fs::exists(lock_path(h.home)));
    const std::string text = log.text();
    // Gives the configured 30 seconds, not the 60 waited, and counts the two repositories of
    // operator.toml, while the registry holds only one at this point.
    EXPECT_EQ(text.substr(0, text.find('\n')), "info daemon up: tick every 30s, 2 repo(s), loop off");
    EXPECT_NE(text.find("\nwarning operator.toml reload failed, keeping the running config: parsing "),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("\ninfo daemon stopping (Ctrl-C)\n")) << text;
}

TEST(DaemonRun, OnceTicksOnceAndAnEventBeforeTheTickEndsItAtOnce) {
    struct Case {
        bool once;
        std::optional<std::string> pending;  // answered by the wait before the first tick
        std::size_t ticks;
        std::string last_line;
    };
    // A single tick ends without a stopping line, so the opening line is also the last. In the
    // other two cases the event is found before the first tick, and with `once` set it still wins
    // over the tick.
    const Case cases[] = {
        {true, std::nullopt, 1, "info daemon up: tick every 600s, 0 repo(s), loop off"},
        {true, "shutdown", 0, "info daemon stopping (shutdown)"},
        {false, "console closed", 0, "info daemon stopping (console closed)"},
    };
    for (const auto& c : cases) {
        testing::QueueHome h;
        h.configure("");
        Seen seen;
        testing::LogCapture log("tolvo_cli::daemon");
        run(h.ws, c.once, hooks_for(seen, h.home, [&](std::size_t) { return c.pending; }));
        EXPECT_EQ(seen.loop_on.size(), c.ticks);
        // Only the look before the tick: with `once` there is no pause after it.
        EXPECT_EQ(seen.waits, std::vector<std::uint64_t>{0});
        EXPECT_TRUE(log.text().ends_with(c.last_line + "\n")) << log.text();
        EXPECT_FALSE(fs::exists(lock_path(h.home)));
    }
}

TEST(DaemonRun, WithoutOperatorTomlOrBesideARunningDaemonItDoesNotStart) {
    testing::QueueHome h;
    Seen seen;
    const Hooks hooks = hooks_for(seen, h.home, [](std::size_t) { return std::nullopt; });
    EXPECT_EQ(testing::message_of([&] { run(h.ws, true, hooks); }).rfind("no operator config at ", 0), 0u);
    // The missing configuration must stop the start without leaving a lock behind that a later
    // command would find.
    EXPECT_FALSE(fs::exists(lock_path(h.home)));

    h.configure("");
    const testing::LockHolder other(lock_path(h.home));
    EXPECT_EQ(testing::message_of([&] { run(h.ws, true, hooks); }),
              "a daemon is already running (pid " + std::to_string(other.pid()) + ")");
    // The refused start has not touched the holder's file.
    EXPECT_EQ(testing::read(lock_path(h.home)), std::to_string(other.pid()) + "\n");
    // Covers both attempts, since they share `seen`: neither got as far as a tick.
    EXPECT_TRUE(seen.loop_on.empty());
}

}  // namespace
}  // namespace tolvo::daemon
