#include "base/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "error.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::child {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testing::prog;
using testing::sh;

/// Kills a process the test left running on purpose (its pid printed by the script).
void kill_pid_from(const std::string& out) {
    const long pid = std::stol(out);
    ASSERT_GT(pid, 1);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

class ChildTest : public ::testing::Test {
protected:
    void SetUp() override { testing::scrub_env(dir.path()); }
    testing::TempDir dir;
};

TEST_F(ChildTest, CollectsBothStreamsAndTheExitStatus) {
    Output out = run(sh("printf 'to out\\n'; printf 'to err' >&2; exit 3"));
    EXPECT_EQ(out.out, "to out\n");
    EXPECT_EQ(out.err, "to err");
    EXPECT_TRUE(out.exit.exited);
    EXPECT_EQ(out.exit.code, 3);
    EXPECT_FALSE(out.exit.success());
    EXPECT_EQ(out.exit.describe(), "exit status 3");
}

TEST_F(ChildTest, FeedsStdinBytesOrDevNull) {
    Spec with_input = prog({"cat"});
    with_input.stdin_bytes = std::string("line one\nline two");
    EXPECT_EQ(run(with_input).out, "line one\nline two");

    // Without bytes the child reads /dev/null and ends at once instead of waiting for a tty.
    Spec without = prog({"cat"});
    without.timeout = 5s;
    Output out = run(without);
    EXPECT_TRUE(out.exit.success());
    EXPECT_EQ(out.out, "");
}

TEST_F(ChildTest, RunsInTheGivenDirectoryWithTheEditedEnvironment) {
    ::setenv("TOLVO_CHILD_KEEP", "kept", 1);
    ::setenv("TOLVO_CHILD_DROP", "dropped", 1);
    Spec spec = sh("pwd; echo \"${TOLVO_CHILD_KEEP-unset} ${TOLVO_CHILD_DROP-unset} ${TOLVO_CHILD_NEW-unset}\"");
    spec.cwd = dir.path();
    spec.env.remove = {"TOLVO_CHILD_DROP"};
    spec.env.set = {{"TOLVO_CHILD_NEW", "new"}};
    EXPECT_EQ(run(spec).out, dir.path().string() + "\nkept unset new\n");

    Spec cleared = prog({"/usr/bin/env"});
    cleared.env.clear = true;
    cleared.env.set = {{"ONLY", "this"}};
    EXPECT_EQ(run(cleared).out, "ONLY=this\n");
}

TEST_F(ChildTest, ProgramIsLookedUpOnTheChildsPath) {
    testing::write(dir / "bin/tolvo-probe", "#!/bin/sh\necho probe ran\n");
    std::filesystem::permissions(dir / "bin/tolvo-probe", std::filesystem::perms::owner_all);
    Spec spec = prog({"tolvo-probe"});
    spec.env.set = {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
    EXPECT_EQ(run(spec).out, "probe ran\n");
}

TEST_F(ChildTest, MissingProgramIsASpawningError) {
    for (const std::string program : {"tolvo-no-such-program", "/nonexistent/dir/prog"}) {
        try {
            run(prog({program}));
            ADD_FAILURE() << "no error for " << program;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "spawning " + program + ": No such file or directory");
        }
    }
}

TEST_F(ChildTest, LargeOutputOnBothPipesAndLargeInputDoNotDeadlock) {
    // Each stream is far past a pipe buffer (64 KiB); stderr is written first so a reader
    // that drained stdout alone would wait forever.
    Spec spec = sh("head -c 300000 /dev/zero | tr '\\0' e >&2; cat; head -c 300000 /dev/zero | tr '\\0' o");
    spec.stdin_bytes = std::string(500000, 'i');
    spec.timeout = 60s;
    Output out = run(spec);
    EXPECT_TRUE(out.exit.success()) << out.exit.describe();
    EXPECT_EQ(out.err, std::string(300000, 'e'));
    EXPECT_EQ(out.out, std::string(500000, 'i') + std::string(300000, 'o'));
}

TEST_F(ChildTest, ChildThatIgnoresTermIsKilledAtTheDeadline) {
    Spec spec = sh("trap '' TERM; echo ready; while :; do sleep 1; done");
    spec.timeout = 300ms;
    spec.kill_grace = 300ms;
    const auto start = Clock::now();
    Output out = run(spec);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(out.exit.timed_out);
    EXPECT_FALSE(out.exit.exited);
    EXPECT_EQ(out.exit.signal, SIGKILL);
    EXPECT_EQ(out.out, "ready\n");
    EXPECT_EQ(out.exit.describe(), "timed out after 300ms");
}

TEST_F(ChildTest, GrandchildHoldingThePipesDoesNotWedgeADeadline) {
    Spec spec = sh("sleep 60 & echo started; sleep 60");
    spec.timeout = 300ms;
    spec.kill_grace = 500ms;
    const auto start = Clock::now();
    Output out = run(spec);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(out.exit.timed_out);
    EXPECT_EQ(out.out, "started\n");
}

TEST_F(ChildTest, GrandchildOutsideTheGroupDoesNotWedgeTheEnd) {
    // The grandchild leaves the process group, so stopping the group cannot reach it; the
    // read still ends a grace period after the child itself has exited.
    Spec spec = sh("setsid sleep 60 & echo $!");
    spec.kill_grace = 300ms;
    const auto start = Clock::now();
    Output out = run(spec);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(out.exit.success());
    kill_pid_from(out.out);
}

TEST_F(ChildTest, ChildThatEndedOnItsOwnIsNotReportedStoppedOrTimedOut) {
    // The child exits at once; its background grandchild keeps the pipes open while the
    // deadline passes, or a stop is requested. How the child ended must not change.
    for (const bool by_deadline : {true, false}) {
        std::stop_source source;
        std::jthread stopper([&source, by_deadline] {
            if (by_deadline) return;
            std::this_thread::sleep_for(150ms);
            source.request_stop();
        });
        Spec spec = sh("sleep 30 & exit 0");
        if (by_deadline) spec.timeout = 150ms;
        spec.kill_grace = 5s;
        const auto start = Clock::now();
        Output out = run(spec, source.get_token());
        EXPECT_LT(Clock::now() - start, 4s) << "the leftover group was not stopped";
        EXPECT_TRUE(out.exit.success()) << out.exit.describe();
        EXPECT_FALSE(out.exit.timed_out);
        EXPECT_FALSE(out.exit.stopped);
        EXPECT_EQ(out.exit.describe(), "exit status 0");
    }
}

TEST_F(ChildTest, StopRequestStopsTheChild) {
    std::stop_source source;
    std::jthread stopper([&source] {
        std::this_thread::sleep_for(200ms);
        source.request_stop();
    });
    Spec spec = sh("sleep 60");
    const auto start = Clock::now();
    Output out = run(spec, source.get_token());
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(out.exit.stopped);
    EXPECT_EQ(out.exit.signal, SIGTERM);
    EXPECT_EQ(out.exit.describe(), "stopped");
}

TEST_F(ChildTest, SignalDeathIsDescribed) {
    Output out = run(sh("kill -KILL $$"));
    EXPECT_FALSE(out.exit.exited);
    EXPECT_EQ(out.exit.signal, SIGKILL);
    EXPECT_EQ(out.exit.describe(), "signal 9 (Killed)");
}

TEST_F(ChildTest, StreamingDeliversLinesPerStreamAndDecodesLossily) {
    std::vector<std::pair<std::string, bool>> lines;
    std::vector<bool> ended;
    Exit exit = run_streaming(sh("printf 'a\\nb\\n'; printf 'bad \\377\\n' >&2; printf 'tail'"), [&](const Line& line) {
        lines.emplace_back(std::string(line.text), line.is_stderr);
        if (!line.is_stderr) ended.push_back(line.ended);
        EXPECT_EQ(line.cut, 0u);
    });
    EXPECT_TRUE(exit.success());
    std::vector<std::string> out, err;
    for (const auto& [line, is_err] : lines) (is_err ? err : out).push_back(line);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "tail"}));
    EXPECT_EQ(ended, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(err, (std::vector<std::string>{"bad \xEF\xBF\xBD"}));
}

