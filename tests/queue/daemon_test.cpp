#include "queue/daemon.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "support/testenv.hpp"

namespace tolvo::daemon {
namespace {

using testing::TempDir;
using testing::write;

TEST(Daemon, ParsePidTakesDecimalDigitsWithAnOptionalPlus) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> pid;
    };
    const Case cases[] = {
        {"42", 42u},
        {"+42", 42u},
        {"007", 7u},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {" 42", std::nullopt},
        {"42\n", std::nullopt},
        {"4 2", std::nullopt},
        {"++1", std::nullopt},
        {"0x10", std::nullopt},
        {"pid", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.pid) << '"' << c.text << '"';
}

TEST(Daemon, OnlyAnotherLiveProcessHoldsALock) {
    EXPECT_TRUE(holder_alive(static_cast<std::uint32_t>(::getppid())));
    // 0 and values past 2^31-1 name process groups to kill(2); never a holder.
    EXPECT_FALSE(holder_alive(0));
    EXPECT_FALSE(holder_alive(4294967295u));
    EXPECT_FALSE(holder_alive(static_cast<std::uint32_t>(INT_MAX) + 1));
    // A pid beyond any pid_max is no process at all.
    EXPECT_FALSE(holder_alive(static_cast<std::uint32_t>(INT_MAX)));
    // A lock naming this very process is a stale file from an earlier process with its id.
    EXPECT_FALSE(holder_alive(static_cast<std::uint32_t>(::getpid())));
}

TEST(Daemon, LockFilesAreReadTrimmedAndJudgedByTheirPid) {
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
        EXPECT_EQ(live_holder(lock_path(tmp.path())).has_value(), c.live) << c.text;
    }
    write(lock_path(tmp.path()), "12\n");
    EXPECT_EQ(running_pid(tmp.path()).pid, 12u);
    EXPECT_EQ(lock_path(tmp.path()), tmp.path() / "daemon.lock");
    EXPECT_EQ(live_holder(tmp.path() / "missing.lock"), std::nullopt);
}

}  // namespace
}  // namespace tolvo::daemon
