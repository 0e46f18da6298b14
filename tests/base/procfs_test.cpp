// A process held by its /proc entry: read and signalled while it is there, and never again once
// it has been reaped, not even when another process has taken its id.
#include "base/procfs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::procfs {
namespace {

// A pid no process has: past the kernel's largest (4194304).
constexpr pid_t kNoSuchId = 2147483646;

/// Starts `sleep 60` with nothing in its environment but `env`.
pid_t start_sleep(const char* env) {
    const char* argv[] = {"sleep", "60", nullptr};
    const char* envp[] = {env, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), const_cast<char**>(envp)) != 0)
        return -1;
    return pid;
}

void end_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

/// A new `sleep 60` with the id `pid`, where this process may choose ids (clone3's set_tid:
/// root); -1 elsewhere.
pid_t start_sleep_as(pid_t pid) {
    struct {
        std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size;
    } args{};
    const pid_t wanted = pid;
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
    args.set_tid_size = 1;
    const char* argv[] = {"sleep", "60", nullptr};
    const char* envp[] = {nullptr};
    const long got = ::syscall(SYS_clone3, &args, sizeof args);
    if (got == 0) {
        ::syscall(SYS_execve, "/bin/sleep", argv, envp);
        ::syscall(SYS_exit, 127);
    }
    return got > 0 ? static_cast<pid_t>(got) : -1;
}

TEST(Procfs, AnEntryIsOfItsOwnProcessAndOfNoneThatTakesItsIdAfterIt) {
    const pid_t pid = start_sleep("TOLVO_ENTRY=1");
    ASSERT_GT(pid, 0);
    std::optional<Entry> entry = Entry::open(pid);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->pid(), pid);
    const std::optional<Entry::Stat> stat = entry->stat();
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->ppid, ::getpid());
    EXPECT_GT(stat->start, 0U);
    int err = 0;
    // Once its image is set up, its environment is there and lies where the kernel says.
    ASSERT_TRUE(
        testing::eventually([&] { return entry->environment(1 << 20, err) == std::string("TOLVO_ENTRY=1\0", 14); }));
    const std::optional<Entry::Stat> set_up = entry->stat();
    ASSERT_TRUE(set_up.has_value());
    EXPECT_EQ(set_up->env_end - set_up->env_start, 14U);
    EXPECT_EQ(entry->children(), std::vector<pid_t>{});
    EXPECT_TRUE(entry->signal(0));
    // This process's own entry lists it among its children.
    const std::optional<Entry> self = Entry::open(::getpid());
    ASSERT_TRUE(self.has_value());
    if (children_listed()) {
        const std::vector<pid_t> mine = self->children();
        EXPECT_NE(std::find(mine.begin(), mine.end(), pid), mine.end());
    }
    EXPECT_EQ(Entry::open(kNoSuchId).has_value(), false);

    end_and_reap(pid);
    EXPECT_EQ(entry->stat().has_value(), false);
    EXPECT_EQ(entry->environment(1 << 20, err), std::nullopt);
    EXPECT_TRUE(err == ESRCH || err == ENOENT) << err;
    EXPECT_EQ(entry->signal(0), false);

    // Another process with the same id: nothing read or sent through the entry reaches it.
    const pid_t again = start_sleep_as(pid);
    if (again < 0) GTEST_SKIP() << "this process cannot choose a new process's id";
    ASSERT_EQ(again, pid);
    EXPECT_EQ(entry->stat().has_value(), false);
    EXPECT_EQ(entry->signal(SIGKILL), false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(testing::still_running(again));
    const std::optional<Entry> other = Entry::open(again);
    ASSERT_TRUE(other.has_value());
    const std::optional<Entry::Stat> other_stat = other->stat();
    ASSERT_TRUE(other_stat.has_value());
    EXPECT_NE(other_stat->start, stat->start);
    end_and_reap(again);
}

}  // namespace
}  // namespace tolvo::procfs
