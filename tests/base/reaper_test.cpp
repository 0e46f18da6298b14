// The orphans of a child: whatever a child that ends its group left running ends with it, in
// every shape of escape, while another child's orphans wait for their own child's end; ended
// orphans are reaped; a child's own status is never taken from it. `become` lasts for the
// process, and ctest runs each test in a process of its own.
#include "base/reaper.hpp"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/child.hpp"
#include "support/escapes.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::reaper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

long pid_in(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return pid;
}

/// The state letter of `pid` in /proc ('\0' once it is gone).
char state_of(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return '\0';
    const auto close = line.rfind(')');
    return close == std::string::npos || line.size() <= close + 2 ? '\0' : line[close + 2];
}

/// The children of this process that have ended and wait to be reaped.
std::vector<long> zombie_children() {
    std::vector<long> out;
    DIR* dir = ::opendir("/proc");
    while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
        const long pid = std::atol(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && state == 'Z' && ppid == ::getpid())
            out.push_back(pid);
    }
    if (dir) ::closedir(dir);
    return out;
}

/// The read calls this process has made so far, the one that tells it included (/proc/self/io);
/// -1 where the system does not count them.
long long reads_so_far() {
    const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    const char* at = std::strstr(buf, "syscr:");
    return at == nullptr ? -1 : std::atoll(at + 6);
}

/// The read calls `fn` makes, beyond those that count them.
long long reads_of(const std::function<void()>& fn) {
    const long long a = reads_so_far();
    const long long b = reads_so_far();
    fn();
    const long long c = reads_so_far();
    return (c - b) - (b - a);
}

class ReaperTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(tmp.path());
        ASSERT_TRUE(become()) << "this system cannot make a process the reaper of its orphans";
    }
    void TearDown() override { testing::kill_escapes(tmp.path()); }

    /// A child that ends its group, running `script`.
    static child::Spec ending(const std::string& script) {
        child::Spec spec = testing::sh(script);
        spec.end_group = true;
        spec.kill_grace = 500ms;
        spec.timeout = 60s;
        return spec;
    }

    testing::TempDir tmp;
};

TEST_F(ReaperTest, WhatAChildLeftRunningInEveryShapeEndsWithIt) {
    const child::Output out = child::run(ending(testing::escape_script(tmp.path())));
    ASSERT_TRUE(out.exit.success()) << out.exit.describe() << out.err;
    EXPECT_EQ(testing::running_escapes(tmp.path()), std::vector<std::string>{});
    // Ended and reaped: nothing of them is left as a zombie of this process either.
    EXPECT_EQ(zombie_children(), std::vector<long>{});
}

TEST_F(ReaperTest, AChildThatDoesNotEndItsGroupKeepsWhatItLeftButWhatCarriesNoTag) {
    child::Spec kept = testing::sh(testing::escape_script(tmp.path()));
    kept.timeout = 60s;
    ASSERT_TRUE(child::run(kept).exit.success());
    // Every escape still runs: `gh` or an `ssh` keeping a connection leave theirs on purpose.
    std::vector<std::string> all;
    for (const testing::Escape& e : testing::escapes())
        all.push_back(e.name + " (" + std::to_string(pid_in(tmp / (e.name + ".pid"))) + ")");
    EXPECT_EQ(testing::running_escapes(tmp.path()), all);
    // At the end of the process, only what cannot be told apart from a turn's ends.
    end_all(500ms);
    all.pop_back();
    ASSERT_EQ(testing::escapes().back().name, "env_cleared");
    EXPECT_EQ(testing::running_escapes(tmp.path()), all);
}

TEST_F(ReaperTest, OneChildsEndLeavesTheOrphansOfAChildStillInFlight) {
    // The child in flight orphans two processes at once, one that carries its tag and one
    // that carries none, and runs on until it is released.
    const fs::path a = tmp / "a";
    fs::create_directories(a);
    const std::string in_flight = "D='" + a.string() +
                                  "'\n"
                                  "(setsid sleep 311 </dev/null >/dev/null 2>&1 & echo $! > \"$D/tagged.pid\")\n"
                                  "(env -i \"$(command -v setsid)\" \"$(command -v sleep)\" 312 </dev/null "
                                  ">/dev/null 2>&1 & echo $! > \"$D/untagged.pid\")\n"
                                  "touch \"$D/started\"\n"
                                  "while [ ! -e \"$D/release\" ]; do sleep 0.02; done\n";
    std::atomic<bool> ok{false};
    std::thread first([&] { ok = child::run(ending(in_flight)).exit.success(); });
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(a / "started"); }));
    const long tagged = pid_in(a / "tagged.pid");
    const long untagged = pid_in(a / "untagged.pid");

    const fs::path b = tmp / "b";
    fs::create_directories(b);
    EXPECT_TRUE(child::run(ending(testing::escape_script(b))).exit.success());
    // All of its own ended with it but the one that carries no tag: whose that is cannot be
    // told while another child is in flight.
    const std::string cleared = "env_cleared (" + std::to_string(pid_in(b / "env_cleared.pid")) + ")";
    EXPECT_EQ(testing::running_escapes(b), std::vector<std::string>{cleared});
    EXPECT_TRUE(testing::still_running(tagged));
    EXPECT_TRUE(testing::still_running(untagged));

    testing::write(a / "release", "");
    first.join();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(testing::still_running(tagged));
    EXPECT_FALSE(testing::still_running(untagged));
    EXPECT_EQ(testing::running_escapes(b), std::vector<std::string>{});
    testing::kill_escapes(b);
    ::kill(static_cast<pid_t>(tagged), SIGKILL);
    ::kill(static_cast<pid_t>(untagged), SIGKILL);
}

