/*
 * Raises real signals to check how they turn into events and stop tokens, and times the sleeps
 * that a stop token cuts short. Signal handling and the first event belong to the whole process,
 * so what one test installs or raises stays in that process. The sleep tests take tokens from stop
 * sources of their own and do not lean on that state. The death tests raise their stops in a
 * separate process and report through its exit code.
 */
#include "base/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "base/child.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::signals {
namespace {

using namespace std::chrono_literals;

TEST(SignalsTest, NamesOfTheStopEvents) {
    EXPECT_EQ(event_name(event_for_signal(SIGINT)), "Ctrl-C");
    EXPECT_EQ(event_name(event_for_signal(SIGQUIT)), "Ctrl-Break");
    EXPECT_EQ(event_name(event_for_signal(SIGHUP)), "console closed");
    EXPECT_EQ(event_name(event_for_signal(SIGTERM)), "shutdown");
    EXPECT_EQ(event_for_signal(SIGUSR1), Event::none);
    EXPECT_EQ(event_name(Event::none), "");
}

TEST(SignalsTest, AStopSignalRequestsStopInsteadOfEndingTheProcess) {
    install();
    install();  // a second call changes nothing
    // A null new action makes sigaction only read what is set. With SIGPIPE ignored, a write to a
    // closed pipe fails with EPIPE instead of ending the process.
    struct sigaction pipe_action {};
    ::sigaction(SIGPIPE, nullptr, &pipe_action);
    EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);

    const std::stop_token token = stop_token();
    EXPECT_FALSE(token.stop_requested());
    EXPECT_EQ(event(), Event::none);

    ASSERT_EQ(::raise(SIGTERM), 0);
    // The token may be stopped a moment after raise returns, so the test polls; the 10s limit
    // turns a lost stop into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!token.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(token.stop_requested());
    EXPECT_EQ(event(), Event::shutdown);

    // Later events do not replace the first one.
    ASSERT_EQ(::raise(SIGINT), 0);
    // An event that is rightly dropped gives nothing to poll for, so a fixed wait leaves time for
    // a wrong one to show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(event(), Event::shutdown);
}

TEST(SignalsTest, ASleepEndsOnItsTimeOrOnTheStopAndNeverWrapsRound) {
    EXPECT_TRUE(sleep_for(0, std::stop_token()));
    EXPECT_TRUE(sleep_for(1, std::stop_source().get_token()));
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(sleep_for(3600, stopped.get_token()));

    // Times the clock cannot count wait for the stop, not for nothing.
    const std::uint64_t longest = std::numeric_limits<std::uint64_t>::max();
    // 2^40 seconds is about 1.1e21 nanoseconds and longest / 1000000000 seconds about 1.8e19, both
    // past the 9.2e18 that a signed 64-bit count holds. A deadline that wrapped could lie in the
    // past and end the sleep at once, which the 150ms check would catch.
    for (std::uint64_t seconds : {std::uint64_t{3600}, std::uint64_t{1} << 40, longest / 1000000000, longest}) {
        std::stop_source source;
        // std::launch::async forces a thread; a deferred call would make wait_for answer deferred,
        // not timeout. The future is declared after the source, so it is destroyed first and waits
        // for the sleep while the source still exists.
        auto waiting = std::async(std::launch::async, [&] { return sleep_for(seconds, source.get_token()); });
        EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout) << seconds;
        source.request_stop();
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << seconds;
        EXPECT_FALSE(waiting.get()) << seconds;
    }
}

TEST(SignalsTest, AMillisecondSleepLastsItsTimeUnlessStopped) {
    using std::chrono::milliseconds;
    struct Case {
        milliseconds delay;
        bool stopped;  ///< the token is stopped before the sleep
        bool whole;    ///< what the sleep returns
    };
    // The stop outranks the delay: 0ms with a stopped token returns false, though there was
    // nothing left to wait for. Without a stop, zero and negative delays count as slept in full.
    const Case cases[] = {
        {0ms, false, true},
        {-5ms, false, true},
        {30ms, false, true},
        {0ms, true, false},
        {30ms, true, false},
        {milliseconds(3'600'000), true, false},
        {milliseconds::max(), true, false},
    };
    for (const Case& c : cases) {
        std::stop_source source;
        if (c.stopped) source.request_stop();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(sleep_for(c.delay, source.get_token()), c.whole) << c.delay.count();
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.whole) {
            EXPECT_GE(took, c.delay) << c.delay.count();
        }
        if (c.stopped) {
            EXPECT_LT(took, 5s) << c.delay.count();
        }
    }
    // A stop that comes during the sleep ends it; so it does for a delay the clock cannot count.
    for (milliseconds delay : {milliseconds(3'600'000), milliseconds::max() / 2, milliseconds::max()}) {
        // Half the maximum is still too long: in nanoseconds it is multiplied by 1,000,000 and
        // overflows 64 bits just as the full maximum does.
        std::stop_source source;
        auto waiting = std::async(std::launch::async, [&] { return sleep_for(delay, source.get_token()); });
        EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout) << delay.count();
        source.request_stop();
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << delay.count();
        EXPECT_FALSE(waiting.get()) << delay.count();
    }
}

