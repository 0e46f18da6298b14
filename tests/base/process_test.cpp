/*
 * Checks looking up processes by pid and signalling them, using real processes: a running `sleep`,
 * this test program itself, and a pid that cannot exist. A lookup for a missing process gives
 * nullopt, whereas a signal to one is an error whose message carries the signal and pid. Signals
 * are tried both through the free function and through Pinned.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::process {
namespace {

// A pid no process has: past the kernel's largest (4194304).
constexpr std::uint32_t kNoProcess = 2147483646;

TEST(Process, WhatAProcessWasStartedWithAndRuns) {
    const testing::Sleeper sleeper;
    const auto sleeping = static_cast<std::uint32_t>(sleeper.pid());
    EXPECT_EQ(command_line(sleeping), (std::vector<std::string>{"sleep", "60"}));
    EXPECT_EQ(command_line(kNoProcess), std::nullopt);

    const std::filesystem::path own = own_executable();
    ASSERT_FALSE(own.empty());
    EXPECT_TRUE(own.is_absolute()) << own;
    EXPECT_EQ(executable_of(static_cast<std::uint32_t>(::getpid())), own);
    const std::optional<std::filesystem::path> sleep_exe = executable_of(sleeping);
    ASSERT_TRUE(sleep_exe.has_value());
    // Only the file name is compared, since the directory holding `sleep` differs between systems.
    EXPECT_EQ(sleep_exe->filename(), "sleep");
    EXPECT_EQ(executable_of(kNoProcess), std::nullopt);
}

TEST(Process, ASignalThatCannotBeSentNamesTheSignalAndThePid) {
    EXPECT_EQ(testing::message_of([] { kill(kNoProcess, "TERM"); }), "kill -TERM 2147483646 failed: No such process");
    // Pinning a missing process is no error in itself; only the later kill reports it.
    const Pinned gone(kNoProcess);
    EXPECT_FALSE(gone.alive());
    EXPECT_EQ(testing::message_of([&] { gone.kill("KILL"); }), "kill -KILL 2147483646 failed: No such process");
}

TEST(Process, APinnedProcessIsReachedWhileItRuns) {
    testing::Sleeper sleeper;
    const Pinned pinned(static_cast<std::uint32_t>(sleeper.pid()));
    EXPECT_EQ(pinned.pid(), static_cast<std::uint32_t>(sleeper.pid()));
    EXPECT_TRUE(pinned.alive());
    pinned.kill("TERM");
    // The limit is far below the sleeper's 60 seconds, so running out by itself cannot pass for
    // the signal's effect.
    EXPECT_TRUE(testing::ends_within(sleeper.pid(), std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tolvo::process