TEST_F(ReaperTest, OrphansThatEndOnTheirOwnAreReapedByTheNextStart) {
    // A child that keeps what it leaves: its orphans end by themselves, as this process's
    // children, and only a wait for them takes them off the process table.
    const fs::path release = tmp / "release";
    std::vector<long> orphans;
    for (int i = 0; i < 5; ++i) {
        const fs::path file = tmp / ("o" + std::to_string(i));
        child::Spec spec = testing::sh("setsid sh -c 'while [ ! -e \"$0\" ]; do sleep 0.02; done' '" +
                                       release.string() + "' </dev/null >/dev/null 2>&1 & echo $! > '" + file.string() +
                                       "'");
        ASSERT_TRUE(child::run(spec).exit.success());
        orphans.push_back(pid_in(file));
    }
    testing::write(release, "");
    for (long pid : orphans) {
        ASSERT_TRUE(testing::eventually([&] { return state_of(pid) == 'Z'; })) << pid;
    }
    ASSERT_TRUE(child::run(testing::prog({"true"})).exit.success());
    for (long pid : orphans) EXPECT_EQ(state_of(pid), '\0') << pid;
    EXPECT_EQ(zombie_children(), std::vector<long>{});
}

TEST_F(ReaperTest, AChildsOwnStatusIsNeverTakenFromIt) {
    // Sweeps and reaps of orphans run on one thread while another starts and waits for
    // children of its own: every one of them keeps its own exit status.
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
        for (int i = 0; i < 15 && !done; ++i) {
            child::run(ending("setsid sleep 300 </dev/null >/dev/null 2>&1 & (sleep 300 &) ; exit 0"));
        }
    });
    int wrong = 0;
    for (int i = 0; i < 150; ++i) {
        const child::Output out = child::run(testing::sh("exit 7"));
        if (!out.exit.exited || out.exit.code != 7) ++wrong;
    }
    done = true;
    sweeper.join();
    EXPECT_EQ(wrong, 0);
    end_all(500ms);
    EXPECT_EQ(zombie_children(), std::vector<long>{});
}

