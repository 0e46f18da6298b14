/*
 * Checks, mostly with tables of cases, the helpers that decide what a failed turn means and how
 * long to wait before a retry. Error text from Claude and typed Ollama errors are both sorted into
 * a TurnEnd, from which labels and recorded kinds follow. The delay helpers read a base in
 * milliseconds, double it per attempt and spread it with jitter, and their edge cases are zero and
 * the top of the 64-bit range.
 */
#include "run/failure.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "ollama/client_error.hpp"

namespace tolvo {
namespace {

using std::chrono::nanoseconds;

TEST(ClassifyTurnFailureTest, RateLimitsAreTriedBeforeNetworkFailures) {
    struct Case {
        std::string text;
        bool rejected;
        std::optional<run::TurnEnd> end;
    };
    using run::TurnEnd;
    // The first two rows share a prefix, so what follows it must decide. Matching ignores case,
    // and text that fits neither group gives nullopt. In the last row the rejected flag alone
    // makes the turn rate limited, whatever the text says.
    const Case cases[] = {
        {"API Error: 529 overloaded", false, TurnEnd::RateLimited},
        {"API Error: connection refused", false, TurnEnd::Transport},
        {"RATE LIMIT reached", false, TurnEnd::RateLimited},
        {"Claude AI usage limit reached|1700000000", false, TurnEnd::RateLimited},
        {"HTTP 429 Too Many Requests", false, TurnEnd::RateLimited},
        {"getaddrinfo ENOTFOUND api.anthropic.com", false, TurnEnd::Transport},
        {"Unable to connect: No route to host", false, TurnEnd::Transport},
        {"networ\xe2\x84\xaa unreachable", false, TurnEnd::Transport},  // the Kelvin sign lowers to k
        {"syntax error in prompt", false, std::nullopt},
        {"", false, std::nullopt},
        {"anything at all", true, TurnEnd::RateLimited},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run::classify_turn_failure(c.text, c.rejected), c.end) << c.text;
    }
    // What the run log and the record say of each.
    EXPECT_EQ(run::failure_label(TurnEnd::RateLimited), "rate limited");
    EXPECT_EQ(run::failure_label(TurnEnd::Transport), "network error");
    EXPECT_EQ(run::word(run::failure_kind(TurnEnd::RateLimited)), "rate_limited");
    EXPECT_EQ(run::word(run::failure_kind(TurnEnd::Transport)), "transport");
}

TEST(SandboxDisabledTest, NamesWhatTheProgramSaysIsMissing) {
    const std::string tail =
        " — on Linux it needs bubblewrap and socat (Debian: apt install bubblewrap socat); the turn was stopped before "
        "it ran a command unconfined";
    struct Case {
        std::string line;
        std::optional<std::string> why;
    };
    // The reason is what follows the notice's colon, without the lead-in about missing
    // dependencies and the install hint after the middle dot. A notice with no reason gets no
    // parentheses. The fourth row speaks of sandboxing too but is not the notice, so it gives
    // nullopt.
    const Case cases[] = {
        {"\u26a0 Sandbox disabled: sandbox is enabled but dependencies are missing: bubblewrap (bwrap) not installed, "
         "socat not installed \u00b7 install missing tools (e.g. apt install bubblewrap socat) or see the docs",
         "--sandbox was asked for, but claude could not start its sandbox (bubblewrap (bwrap) not installed, socat not "
         "installed)" +
             tail},
        {"\u26a0 Sandbox disabled: this platform has no sandbox",
         "--sandbox was asked for, but claude could not start its sandbox (this platform has no sandbox)" + tail},
        {"Sandbox disabled", "--sandbox was asked for, but claude could not start its sandbox" + tail},
        {"  Commands will run WITHOUT sandboxing. Network and filesystem restrictions will NOT be enforced.",
         std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(run::sandbox_disabled(c.line), c.why) << c.line;
}

// The base is a whole number of seconds, so for values under one second `ns` is exactly the
// sub-second part that jitter draws on.
clock::Timestamp at_nanos(long long ns) { return clock::Timestamp(nanoseconds(1'700'000'000'000'000'000LL + ns)); }

TEST(OllamaFailureTest, WhatEachErrorMeansForTheRung) {
    using ollama::OllamaError;
    using run::FailureKind;
    using run::TurnEnd;
    struct Case {
        OllamaError error;
        TurnEnd end;
        FailureKind kind;
    };
    // The end and the recorded kind are separate answers. HTTP errors split at 500: 499 means the
    // rung cannot serve and 500 is a transport end, yet both are recorded as Transport.
    const Case cases[] = {
        {OllamaError::auth("x"), TurnEnd::CannotServe, FailureKind::Auth},
        {OllamaError::rate_limited(std::nullopt, "x"), TurnEnd::RateLimited, FailureKind::RateLimited},
        {OllamaError::not_found("x"), TurnEnd::CannotServe, FailureKind::NotFound},
        {OllamaError::not_included("x"), TurnEnd::CannotServe, FailureKind::NotIncluded},
        {OllamaError::http(500, "x"), TurnEnd::Transport, FailureKind::Transport},
        {OllamaError::http(502, "x"), TurnEnd::Transport, FailureKind::Transport},
        {OllamaError::http(499, "x"), TurnEnd::CannotServe, FailureKind::Transport},
        {OllamaError::http(400, "x"), TurnEnd::CannotServe, FailureKind::Transport},
        {OllamaError::transport("x"), TurnEnd::Transport, FailureKind::Transport},
        {OllamaError::protocol("x"), TurnEnd::CannotServe, FailureKind::Protocol},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run::ollama_failure(c.error), std::make_pair(c.end, c.kind)) << c.error.debug_form();
    }
}

TEST(JitterTest, SpreadsBetweenThreeAndFiveQuarters) {
    // The result is ms - ms / 4 plus the sub-second nanoseconds modulo ms / 2. For 2000 that is
    // 1500 + 0 here, 1500 + 999 = 2499 next, and at 1000 the spread wraps back to 0.
    EXPECT_EQ(run::jitter(2000, at_nanos(0)), 1500u);
    EXPECT_EQ(run::jitter(2000, at_nanos(999)), 2499u);
    EXPECT_EQ(run::jitter(2000, at_nanos(1000)), 1500u);
    EXPECT_EQ(run::jitter(3, at_nanos(123456789)), 3u);
    // Half of 1, like half of 0, is 0 in integer division, so there is no spread to take a
    // remainder by and the value comes back unchanged.
    EXPECT_EQ(run::jitter(1, at_nanos(5)), 1u);
    EXPECT_EQ(run::jitter(0, at_nanos(5)), 0u);
    // Before 1970 the spread is 0.
    EXPECT_EQ(run::jitter(2000, clock::Timestamp(nanoseconds(-5))), 1500u);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Subtracting a quarter first keeps the sum within 64 bits, where multiplying by three or five
    // would overflow.
    EXPECT_EQ(run::jitter(max, at_nanos(999'999'999)), max - max / 4 + 999'999'999u);
    for (int i = 0; i < 50; ++i) {
        // This overload takes no timestamp, so only the range can be checked.
        const std::uint64_t j = run::jitter(2000);
        EXPECT_GE(j, 1500u);
        EXPECT_LE(j, 2499u);
    }
}

TEST(RetryBaseTest, ReadsDigitsWithAnOptionalPlusElseTheDefault) {
    struct Case {
        const char* value;
        std::uint64_t base;
    };
    // Zero is a valid base and does not fall back to the default. Blanks are not trimmed, and a
    // number one above the 64-bit maximum gives 2000 instead of being clamped.
    const Case cases[] = {
        {nullptr, 2000},
        {"500", 500},
        {"+500", 500},
        {"0", 0},
        {"-5", 2000},
        {"", 2000},
        {"1e3", 2000},
        {" 500", 2000},
        {"500 ", 2000},
        {"abc", 2000},
        {"+", 2000},
        {"++5", 2000},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", 2000},
    };
    for (const auto& c : cases) EXPECT_EQ(run::retry_base_ms(c.value), c.base) << (c.value ? c.value : "(unset)");
}

TEST(RetryDelayTest, DoublesPerAttemptAndSaturates) {
    EXPECT_EQ(run::retry_delay_ms(500, 0), 500u);
    // Attempts count from 0, so attempt 3 doubles three times: 500 * 8 = 4000.
    EXPECT_EQ(run::retry_delay_ms(500, 3), 4000u);
    EXPECT_EQ(run::retry_delay_ms(0, 3), 0u);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The maximum is odd, so twice its half is max - 1 and still fits. One more in the base would
    // double to 2^64, which would wrap to a delay of 0, so the result stays at the maximum.
    EXPECT_EQ(run::retry_delay_ms(max / 2, 1), max - 1);
    EXPECT_EQ(run::retry_delay_ms(max / 2 + 1, 1), max);
    EXPECT_EQ(run::retry_delay_ms(max, 3), max);
}

}  // namespace
}  // namespace tolvo