TEST_F(ChildTest, StreamingCutsALineAtItsBoundAndCountsTheRest) {
    // Lines of 10, 11 and 200 000 bytes under a bound of 10; the last one's cut falls inside
    // the two-byte character at bytes 10 and 11, which goes with the skipped part.
    struct Got {
        std::string text;
        std::uint64_t cut;
        bool ended;
    };
    std::vector<Got> got;
    Spec spec = sh(
        "printf '0123456789\\n0123456789x\\n'; printf '012345678\\303\\251'; head -c 199989 /dev/zero | "
        "tr '\\0' y; printf '\\nend'");
    spec.max_line = 10;
    Exit exit = run_streaming(spec, [&](const Line& line) {
        if (!line.is_stderr) got.push_back({std::string(line.text), line.cut, line.ended});
    });
    EXPECT_TRUE(exit.success());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text, "0123456789");
    EXPECT_EQ(got[0].cut, 0u);
    EXPECT_EQ(got[1].text, "0123456789");
    EXPECT_EQ(got[1].cut, 1u);
    EXPECT_EQ(got[2].text, "012345678");
    EXPECT_EQ(got[2].cut, 200000u - 9u);
    EXPECT_EQ(got[3].text, "end");
    EXPECT_FALSE(got[3].ended);
    EXPECT_EQ(cut_note(5), " … [line cut: 5 more bytes not kept]");
}

