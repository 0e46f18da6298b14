// `tolvo daemon --stop` against a stand-in daemon on a clock of the test's own, and `--install`.
#include "frame/daemon_cmd_stop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "error.hpp"
#include "frame/daemon_cmd_install.hpp"
#include "git_fixture.hpp"
#include "queue/daemon.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::frame {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

/// A daemon that ends `lives` after its TERM (never when none), signalled on a clock that only
/// the stop's own sleeps move.
struct FakeDaemon {
    // With no life given, TERM is recorded but ends nothing, which is how a daemon stuck in a tick
    // is played.
    explicit FakeDaemon(std::optional<std::chrono::milliseconds> life = std::nullopt) : lives(life) {}

    std::optional<std::chrono::milliseconds> lives;
    bool dies_on_kill = true;
    std::vector<std::string> signals;
    // Starts at the clock's epoch, so `now - SteadyTime{}` is the time the stop has slept in
    // total.
    SteadyTime now{};
    std::optional<SteadyTime> ends;

    // The target and the clock hold `this`, so this object has to outlive both and stay where it
    // is.
    StopTarget target() {
        StopTarget t;
        t.pid = 812;
        // The end is exclusive: with a life of 0 ms `ends` equals `now` right after TERM, and the
        // first look already finds the daemon gone.
        t.alive = [this] { return !ends || now < *ends; };
        t.kill = [this](std::string_view signal) {
            signals.emplace_back(signal);
            if (signal == "TERM" && lives) ends = now + *lives;
            if (signal == "KILL" && dies_on_kill) ends = now;
        };
        return t;
    }
    StopClock clock() {
        StopClock c;
        c.now = [this] { return now; };
        // No real waiting: the 30 s of patience pass at once.
        c.sleep = [this](std::chrono::milliseconds d) { now += d; };
        return c;
    }
};

// Runs one stop and returns what it printed; any text on err fails the calling test. A `target` of
// nullopt stands for no daemon found running.
std::string stop(const fs::path& home, bool force, std::optional<StopTarget> target, const StopClock& clock,
                 bool launchd = false) {
    std::ostringstream out;
    std::ostringstream err;
    stop_daemon(home, force, Console{out, err}, std::move(target), launchd, clock);
    EXPECT_EQ(err.str(), "");
    return out.str();
}

const std::string kAsked = "asked the daemon (pid 812) to stop\n";
const std::string kWaiting = "waiting for the tick in flight to finish…\n";

// A daemon gone at once gets no waiting line; one that lingers gets it once. After 30 s the
// outcome depends on `force`: advice without it, KILL with it.
TEST(DaemonStop, WatchesTheDaemonGoAndForcesItOnlyWhenAsked) {
    struct Case {
        std::optional<std::chrono::milliseconds> lives;
        bool force;
        std::string out;
        std::vector<std::string> signals;
        std::chrono::milliseconds took;  // on the stop's clock
    };
    // The clock moves by whole sleeps, so an end at 900 ms is seen at 1000 ms and one at 29900 ms
    // at 30000 ms, the limit itself. That one still counts as stopped, so no KILL is sent although
    // `force` is set.
    const Case cases[] = {
        {0ms, false, kAsked + "daemon stopped\n", {"TERM"}, 0ms},
        {900ms, false, kAsked + kWaiting + "daemon stopped\n", {"TERM"}, 1000ms},
        {29900ms, true, kAsked + kWaiting + "daemon stopped\n", {"TERM"}, 30000ms},
        {std::nullopt,
         false,
         kAsked + kWaiting +
             "pid 812 is still up after 30s: a tick (an inline run, most likely) has to finish first.\n"
             "It exits on its own when that lands — or `tolvo daemon --stop --force` to kill it now.\n",
         {"TERM"},
         30000ms},
        {std::nullopt,
         true,
         kAsked + kWaiting + "killed the daemon (pid 812) — anything the run in flight had not committed is lost\n",
         {"TERM", "KILL"},
         30000ms},
    };
    for (const auto& c : cases) {
        testing::TempDir tmp;
        FakeDaemon d(c.lives);
        // The fake does not touch this file and no process locks it, so whether it survives
        // depends on the stop alone.
        testing::write(daemon::lock_path(tmp.path()), "812\n");
        EXPECT_EQ(stop(tmp.path(), c.force, d.target(), d.clock()), c.out);
        EXPECT_EQ(d.signals, c.signals);
        EXPECT_EQ(d.now - SteadyTime{}, c.took);
        // The daemon removes its own lock; only a kill leaves it to `--stop`.
        EXPECT_EQ(fs::exists(daemon::lock_path(tmp.path())), d.signals.size() == 1);
    }
}

