// How the commands run blocking client work: its result and its own errors unchanged, any
// other failure as "ollama call panicked" over it.
#include "ollama/blocking.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ollama/client_error.hpp"

namespace tolvo::ollama {
namespace {

TEST(OllamaBlockingCall, TheWorksOwnResultPassesAndAnythingElseIsAPanic) {
    EXPECT_EQ(blocking_call([] { return std::string("models"); }), "models");

    try {
        blocking_call([]() -> int { throw OllamaError::rate_limited(RetryAfter(3), "busy"); });
        FAIL();
    } catch (const OllamaError& e) {
        EXPECT_EQ(e.kind(), OllamaError::Kind::RateLimited);
        EXPECT_EQ(e.message(), "ollama: rate limited, retry in 3s (busy)");
    }

    try {
        blocking_call([]() -> int { throw IoError(EPIPE).context("writing standard output"); });
        FAIL();
    } catch (const IoError& e) {
        EXPECT_EQ(e.code(), EPIPE);
    }

    try {
        blocking_call([]() -> int { throw std::length_error("vector::reserve"); });
        FAIL();
    } catch (const OllamaError&) {
        FAIL() << "a panic is not an OllamaError";
    } catch (const Error& e) {
        EXPECT_EQ(e.chain(), (std::vector<std::string>{"ollama call panicked", "vector::reserve"}));
    }
}

}  // namespace
}  // namespace tolvo::ollama