TEST_F(ChildTest, ChunksArriveRawInOrderPerStream) {
    // 1 MiB without a line break: a chunk reader sees it all, as bytes, undecoded.
    std::string out, err;
    Exit exit = run_chunks(sh("head -c 1048576 /dev/zero | tr '\\0' x; printf '\\377' >&2"),
                           [&](std::string_view bytes, bool is_stderr) { (is_stderr ? err : out) += bytes; });
    EXPECT_TRUE(exit.success());
    EXPECT_EQ(out, std::string(1 << 20, 'x'));
    EXPECT_EQ(err, "\xFF");
}

TEST_F(ChildTest, EndGroupEndsWhatTheChildLeftBehind) {
    // One leftover lets go of the pipes, one keeps them: neither outlives the child, and the
    // one that holds the pipes holds the wait only for the grace.
    Spec spec = sh("sleep 30 >/dev/null 2>&1 & echo $! >&2; sleep 30 & echo $!");
    spec.end_group = true;
    spec.kill_grace = 300ms;
    const auto started = Clock::now();
    Output out = run(spec);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(out.exit.success()) << out.exit.describe();
    EXPECT_TRUE(testing::ends_within(std::stol(out.out), 1s));
    EXPECT_TRUE(testing::ends_within(std::stol(out.err), 1s));
}

TEST_F(ChildTest, CollectedOutputIsDecodedLossily) { EXPECT_EQ(run(sh("printf 'x\\300y'")).out, "x\xEF\xBF\xBDy"); }