TEST_F(ReaperTest, WhatAKeptChildLeftIsNeverEndedBySweepsBesideItWhileItExecs) {
    // A child that leaves its leftovers alone (a `gh`, an `ssh` keeping a connection) orphans
    // processes that go through execve again and again: inside it their environment reads
    // empty for a moment. Sweeps after other children's ends run side by side all the while;
    // none of them may take such a moment for a process without a tag. An orphan whose
    // environment is really empty is still ended.
    constexpr int kKept = 12;
    constexpr int kExecs = 40;
    const fs::path chain = tmp / "chain.sh";
    testing::write(chain,
                   "if [ \"$1\" -gt 0 ]; then exec /bin/sh \"$0\" $(($1 - 1)) \"$2\"; fi\n"
                   "exec sleep 300\n");
    std::string script = "D='" + tmp.path().string() + "'\n";
    for (int i = 0; i < kKept; ++i) {
        script += "(setsid /bin/sh \"$D/chain.sh\" " + std::to_string(kExecs) +
                  " </dev/null >/dev/null 2>&1 & echo $! > \"$D/k" + std::to_string(i) + ".pid\")\n";
    }
    script += "(env -i /bin/sh -c 'exec sleep 300' </dev/null >/dev/null 2>&1 & echo $! > \"$D/cleared.pid\")\n";
    child::Spec kept = testing::sh(script);
    kept.timeout = 60s;

    std::vector<std::jthread> sweepers;
    for (int i = 0; i < 4; ++i) {
        sweepers.emplace_back([](const std::stop_token& stop) {
            while (!stop.stop_requested()) ended("another child's", 200ms);
        });
    }
    ASSERT_TRUE(child::run(kept).exit.success());
    // Until every kept orphan has gone through its execs (or has been ended on the way).
    std::vector<long> pids;
    for (int i = 0; i < kKept; ++i) {
        const fs::path file = tmp / ("k" + std::to_string(i) + ".pid");
        pids.push_back(pid_in(file));
        ASSERT_GT(pids.back(), 0) << file;
    }
    for (const long pid : pids) {
        EXPECT_TRUE(testing::eventually([&] {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            return !testing::still_running(pid) || (std::getline(comm, name) && name == "sleep");
        }));
    }
    const long cleared = pid_in(tmp / "cleared.pid");
    EXPECT_TRUE(testing::eventually([&] { return cleared > 0 && !testing::still_running(cleared); }, 10s));
    sweepers.clear();

    std::vector<long> ended_ones;
    for (const long pid : pids) {
        if (!testing::still_running(pid)) ended_ones.push_back(pid);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    EXPECT_EQ(ended_ones, std::vector<long>{}) << "of " << kKept;
    if (cleared > 0) ::kill(static_cast<pid_t>(cleared), SIGKILL);
}

TEST(ReaperCostDeathTest, AProcessThatStartedNoChildReadsNothingOfProcToEnd) {
    // `tolvo --help`, `tolvo task list`: a command that starts no child has no orphan to end,
    // however many processes the machine runs. The process of the death test runs this test
    // from its start, so no child has been started there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (reads_so_far() < 0) GTEST_SKIP() << "this system does not count a process's reads";
    EXPECT_EXIT(
        {
            if (!become()) std::_Exit(3);
            const long long reads = reads_of([] {
                reap_ended();
                ended("a child's", 100ms);
                kill_all();
                end_all(100ms);
            });
            std::fprintf(stderr, "read calls: %lld\n", reads);
            std::_Exit(reads == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ReaperInheritedDeathTest, WhatWasThisProcesssBeforeItsFirstChildIsNeverEnded) {
    // `sleep 300 & exec tolvo …`: the sleep is a child of tolvo that no child of tolvo left,
    // and so is what an inherited process orphans before tolvo starts anything. Neither carries
    // a tag, and neither is tolvo's to end; what a child of its own leaves untagged still is.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::TempDir tmp;
    const fs::path file = tmp.path() / "orphan";
    EXPECT_EXIT(
        {
            if (!become()) std::_Exit(3);
            auto spawn = [](std::vector<std::string> args) {
                std::vector<char*> argv;
                for (auto& a : args) argv.push_back(a.data());
                argv.push_back(nullptr);
                pid_t pid = 0;
                return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
            };
            const pid_t inherited = spawn({"sleep", "300"});
            const pid_t shell = spawn({"sh", "-c", "(sleep 300 & echo $! > '" + file.string() + "')"});
            if (inherited <= 0 || shell <= 0) std::_Exit(4);
            int status = 0;
            ::waitpid(shell, &status, 0);
            const auto orphaned = static_cast<pid_t>(pid_in(file));
            if (orphaned <= 0) std::_Exit(5);
            // A child of this process's own that leaves an untagged orphan: that one goes.
            child::Spec spec = testing::sh("env -i sh -c 'sleep 300 & echo $! > \"$0\"' '" + file.string() + "'");
            spec.end_group = true;
            spec.kill_grace = 500ms;
            child::run(spec);
            const auto own = static_cast<pid_t>(pid_in(file));
            end_all(200ms);
            const bool kept = ::kill(inherited, 0) == 0 && ::kill(orphaned, 0) == 0;
            const bool own_ended = own > 0 && (::kill(own, 0) != 0 || state_of(own) == 'Z');
            std::fprintf(stderr, "kept %d, own ended %d\n", kept, own_ended);
            ::kill(inherited, SIGKILL);
            ::kill(orphaned, SIGKILL);
            std::_Exit(kept && own_ended ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ReaperTest, ASweepReadsNothingOfProcessesThatAreNotItsToJudge) {
    // What a running child started is its own, and what runs elsewhere on the machine is none
    // of this process's: a sweep costs the same whether or not a hundred such processes run.
    auto sweep_reads = [&](const std::string& script) {
        const fs::path started = tmp / "started";
        fs::remove(started);
        std::stop_source stop;
        std::jthread running([&] {
            child::Spec spec = ending(script + "\ntouch '" + started.string() + "'\nwait\n");
            child::run(spec, stop.get_token());
        });
        EXPECT_TRUE(testing::eventually([&] { return fs::exists(started); }));
        const long long reads = reads_of([] {
            ended("a child's", 100ms);
            reap_ended();
        });
        stop.request_stop();
        return reads;
    };
    const long long alone = sweep_reads("sleep 300 &");
    const long long crowded = sweep_reads("for i in $(seq 100); do sleep 300 & done");
    EXPECT_GT(alone, 0);
    EXPECT_EQ(crowded, alone);
}

}  // namespace
}  // namespace tolvo::reaper
