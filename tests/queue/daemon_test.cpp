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

}  // namespace
}  // namespace tolvo::daemon