// The tests below change what this process does with stop events for good: each runs in a
// process of its own.

extern "C" void ignore_for_test(int) {}

TEST(SignalsTest, TheTerminalKeysAreIgnoredWhileHeldAndTheChildStillGetsThem) {
    struct sigaction handled {};
    // A handler that is neither SIG_DFL nor SIG_IGN tells a true restore from a mere reset to the
    // default.
    handled.sa_handler = ignore_for_test;
    sigemptyset(&handled.sa_mask);
    struct sigaction old_int {
    }, old_quit{};
    ASSERT_EQ(::sigaction(SIGINT, &handled, &old_int), 0);
    ASSERT_EQ(::sigaction(SIGQUIT, nullptr, &old_quit), 0);
    const auto action = [](int sig) {
        struct sigaction now {};
        ::sigaction(sig, nullptr, &now);
        return now.sa_handler;
    };
    {
        // The guard needs a name: an unnamed temporary would be destroyed at the end of this
        // statement, before the checks.
        const TerminalKeysIgnored keys;
        EXPECT_EQ(action(SIGINT), SIG_IGN);
        EXPECT_EQ(action(SIGQUIT), SIG_IGN);
        // A shell that started with SIGINT ignored could not be ended by it.
        child::Spec spec;
        spec.argv = {"sh", "-c", "kill -INT $$; echo survived"};
        const child::Output ended = child::run(spec);
        EXPECT_EQ(ended.exit.signal, SIGINT) << ended.out;
    }
    EXPECT_EQ(action(SIGINT), ignore_for_test);
    // SIGQUIT was only read above, so the guard has to bring back whatever action it found.
    EXPECT_EQ(action(SIGQUIT), old_quit.sa_handler);
    ::sigaction(SIGINT, &old_int, nullptr);
}

// Two tokens see the same SIGINT: stop_token is stopped while work stops are off, work_stop_token
// only once set_work_stops(true) lets the held stop through. Exit code 1 means the first stop was
// missing or the second came too early, 2 that turning work stops on returned without passing the
// stop on.
TEST(SignalsDeathTest, WorkStopsHeldOffLeaveTheWorkGoingUntilTurnedOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            install();
            set_work_stops(false);
            ::raise(SIGINT);
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!stop_token().stop_requested() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
            std::this_thread::sleep_for(50ms);
            if (!stop_token().stop_requested() || work_stop_token().stop_requested()) std::_Exit(1);
            set_work_stops(true);
            std::_Exit(work_stop_token().stop_requested() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SignalsDeathTest, ASecondStopKillsTheChildrenAndEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The process of the death test runs this test again from its start: it finds the
    // directory of this one in the environment.
    std::optional<testing::TempDir> tmp;
    // The outer process finds the variable unset, so it makes and owns the directory; the rerun
    // inherits the variable, and both arrive at the same mark.
    if (std::getenv("TOLVO_SIGNALS_TEST_DIR") == nullptr) {
        tmp.emplace();
        ::setenv("TOLVO_SIGNALS_TEST_DIR", tmp->path().c_str(), 1);
    }
    const std::filesystem::path mark = std::filesystem::path(std::getenv("TOLVO_SIGNALS_TEST_DIR")) / "child.pid";
    EXPECT_EXIT(
        {
            install();
            exit_on_second_stop(130);
            // A child that ignores SIGTERM and that nothing else would stop.
            std::thread([&] {
                child::Spec spec;
                // Both the ignored TERM and the pid outlast exec, so the mark holds the pid of the
                // sleep itself, and by the time it is written the trap is set.
                spec.argv = {"sh", "-c", "trap '' TERM; echo $$ > '" + mark.string() + "'; exec sleep 60"};
                child::run(spec);
            }).detach();
            while (!std::filesystem::exists(mark) || std::filesystem::file_size(mark) == 0) {
                // The shell creates the mark before echo fills it, so a file that exists but is
                // empty does not count yet.
                std::this_thread::sleep_for(10ms);
            }
            ::raise(SIGINT);
            std::this_thread::sleep_for(100ms);
            ::raise(SIGINT);
            std::this_thread::sleep_for(60s);  // the process ends before this does
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(130), "");
    const pid_t pid = static_cast<pid_t>(std::stol(testing::read(mark)));
    const bool gone = testing::ends_within(pid, 2s);
    EXPECT_TRUE(gone) << "the child outlived the process";
    // After a failure the sleep would run on for up to a minute, so the test ends it itself.
    if (!gone) ::kill(pid, SIGKILL);
    ::unsetenv("TOLVO_SIGNALS_TEST_DIR");
}

}  // namespace
}  // namespace tolvo::signals