TEST(DaemonStop, AKilledDaemonsLockIsRemovedOnlyOnceItHasLetGo) {
    testing::TempDir tmp;
    const fs::path lock = daemon::lock_path(tmp.path());
    FakeDaemon d;
    {
        // Still held (the kill has not landed, or another daemon took it meanwhile): left alone.
        const testing::LockHolder holder(lock);
        // The table's killed daemon took 30 s in all; here the fake dies from the KILL just the
        // same, so the extra time goes into waiting for the lock to be released.
        stop(tmp.path(), true, d.target(), d.clock());
        EXPECT_TRUE(fs::exists(lock));
    }
    EXPECT_GE(d.now - SteadyTime{}, 35000ms);  // 30 s of patience and the kill's grace
}

TEST(DaemonStop, ASignalThatFailsIsTheError) {
    testing::TempDir tmp;
    FakeDaemon d;
    StopTarget t = d.target();
    t.kill = [](std::string_view) { throw Error("kill -TERM 812 failed: Operation not permitted"); };
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(testing::message_of([&] {
                  stop_daemon(tmp.path(), false, Console{out, err}, t, false, d.clock());
              }),
              "kill -TERM 812 failed: Operation not permitted");
    // The line saying the daemon was asked comes after the signal has gone out, so a failed signal
    // leaves no claim behind.
    EXPECT_EQ(out.str(), "");
}

// Three states without a target: no lock file, a file nobody holds, and a file that is held. The
// middle one is removed and named; a held lock stays, since deleting it would let a second daemon
// create and lock a new file beside the first.
TEST(DaemonStop, WithoutADaemonAStaleLockIsRemovedAndNamed) {
    testing::TempDir tmp;
    const fs::path lock = daemon::lock_path(tmp.path());
    FakeDaemon d;
    EXPECT_EQ(stop(tmp.path(), false, std::nullopt, d.clock()), "no daemon running\n");
    testing::write(lock, "4242\n");
    EXPECT_EQ(stop(tmp.path(), true, std::nullopt, d.clock()),
              "no daemon running (removed the stale " + lock.string() + ")\n");
    EXPECT_FALSE(fs::exists(lock));
    {
        const testing::LockHolder holder(lock);  // a daemon starting up holds it
        EXPECT_EQ(stop(tmp.path(), false, std::nullopt, d.clock()), "no daemon running\n");
        EXPECT_TRUE(fs::exists(lock));
    }
}

TEST(DaemonStop, TellsHowToUnloadAnInstalledLaunchdJob) {
    testing::TempDir tmp;
    FakeDaemon d(0ms);
    // The daemon is stopped all the same; the flag adds the closing advice. `$(id -u)` is printed
    // unexpanded for the user's shell to fill in.
    EXPECT_EQ(stop(tmp.path(), false, d.target(), d.clock(), true),
              kAsked +
                  "daemon stopped\nlaunchd's KeepAlive restarts it — unload it:  launchctl bootout "
                  "gui/$(id -u)/com.halvorn.tolvo\n");
}

