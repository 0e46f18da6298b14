/*
 * Drives `Duplex` against real child processes, mostly short shell scripts, and checks what a
 * caller sees of their output, exit and failures. The usual path is to write, close the input,
 * read to the end and then call `finish` for the exit status. Other tests break that path with a
 * silent child, a closed pipe, a stop request or an early destructor, and compare the error's text
 * or type.
 */
#include "base/child_duplex.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "error.hpp"
#include "git_fixture.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::child {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::prog;
using testing::sh;

class DuplexTest : public ::testing::Test {
protected:
    void SetUp() override { testing::scrub_env(dir.path()); }
    testing::TempDir dir;
};

// One read may return less than asked, so this loops, and the cap on each request leaves bytes
// after the first `n` for the next call. A result shorter than `n` means the output ended.
std::string read_exactly(Duplex& d, std::size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
        std::size_t r = d.read(buf, std::min(sizeof buf, n - got.size()));
        if (r == 0) break;
        got.append(buf, r);
    }
    return got;
}

// Returns only at the end of the output, so a child that waits for input needs `close_input`
// first.
std::string read_all(Duplex& d) {
    std::string got;
    char buf[4096];
    for (std::size_t r; (r = d.read(buf, sizeof buf)) > 0;) got.append(buf, r);
    return got;
}

TEST_F(DuplexTest, InterleavesWritesAndReads) {
    // A line-by-line peer: it answers each request before the next one is written.
    Duplex d(sh("while read line; do echo \"got $line\"; done; echo bye >&2; exit 4"), 5s);
    d.write("one\n");
    EXPECT_EQ(read_exactly(d, 8), "got one\n");
    d.write("two\n");
    EXPECT_EQ(read_exactly(d, 8), "got two\n");
    // End of input ends the shell's loop, which lets it write to standard error and exit with 4.
    d.close_input();
    EXPECT_EQ(read_all(d), "");
    Exit e = d.finish(2s);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 4);
    EXPECT_EQ(d.err(), "bye\n");
}

TEST_F(DuplexTest, LargeWriteToAChildThatEchoesDoesNotDeadlock) {
    // cat writes back while we are still writing: both pipes fill unless output is drained
    // during the write.
    Duplex d(prog({"cat"}), 10s);
    // 4 MiB is far more than a pipe holds, and the test reads nothing until the write has
    // returned.
    const std::string big(4 << 20, 'q');
    d.write(big);
    d.close_input();
    EXPECT_EQ(read_all(d).size(), big.size());
    EXPECT_TRUE(d.finish(2s).success());
}

TEST_F(DuplexTest, IdleLimitStopsTheWholeGroupAndNamesTheLimit) {
    // The shell prints the background sleeper's pid and then waits in silence, so the idle limit
    // strikes with two processes alive.
    Spec spec = sh("sleep 30 & echo $!; wait");
    spec.kill_grace = 500ms;
    Duplex d(spec, 300ms);
    std::string line;
    char c;
    while (d.read(&c, 1) == 1 && c != '\n') line += c;
    const pid_t grandchild = static_cast<pid_t>(std::stol(line));
    const auto started = Clock::now();
    try {
        char buf[16];
        d.read(buf, sizeof buf);
        FAIL() << "no idle error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "sh timed out: nothing received for 300 ms");
    }
    // Five seconds is far below the sleeper's 30, so returning in time shows that the limit ended
    // the wait.
    EXPECT_LT(Clock::now() - started, 5s);
    // The grandchild went with its group (it may linger as a zombie of init briefly).
    const bool gone = testing::ends_within(grandchild, 500ms);
    EXPECT_TRUE(gone) << "the grandchild still runs";
    if (!gone) ::kill(grandchild, SIGKILL);
}

// The whole output takes about 600 ms, longer than the 400 ms limit, but each gap is near 100 ms.
// A limit on the total time would fail here.
TEST_F(DuplexTest, IdleClockRestartsWithEveryByte) {
    // A slow but moving peer is never cut off: each byte comes well inside the limit.
    Duplex d(sh("for i in 1 2 3 4 5 6; do printf x; sleep 0.1; done"), 400ms);
    EXPECT_EQ(read_all(d), "xxxxxx");
    EXPECT_TRUE(d.finish(2s).success());
}

TEST_F(DuplexTest, WriteToAChildThatEndedFails) {
    Duplex d(sh("exit 0"), 5s);
    // Reading to the end and finishing first makes sure the child is gone before the write starts.
    EXPECT_EQ(read_all(d), "");
    d.finish(2s);
    std::string msg = testing::message_of([&] { d.write(std::string(1 << 20, 'x')); });
    EXPECT_TRUE(msg.starts_with("writing to sh")) << msg;
    // Callers tell a write the child no longer takes from other failures by its type.
    EXPECT_THROW(d.write("x"), child::InputError);
}

TEST_F(DuplexTest, WriteToAChildThatStoppedReadingIsAnInputError) {
    // The shell closes its own standard input but stays alive, so the error comes from the pipe
    // and not from an exit. A megabyte cannot fit in the pipe even if the write starts before the
    // close.
    Duplex d(sh("exec 0<&-; sleep 5"), 10s);
    try {
        d.write(std::string(1 << 20, 'x'));
        ADD_FAILURE() << "a megabyte went into a closed pipe";
    } catch (const child::InputError& e) {
        EXPECT_EQ(e.message(), "writing to sh: " + std::generic_category().message(EPIPE));
    }
}

TEST_F(DuplexTest, StopRequestEndsAWait) {
    std::stop_source source;
    // With no idle limit, the stop request is what ends the read long before the 30 seconds are
    // up.
    Duplex d(sh("sleep 30"), std::nullopt, source.get_token());
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        source.request_stop();
    });
    char buf[8];
    EXPECT_EQ(testing::message_of([&] { d.read(buf, sizeof buf); }), "sh stopped");
}

TEST_F(DuplexTest, DestructorEndsARunningChild) {
    pid_t pid = 0;
    {
        // `exec` keeps the shell's pid, so the number printed is that of the sleeping child
        // itself.
        Duplex d(sh("echo $$; exec sleep 30"), 5s);
        std::string line;
        char c;
        while (d.read(&c, 1) == 1 && c != '\n') line += c;
        pid = static_cast<pid_t>(std::stol(line));
    }
    // Signal 0 only probes for the process. An unreaped zombie would still be found, so the
    // destructor must have waited for the child as well as ended it.
    EXPECT_NE(::kill(pid, 0), 0) << "the child outlived its owner";
}

TEST_F(DuplexTest, UnknownProgramFailsToSpawn) {
    // The error comes out of the constructor, before there is any object to read from or finish.
    EXPECT_EQ(testing::message_of([] { Duplex d(prog({"no-such-program-tolvo"}), 1s); }),
              "spawning no-such-program-tolvo: No such file or directory");
}

}  // namespace
}  // namespace tolvo::child
