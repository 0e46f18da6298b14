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

TEST(Daemon, TheDaemonLockIsReadTrimmedAndJudgedByTheSharedRule) {
    TempDir tmp;
    const std::string other = std::to_string(::getppid());
    EXPECT_FALSE(running_pid(tmp.path()).alive);  // no file
    EXPECT_EQ(running_pid(tmp.path()).pid, std::nullopt);

    struct Case {
        std::string text;
        bool live;
    };
    const Case cases[] = {
        {" " + other + "\n", true},
        {"+" + other, true},
        {"0\n", false},
        {"4294967295\n", false},
        {"not a pid\n", false},
        {"", false},
        {std::to_string(INT_MAX) + "\n", false},
        {std::to_string(::getpid()) + "\n", false},
    };
    for (const auto& c : cases) {
        write(lock_path(tmp.path()), c.text);
        EXPECT_EQ(running_pid(tmp.path()).alive, c.live) << c.text;
    }
    write(lock_path(tmp.path()), "12\n");
    EXPECT_EQ(running_pid(tmp.path()).pid, 12u);
    EXPECT_EQ(lock_path(tmp.path()), tmp.path() / "daemon.lock");
}

TEST(Daemon, OnlyThisProgramsDaemonCountsAsTheDaemon) {
    const std::filesystem::path own = "/opt/build/tolvo-dev";
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::filesystem::path> exe;
        bool daemon;
    };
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

TEST(Daemon, ALockNamingAnotherLiveProgramNamesNoDaemon) {
    testing::TempDir tmp;
    const testing::Sleeper other;
    EXPECT_EQ(command_line(static_cast<std::uint32_t>(other.pid())), (std::vector<std::string>{"sleep", "60"}));
    write(lock_path(tmp.path()), std::to_string(other.pid()) + "\n");
    EXPECT_TRUE(running_pid(tmp.path()).alive);  // what the status screen reads
    EXPECT_FALSE(Process::of_lock(tmp.path()).has_value());
    for (const char* text : {"", "0\n", "4294967295\n", "junk\n"}) {
        write(lock_path(tmp.path()), text);
        EXPECT_FALSE(Process::of_lock(tmp.path()).has_value()) << text;
    }
}

TEST(Daemon, ASignalThatCannotBeSentNamesTheSignalAndThePid) {
    std::string message;
    try {
        kill(2147483646, "TERM");
    } catch (const Error& e) {
        message = e.message();
    }
    EXPECT_EQ(message, "kill -TERM 2147483646 failed: No such process");
}

}  // namespace
}  // namespace tolvo::daemon
