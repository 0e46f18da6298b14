/*
 * Takes, contests and lets go of the daemon's lock in a temporary home, to pin down what makes a
 * home occupied: a lock held on the file, not the file's presence or the pid written in it.
 * `Lock::take` writes the taker's pid and throws an `Error` when another process holds the lock.
 * Letting go, by scope or by `release`, removes the file only while it is still the taker's own.
 * `remove_unheld_lock` clears leftovers and tells whether it removed one.
 */
#include "queue/daemon_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "error.hpp"
#include "queue/daemon.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::daemon {
namespace {

namespace fs = std::filesystem;

std::string self_line() { return std::to_string(::getpid()) + "\n"; }

// A lock that is taken after all is dropped at once, since the result is not kept, so the helper
// never leaves the home occupied.
std::string refusal(const fs::path& home) {
    try {
        Lock::take(home);
    } catch (const Error& e) {
        return e.message();
    }
    return "(taken)";
}

TEST(DaemonLock, IsTakenOverAnythingNoDaemonHoldsAndRemovedWhenLetGo) {
    testing::TempDir tmp;
    const fs::path lock = lock_path(tmp.path());
    // Nothing, a dead or impossible pid, garbage, a longer text than ours: none of them holds it.
    // A live pid that holds no lock is no daemon either: its id was reused after a crash.
    const std::string live = std::to_string(::getppid()) + "\n";
    // For the empty text no file is written at all, so the first round starts from a home without
    // a lock.
    for (const std::string old :
         {"", "0\n", "4294967295\n", "not a pid\n", "2147483646\n", "99999999999999999999\n", live.c_str()}) {
        if (!old.empty()) testing::write(lock, old);
        {
            Lock held = Lock::take(tmp.path());
            EXPECT_EQ(testing::read(lock), self_line()) << old;
        }
        EXPECT_FALSE(fs::exists(lock)) << old;
    }
}

TEST(DaemonLock, AReadOnlyFileOrALinkInItsPlaceIsReplacedAndTheLinksTargetLeftAlone) {
    testing::TempDir tmp;
    const fs::path lock = lock_path(tmp.path());
    testing::write(lock, "12\n");
    // The file cannot simply be opened for writing by an ordinary user, so taking the lock has to
    // replace it.
    fs::permissions(lock, fs::perms::owner_read);
    {
        Lock held = Lock::take(tmp.path());
        EXPECT_EQ(testing::read(lock), self_line());
    }
    const fs::path elsewhere = tmp / "precious.txt";
    testing::write(elsewhere, "keep me\n");
    fs::create_symlink(elsewhere, lock);
    {
        Lock held = Lock::take(tmp.path());
        EXPECT_FALSE(fs::is_symlink(lock));
        EXPECT_EQ(testing::read(lock), self_line());
    }
    // Writing through the link would have put the pid into this file.
    EXPECT_EQ(testing::read(elsewhere), "keep me\n");
}

TEST(DaemonLock, ASecondDaemonIsRefusedNamingTheFirstAndChangesNothing) {
    testing::TempDir tmp;
    testing::LockHolder other(lock_path(tmp.path()));
    const std::string before = testing::read(lock_path(tmp.path()));
    ASSERT_EQ(before, std::to_string(other.pid()) + "\n");
    EXPECT_EQ(refusal(tmp.path()), "a daemon is already running (pid " + std::to_string(other.pid()) + ")");
    EXPECT_EQ(testing::read(lock_path(tmp.path())), before);
    // A held lock is never taken for stale.
    EXPECT_FALSE(remove_unheld_lock(tmp.path()));
    EXPECT_EQ(testing::read(lock_path(tmp.path())), before);
}

TEST(DaemonLock, LettingGoLeavesAFileThatIsNoLongerItsOwnAlone) {
    testing::TempDir tmp;
    const fs::path lock = lock_path(tmp.path());
    Lock held = Lock::take(tmp.path());
    // Removed meanwhile (`--stop --force` does that) and written anew by someone else.
    fs::remove(lock);
    testing::write(lock, "12\n");
    // The path now names another file than the one locked, so `release` must not delete by name
    // alone.
    held.release();
    EXPECT_EQ(testing::read(lock), "12\n");
}

TEST(DaemonLock, AStaleLockIsRemovedOnlyWhenNoOneHoldsIt) {
    testing::TempDir tmp;
    EXPECT_FALSE(remove_unheld_lock(tmp.path()));  // none there
    testing::write(lock_path(tmp.path()), "4242\n");
    EXPECT_TRUE(remove_unheld_lock(tmp.path()));
    EXPECT_FALSE(fs::exists(lock_path(tmp.path())));
    {
        Lock held = Lock::take(tmp.path());
        // Holds even within the process that took the lock: its own live lock is not stale either.
        EXPECT_FALSE(remove_unheld_lock(tmp.path()));
        EXPECT_TRUE(fs::exists(lock_path(tmp.path())));
    }
}

}  // namespace
}  // namespace tolvo::daemon
