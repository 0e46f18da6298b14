/*
 * Exercises the lock that keeps two runs off the same repository: a file in the locks directory of
 * the home, one for a repository name, holding the owner's process id. acquire_lock returns a
 * RunLock that removes the file on release, or throws an error whose text the tests compare. A
 * number in the file does not make a lock held by itself; it takes a living holder, in this
 * process or another. The tests go through what is refused, what counts as stale and is replaced,
 * and what happens when several threads try at once.
 */
#include "records/record_dir.hpp"
#include "run/lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/workspace.hpp"
#include "error.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kOwnPid = std::to_string(::getpid());

// Names the paths without creating the home, which lets the test of bad names check that nothing
// was created there.
struct LockFixture {
    TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path file = home / "locks" / "web.lock";

    LockFixture() { testing::scrub_env(tmp.path()); }
};

using testing::message_of;

/// The id of a process that has exited and been reaped.
std::uint32_t dead_pid() {
    // The child leaves through _exit, so it does not run the test program's exit handlers or flush
    // its output a second time. Waiting for it matters too: until it is reaped, its id still
    // belongs to a process.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

TEST(RunLock, WhatIsNoRegularFileInTheLocksPlaceIsRefusedByItsPathAndLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        fs::file_type type;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, fs::file_type::fifo},
        {"a directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }, fs::file_type::directory},
    };
    for (const Case& c : cases) {
        LockFixture f;
        fs::create_directories(f.file.parent_path());
        c.plant(f.file);
        EXPECT_EQ(message_of([&] { run::acquire_lock(f.home, "web"); }),
                  "locking web: " + f.file.string() + " is not a regular file")
            << c.what;
        // What was planted is still there with the same type, so the refusal neither removed nor
        // replaced it.
        EXPECT_EQ(fs::symlink_status(f.file).type(), c.type) << c.what;
    }
}

TEST(RunLock, TakesAndReleases) {
    LockFixture f;
    {
        run::RunLock lock = run::acquire_lock(f.home, "web");
        EXPECT_EQ(lock.path(), f.file);
        EXPECT_EQ(testing::read(f.file), kOwnPid + "\n");
        // Ownership moves with the object: the old one has an empty path, and its end must not
        // remove the file that the new one still guards.
        run::RunLock moved = std::move(lock);
        EXPECT_TRUE(lock.path().empty());
        EXPECT_TRUE(fs::exists(f.file));
    }
    EXPECT_FALSE(fs::exists(f.file));
    // Released, it can be taken again.
    run::RunLock again = run::acquire_lock(f.home, "web");
    // The destructor still runs at the end of the test, on a lock that was already released.
    again.release();
    EXPECT_FALSE(fs::exists(f.file));
}

TEST(RunLock, AHolderInAnotherProcessRefusesWithThePidItWrote) {
    LockFixture f;
    // A separate process holds this lock for the whole test. That hold causes the refusal, while
    // the text in the file just supplies the id for the message.
    const testing::LockHolder other(f.file);
    const std::string pid = std::to_string(other.pid());
    // What the holder wrote, however a person reformatted it.
    for (const std::string& content : {"  " + pid + "\n", "+" + pid, pid}) {
        testing::write(f.file, content);
        EXPECT_EQ(message_of([&] { run::acquire_lock(f.home, "web"); }),
                  "a run for `web` is already in progress (pid " + pid + ")")
            << content;
        // A refused attempt leaves the holder's file as it was, down to the spacing.
        EXPECT_EQ(testing::read(f.file), content);
    }
}

TEST(RunLock, AHeldLockRefusesASecondRunOfTheSameProcess) {
    LockFixture f;
    run::RunLock held = run::acquire_lock(f.home, "web");
    // The file names this very process, as in one of the stale cases below, but here the lock is
    // still held and so it refuses.
    EXPECT_EQ(message_of([&] { run::acquire_lock(f.home, "web"); }),
              "a run for `web` is already in progress (pid " + kOwnPid + ")");
    EXPECT_TRUE(fs::exists(f.file));
    // Another repository has a lock of its own.
    run::RunLock other = run::acquire_lock(f.home, "api");
    EXPECT_TRUE(fs::exists(f.home / "locks" / "api.lock"));
}

TEST(RunLock, StaleLocksAreReplaced) {
    // Nobody holds the lock in these cases; just the file was left behind. Even the id of a live
    // process, such as the parent, does not keep it.
    const std::string cases[] = {
        "",                                 // empty
        "not a pid\n",                      // no number
        "+",                                // a lone sign
        "-5",                               // signs other than +
        "12 34",                            // two numbers
        "4294967296",                       // past 32 bits
        "0",                                // no process has it
        "2147483648",                       // past the largest pid
        "2147483647",                       // above any pid_max
        std::to_string(dead_pid()) + "\n",  // a process that has exited
        kOwnPid + "\n",                     // this process's id, left by an earlier one that had it
        std::to_string(::getppid()),        // a live process that took a dead driver's id
    };
    for (const auto& content : cases) {
        LockFixture f;
        testing::write(f.file, content);
        run::RunLock lock = run::acquire_lock(f.home, "web");
        EXPECT_EQ(testing::read(f.file), kOwnPid + "\n") << content;
    }
}

TEST(RunLock, ANameThatIsNoRepositoryNameIsRefusedBeforeAnyPath) {
    LockFixture f;
    for (const char* name : {"../escape", "a/b", "", ".hidden"}) {
        EXPECT_EQ(message_of([&] { run::acquire_lock(f.home, name); }),
                  std::string("`") + name + "` is not a usable repository name");
    }
    // Not even the home was created, so the name is checked before any directory is made.
    // Otherwise "../escape" would lead out of the locks directory.
    EXPECT_FALSE(fs::exists(f.home));
}

TEST(RunLock, OfManyThatFindAStaleLockOnlyOneWins) {
    LockFixture f;
    for (int round = 0; round < 20; ++round) {
        testing::write(f.file, "stale");
        std::atomic<int> won{0};
        // Keeps the winner's lock alive until all six threads are done. If it were released inside
        // the thread, a later one could rightly take it and the count would pass one.
        std::vector<std::optional<run::RunLock>> locks(6);
        {
            // The inner block ends by joining the threads, so the count is final when it is
            // checked.
            std::vector<std::jthread> threads;
            for (auto& slot : locks) {
                threads.emplace_back([&] {
                    // Five threads are expected to fail in each round, and an exception that left
                    // a thread would end the whole program.
                    try {
                        slot.emplace(run::acquire_lock(f.home, "web"));
                        ++won;
                    } catch (const Error&) {
                    }
                });
            }
        }
        ASSERT_EQ(won.load(), 1) << "round " << round;
        // Releases the winner's lock before the next round plants its stale file.
        for (auto& l : locks) l.reset();
    }
}

}  // namespace
}  // namespace tolvo
