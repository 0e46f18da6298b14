#include "base/pidfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::pidfile {
namespace {

namespace fs = std::filesystem;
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

using testing::message_of;

// A lock is held by its flock, never by the pid its text names: a pid of a process that is
// alive now says nothing once its writer has died.
TEST(PidFile, ALockIsHeldOnlyWhileItsFlockIsAndItsPidIsTheFilesText) {
    TempDir tmp;
    const fs::path file = tmp.path() / "web.lock";
    const std::string live = std::to_string(::getppid());
    std::optional<testing::LockHolder> other;
    const auto held_by_other = [&] { other.emplace(file); };
    const auto other_pid = [&] { return std::optional<std::uint32_t>(static_cast<std::uint32_t>(other->pid())); };
    const auto none = [] { return std::optional<std::uint32_t>(); };
    struct Case {
        const char* what;
        std::function<void()> make;
        bool held;
        std::function<std::optional<std::uint32_t>()> pid;
    };
    const Case cases[] = {
        {"no file", [] {}, false, none},
        {"a live pid nobody locks", [&] { write(file, live + "\n"); }, false, none},
        {"a link to a held file", [&] { fs::create_symlink(tmp.path() / "held.lock", file); }, false, none},
        {"a huge file nobody locks",
         [&] {
             write(file, live + "\n");
             fs::resize_file(file, std::uintmax_t{3} << 30);
         },
         false, none},
        {"held by another process", held_by_other, true, other_pid},
        {"held, its text no pid",
         [&] {
             held_by_other();
             write(file, "junk\n");
         },
         true, none},
        {"held, its text past any pid line",
         [&] {
             held_by_other();
             write(file, std::string(65, ' ') + "7");
         },
         true, none},
    };
    testing::LockHolder elsewhere(tmp.path() / "held.lock");
    for (const Case& c : cases) {
        other.reset();
        fs::remove(file);
        c.make();
        const Holder h = holder(file);
        EXPECT_EQ(h.held, c.held) << c.what;
        EXPECT_EQ(h.pid, c.pid()) << c.what;
    }
}

TEST(PidFile, WhatIsNoRegularFileInPlaceOfALockIsAnErrorNamingItAndNeverAWait) {
    // A FIFO would hold an open for good; a directory would give the system's words alone.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> odd{
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
    };
    for (const auto& [what, plant] : odd) {
        SCOPED_TRACE(what);
        TempDir tmp;
        const fs::path file = tmp.path() / "daemon.lock";
        plant(file);
        const fs::file_type kind = fs::symlink_status(file).type();
        const std::string refusal = file.string() + " is not a regular file";
        EXPECT_EQ(message_of([&] { holder(file); }), refusal);
        Holder h;
        EXPECT_EQ(message_of([&] { take(file, h); }), refusal);
        EXPECT_FALSE(remove_unheld(file));
        EXPECT_EQ(read(file), std::nullopt);
        EXPECT_EQ(fs::symlink_status(file).type(), kind);
    }
}

TEST(PidFile, ATakenLockNamesThisProcessAndKeepsEveryOtherTakerOut) {
    TempDir tmp;
    const fs::path file = tmp.path() / "web.lock";
    const std::string self = std::to_string(::getpid()) + "\n";
    write(file, std::string(100, 'x'));  // longer than the pid line: cut to it
    Holder h;
    std::optional<Held> held = take(file, h);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(testing::read(file), self);
    // Another open in this very process is another taker.
    Holder seen;
    EXPECT_FALSE(take(file, seen).has_value());
    EXPECT_TRUE(seen.held);
    EXPECT_EQ(seen.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(remove_unheld(file));
    EXPECT_EQ(holder(file).pid, static_cast<std::uint32_t>(::getpid()));
    held->release();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(holder(file).held);

    // Held elsewhere: refused with the holder's pid, the file unchanged.
    testing::LockHolder other(file);
    const std::string before = testing::read(file);
    EXPECT_FALSE(take(file, seen).has_value());
    EXPECT_EQ(seen.pid, static_cast<std::uint32_t>(other.pid()));
    EXPECT_EQ(testing::read(file), before);
}

// Lookers hold a shared lock for a moment: a taker must wait them out, never take them for a
// holder.
TEST(PidFile, LookersNeverKeepATakerOut) {
    TempDir tmp;
    const fs::path file = tmp.path() / "web.lock";
    std::atomic<bool> done{false};
    std::jthread looker([&] {
        while (!done) (void)holder(file);
    });
    for (int i = 0; i < 300; ++i) {
        Holder h;
        std::optional<Held> held = take(file, h);
        ASSERT_TRUE(held.has_value()) << "round " << i;
    }
    done = true;
}

}  // namespace
}  // namespace tolvo::pidfile