std::string install(const fs::path& tolvo_home, bool launchd, const std::optional<std::string>& home,
                    const fs::path& exe) {
    std::ostringstream out;
    std::ostringstream err;
    install_daemon(tolvo_home, Console{out, err}, launchd, home, exe);
    return out.str();
}

TEST(DaemonInstall, WithoutLaunchdItRefusesAndWritesNothing) {
    testing::TempDir tmp;
    const std::string message = testing::message_of(
        [&] { install(tmp / "tolvo", false, tmp.path().string(), "/usr/bin/tolvo"); });
    EXPECT_NE(message.find("macOS"), std::string::npos) << message;
    EXPECT_NE(message.find("`tolvo daemon --once` from cron"), std::string::npos) << message;
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(DaemonInstall, WritesTheJobWithItsValuesEscapedAndSaysHowToLoadIt) {
    testing::TempDir tmp;
    // `&` and `<` would break the job's XML if written as they are, and `>` is escaped along with
    // them.
    const std::string home = (tmp / "Me & <You>").string();
    const fs::path exe = "/Apps/R&D/tolvo";
    const fs::path tolvo_home = tmp / "th";
    const fs::path job = fs::path(home) / "Library" / "LaunchAgents" / "com.halvorn.tolvo.plist";
    // The bootout comes first because launchd refuses to bootstrap a label that is already loaded;
    // its error is dropped for the case where none is.
    const std::string lines = "wrote " + job.string() +
                              "\n(re)load it:\n  launchctl bootout gui/$(id -u)/com.halvorn.tolvo 2>/dev/null; \\\n"
                              "  launchctl bootstrap gui/$(id -u) " +
                              job.string() +
                              "\nunload it:  launchctl bootout gui/$(id -u)/com.halvorn.tolvo\nlog:        " +
                              (tolvo_home / "daemon.log").string() + "\n";
    for (int i = 0; i < 2; ++i) EXPECT_EQ(install(tolvo_home, true, home, exe), lines);  // twice: the same job

    const std::string h = (tmp / "Me &amp; &lt;You&gt;").string();
    const std::string log = (tmp / "th" / "daemon.log").string();
    // Compared whole, so a change to the job shows up here. PATH is spelled out because launchd
    // does not hand a job the PATH of the user's shell.
    EXPECT_EQ(testing::read(job),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n"
              "  <key>Label</key><string>com.halvorn.tolvo</string>\n"
              "  <key>ProgramArguments</key>\n  <array>\n"
              "    <string>/Apps/R&amp;D/tolvo</string>\n    <string>daemon</string>\n  </array>\n"
              "  <key>RunAtLoad</key><true/>\n  <key>KeepAlive</key><true/>\n"
              "  <key>StandardOutPath</key><string>" +
                  log + "</string>\n  <key>StandardErrorPath</key><string>" + log +
                  "</string>\n"
                  "  <key>EnvironmentVariables</key>\n  <dict>\n"
                  "    <key>PATH</key><string>" +
                  h + "/bin:" + h +
                  "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin</string>\n"
                  "  </dict>\n</dict>\n</plist>\n");
    EXPECT_FALSE(fs::exists(tolvo_home));  // nothing is created in the tolvo home now
}

TEST(DaemonInstall, NeedsHomeAndTheProgramsPath) {
    testing::TempDir tmp;
    EXPECT_EQ(testing::message_of([&] { install(tmp.path(), true, std::nullopt, "/usr/bin/tolvo"); }),
              "HOME is unset: environment variable not found");
    EXPECT_EQ(testing::message_of([&] { install(tmp.path(), true, tmp.path().string(), ""); }),
              "resolving the tolvo binary path: the running program's path could not be found");
    // The checks for HOME and for the program's path both come before the first directory is made;
    // the second call uses this directory as HOME, so `Library` would have appeared here.
    EXPECT_FALSE(fs::exists(tmp / "Library"));
}

}  // namespace
}  // namespace tolvo::frame
