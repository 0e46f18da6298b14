#include "base/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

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
    struct sigaction pipe_action {};
    ::sigaction(SIGPIPE, nullptr, &pipe_action);
    EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);

    const std::stop_token token = stop_token();
    EXPECT_FALSE(token.stop_requested());
    EXPECT_EQ(event(), Event::none);

    ASSERT_EQ(::raise(SIGTERM), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!token.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(token.stop_requested());
    EXPECT_EQ(event(), Event::shutdown);

    // Later events do not replace the first one.
    ASSERT_EQ(::raise(SIGINT), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(event(), Event::shutdown);
}

}  // namespace
}  // namespace tolvo::signals
