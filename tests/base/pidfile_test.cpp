#include "base/pidfile.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "support/testenv.hpp"

namespace tolvo::pidfile {
namespace {

using testing::TempDir;
using testing::write;

/// The id of a process that has exited and been reaped.
std::uint32_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

TEST(PidFile, ParseTakesDecimalDigitsWithAnOptionalPlus) {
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
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.pid) << '"' << c.text << '"';
}

TEST(PidFile, ReadTrimsTheFileAndParsesIt) {
    TempDir tmp;
    const auto file = tmp.path() / "x.lock";
    EXPECT_EQ(read(file), std::nullopt);  // no file
    struct Case {
        std::string text;
        std::optional<std::uint32_t> pid;
    };
    const Case cases[] = {
        {" \t42\n", 42u},
        {"+7", 7u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"++7", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"4\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        write(file, c.text);
        EXPECT_EQ(read(file), c.pid) << '"' << c.text << '"';
    }
}

TEST(PidFile, OnlyAnotherLiveProcessHoldsALock) {
    EXPECT_TRUE(holder_alive(static_cast<std::uint32_t>(::getppid())));
    // 0 and values past 2^31-1 name process groups to kill(2); never a holder.
    EXPECT_FALSE(holder_alive(0));
    EXPECT_FALSE(holder_alive(4294967295u));
    EXPECT_FALSE(holder_alive(static_cast<std::uint32_t>(INT_MAX) + 1));
    // A pid beyond any pid_max is no process at all; one that has exited holds nothing.
    EXPECT_FALSE(holder_alive(static_cast<std::uint32_t>(INT_MAX)));
    EXPECT_FALSE(holder_alive(dead_pid()));
    // A lock naming this very process is a stale file from an earlier process with its id.
    EXPECT_FALSE(holder_alive(static_cast<std::uint32_t>(::getpid())));
}

TEST(PidFile, ALiveHolderIsThePidOfAFileThatNamesOne) {
    TempDir tmp;
    const auto file = tmp.path() / "web.lock";
    EXPECT_EQ(live_holder(file), std::nullopt);
    const std::string other = std::to_string(::getppid());
    write(file, " " + other + "\n");
    EXPECT_EQ(live_holder(file), static_cast<std::uint32_t>(::getppid()));
    for (const std::string& text : {std::to_string(::getpid()) + "\n", std::string("garbage"), std::string("0")}) {
        write(file, text);
        EXPECT_EQ(live_holder(file), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace tolvo::pidfile
