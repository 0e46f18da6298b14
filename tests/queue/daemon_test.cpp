/*
 * Checks how a command finds out whether a daemon runs and which process it may signal.
 * `running_pid` goes by the lock: without a holder there is no daemon and no pid, and with one the
 * pid is whatever the file's text parses to. `running_process` is stricter, since its answer is
 * used for signalling: it throws an `Error` when the lock is held but the pid does not name a live
 * daemon of this program. `is_daemon_command` judges a command line by its words and program file
 * alone.
 */
#include "queue/daemon.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "error.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::daemon {
namespace {

using testing::TempDir;
using testing::write;

// Every command asks this one question; the pid a file names never makes a daemon run.
TEST(Daemon, ADaemonRunsWhileItsLockIsHeldAndItsPidIsTheFilesText) {
    TempDir tmp;
    EXPECT_FALSE(running_pid(tmp.path()).running);  // no file
    const std::string other = std::to_string(::getppid());
    // These include the pids of two live processes, the parent and this test itself; with nobody
    // holding the lock, neither the answer nor the pid may come from them.
    for (const std::string& text : {" " + other + "\n", "+" + other, std::string("0\n"), std::string("not a pid\n"),
                                    std::string(), std::to_string(::getpid()) + "\n"}) {
        write(lock_path(tmp.path()), text);
        const RunningPid r = running_pid(tmp.path());
        EXPECT_FALSE(r.running) << text;
        EXPECT_EQ(r.pid, std::nullopt) << text;
    }
    testing::LockHolder daemon(lock_path(tmp.path()));
    const auto pid = static_cast<std::uint32_t>(daemon.pid());
    struct Case {
        std::string text;
        std::optional<std::uint32_t> pid;
    };
    // Blanks around the number and a leading plus are accepted. The parent's pid is returned
    // although another process holds the lock, and text without a number still means running, only
    // with an unknown pid.
    const Case held[] = {
        {std::to_string(pid) + "\n", pid},
        {" +" + std::to_string(pid) + " \n", pid},
        {other + "\n", static_cast<std::uint32_t>(::getppid())},  // whatever it names
        {"", std::nullopt},                                       // not written yet
        {"junk\n", std::nullopt},
    };
    for (const Case& c : held) {
        // Changes the text while the other process keeps its lock, so only the pid may vary from
        // case to case, not `running`.
        write(lock_path(tmp.path()), c.text);
        const RunningPid r = running_pid(tmp.path());
        EXPECT_TRUE(r.running) << c.text;
        EXPECT_EQ(r.pid, c.pid) << c.text;
    }
    EXPECT_EQ(lock_path(tmp.path()), tmp.path() / "daemon.lock");
}

TEST(Daemon, OnlyThisProgramsDaemonCountsAsTheDaemon) {
    const std::filesystem::path own = "/opt/build/tolvo-dev";
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::filesystem::path> exe;
        bool daemon;
    };
    // `daemon` must be the word right after the program, and `--stop`, `--init` or `--install`
    // turns the command into something other than the daemon itself. The name `tolvo` is enough;
    // another name counts only if its path, or the program file behind it, is `own`.
    const Case cases[] = {
        {{"tolvo", "daemon"}, std::nullopt, true},
        {{"/usr/local/bin/tolvo", "daemon", "--once"}, std::nullopt, true},
        {{"/opt/build/tolvo-dev", "daemon"}, std::nullopt, true},
        {{"./tolvo-dev", "daemon"}, own, true},  // started by a relative path: known by its program file
        {{"tolvo", "daemon", "--stop"}, std::nullopt, false},
        {{"tolvo", "daemon", "--stop", "--force"}, std::nullopt, false},
        {{"tolvo", "daemon", "--init"}, std::nullopt, false},
        {{"tolvo", "daemon", "--install"}, std::nullopt, false},
        {{"tolvo", "status"}, std::nullopt, false},
        {{"tolvo", "loop", "daemon"}, std::nullopt, false},  // works a repository named daemon
        {{"sleep", "daemon"}, std::nullopt, false},
        {{"python3", "tolvo", "daemon"}, std::nullopt, false},
        {{"/home/me/tolvo.sh", "daemon"}, std::nullopt, false},
        {{"./tolvo-dev", "daemon"}, std::filesystem::path("/usr/bin/other"), false},
        {{}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_daemon_command(c.argv, c.exe, own), c.daemon) << ::testing::PrintToString(c.argv);
    }
}

TEST(Daemon, OnlyTheDaemonThatHoldsTheLockIsEverSignalled) {
    testing::TempDir tmp;
    const testing::Sleeper other;
    // Nobody holds it: no daemon, whatever it names.
    for (const std::string& text : {std::to_string(other.pid()) + "\n", std::string(), std::string("0\n"),
                                    std::string("4294967295\n"), std::string("junk\n")}) {
        write(lock_path(tmp.path()), text);
        // No holder gives an empty result, not an error, even for the live sleeper's pid.
        EXPECT_FALSE(running_process(tmp.path()).has_value()) << text;
    }
    // Held, but naming a process that is no daemon of this program: refused, never signalled.
    testing::LockHolder holder(lock_path(tmp.path()));
    const std::string lock = lock_path(tmp.path()).string();
    const auto refusal = [&] {
        try {
            (void)running_process(tmp.path());
        } catch (const Error& e) {
            return e.message();
        }
        return std::string("(no error)");
    };
    // The second pid is the lock's true holder, yet it is refused as well: holding the lock does
    // not help a process that is not a tolvo daemon.
    for (const long long pid : {static_cast<long long>(other.pid()), static_cast<long long>(holder.pid())}) {
        write(lock_path(tmp.path()), std::to_string(pid) + "\n");
        EXPECT_EQ(refusal(), "a daemon holds " + lock + " but pid " + std::to_string(pid) +
                                 " named there is not a tolvo daemon — not signalling it; stop the daemon by hand");
    }
    // A held lock with a pid that no process has gets its own message, which suggests trying
    // again.
    write(lock_path(tmp.path()), "2147483646\n");
    EXPECT_EQ(refusal(), "a daemon holds " + lock +
                             " but the pid there names no live process — not signalling anything; try again in a "
                             "moment, or stop it by hand");
    // The sleeper was named in the file twice and must have survived both times.
    EXPECT_TRUE(testing::still_running(other.pid()));
}

}  // namespace
}  // namespace tolvo::daemon