TEST_F(ChildTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    // What this process ignores or blocks must not reach the child.
    struct sigaction old_pipe {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    Output out = run(prog({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_EQ(out.out.size(), std::string("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n").size()) << out.out;
    const auto mask = [&out](std::size_t line) { return std::stoull(out.out.substr(line * 25 + 8, 16), nullptr, 16); };
    // glibc's spawn leaves its two internal signals (32 and 33) ignored; no program uses them.
    const unsigned long long glibc_internal = (1ULL << 31) | (1ULL << 32);
    EXPECT_EQ(mask(0), 0u) << out.out;
    EXPECT_EQ(mask(1) & ~glibc_internal, 0u) << out.out;
}

TEST_F(ChildTest, ChildReapedBehindOurBackStillEndsTheRun) {
    // With SIGCHLD ignored the kernel reaps the child itself; waiting must not spin forever.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &old);
    const auto start = Clock::now();
    Output out = run(sh("echo done"));
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(out.out, "done\n");
    EXPECT_FALSE(out.exit.success());
    EXPECT_EQ(out.exit.describe(), "unknown status");
}

TEST_F(ChildTest, ChildThatClosesItsInputEarlyIsNoError) {
    Spec spec = sh("exec 0<&-; echo closed");
    spec.stdin_bytes = std::string(1 << 20, 'x');
    Output out = run(spec);
    EXPECT_TRUE(out.exit.success());
    EXPECT_EQ(out.out, "closed\n");
}

TEST_F(ChildTest, KillRunningEndsTheWholeGroupOfEveryChildStillRunning) {
    std::atomic<long long> started{0};
    Spec spec = sh("sleep 30 & echo $!; sleep 30; wait");
    spec.on_start = [&](long long pid) { started = pid; };
    Output out;
    const auto begun = Clock::now();
    std::jthread running([&] { out = run(spec); });
    while (started == 0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // both sleeps started
    kill_running();
    running.join();
    EXPECT_LT(Clock::now() - begun, 20s);
    EXPECT_EQ(out.exit.signal, SIGKILL);
    // The other member of the group went too (it may linger briefly as a zombie of init).
    const pid_t grandchild = static_cast<pid_t>(std::stol(out.out));
    const bool gone = testing::ends_within(grandchild, 1s);
    EXPECT_TRUE(gone) << "the grandchild still runs";
    if (!gone) ::kill(grandchild, SIGKILL);
}

TEST_F(ChildTest, PidAliveAcceptsOnlyRealOtherProcesses) {
    long long pid_max = 4194304;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    struct Case {
        long long pid;
        bool alive;
    };
    const Case cases[] = {
        {0, false},             // would address the whole process group
        {-1, false},            // would address every process
        {4294967295LL, false},  // -1 once narrowed to 32 bits
        {2147483648LL, false},  // past 2^31 - 1
        {::getpid(), false},    // this process is never "another live process"
        {pid_max, false},       // no process can have this id
        {::getppid(), true},
    };
    for (const auto& c : cases) EXPECT_EQ(pid_alive(c.pid), c.alive) << c.pid;
}

class ChildPathTest : public ::testing::Test {
protected:
    void SetUp() override { testing::scrub_env(dir.path()); }
    testing::TempDir dir;
};

TEST_F(ChildPathTest, WhichWalksPathInOrder) {
    testing::write(dir / "one/tool", "");
    testing::write(dir / "one/tool.exe", "");
    testing::write(dir / "two/other.exe", "");
    fs::create_directories(dir / "one/dirtool");
    testing::write(dir / "two/dirtool", "");
    fs::create_symlink(dir / "two/dirtool", dir / "one/linked");
    const std::string path = (dir / "one").string() + "::" + (dir / "two").string();
    ::setenv("PATH", path.c_str(), 1);

    EXPECT_EQ(which("tool"), dir / "one/tool");
    EXPECT_EQ(which("other"), dir / "two/other.exe");
    EXPECT_EQ(which("dirtool"), dir / "two/dirtool");  // a directory never matches
    EXPECT_EQ(which("linked"), dir / "one/linked");
    EXPECT_EQ(which("absent"), std::nullopt);
    ::unsetenv("PATH");
    EXPECT_EQ(which("tool"), std::nullopt);
}

TEST(ChildPathDirs, EmptyEntriesAreSkippedNotReadAsTheWorkingDirectory) {
    using Dirs = std::vector<std::string>;
    const std::pair<std::string_view, Dirs> cases[] = {
        {"", {}},
        {":", {}},
        {"/a", {"/a"}},
        {"/a:/b", {"/a", "/b"}},
        {"::/a::/b:", {"/a", "/b"}},
        {"rel:/a", {"rel", "/a"}},
    };
    for (const auto& [value, dirs] : cases) EXPECT_EQ(path_dirs(value), dirs) << value;
}

TEST_F(ChildPathTest, ShellIsShOnPathElseBinSh) {
    testing::write(dir / "bin/sh", "");
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    EXPECT_EQ(shell().program, dir / "bin/sh");
    EXPECT_EQ(shell().flag, "-c");
    EXPECT_EQ(shell("make test"), (std::vector<std::string>{(dir / "bin/sh").string(), "-c", "make test"}));

    // A minimal PATH without sh still gets a POSIX interpreter.
    ::setenv("PATH", (dir / "empty").c_str(), 1);
    EXPECT_EQ(shell().program, fs::path("/bin/sh"));
    EXPECT_EQ(shell("true"), (std::vector<std::string>{"/bin/sh", "-c", "true"}));
    ::unsetenv("PATH");
    EXPECT_EQ(shell().program, fs::path("/bin/sh"));
}

}  // namespace
}  // namespace tolvo::child
