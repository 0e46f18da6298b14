// The texts a person reads for each kind of Ollama failure, and the kind kept through the
// callers' context lines.
#include "ollama/client_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvo::ollama {
namespace {

// A table test: each row builds an error through one factory and gives the kind, the display text
// and the debug form it must have. The texts are written out in full, so a change of wording shows
// up here.
TEST(OllamaErrorText, EachKindHasItsDisplayAndDebugForm) {
    struct Case {
        OllamaError error;
        OllamaError::Kind kind;
        std::string display;
        std::string debug;
    };
    // The retry time is optional. Without one the display drops "retry in" and the debug form says
    // None; with 7 they give "retry in 7s" and Some(7s). The row with 18446744073709551615, the
    // largest unsigned 64-bit value, would show a signed or narrower count.
    const Case cases[] = {
        {OllamaError::auth("bad key"), OllamaError::Kind::Auth, "ollama: not authorized (bad key) — set OLLAMA_API_KEY",
         "Auth(\"bad key\")"},
        {OllamaError::rate_limited(std::nullopt, "slow down"), OllamaError::Kind::RateLimited,
         "ollama: rate limited (slow down)", "RateLimited { retry_after: None, message: \"slow down\" }"},
        {OllamaError::rate_limited(RetryAfter(7), "slow down"), OllamaError::Kind::RateLimited,
         "ollama: rate limited, retry in 7s (slow down)",
         "RateLimited { retry_after: Some(7s), message: \"slow down\" }"},
        {OllamaError::rate_limited(RetryAfter(18446744073709551615ull), ""), OllamaError::Kind::RateLimited,
         "ollama: rate limited, retry in 18446744073709551615s ()",
         "RateLimited { retry_after: Some(18446744073709551615s), message: \"\" }"},
        {OllamaError::not_found("model 'x' not found"), OllamaError::Kind::NotFound,
         "ollama: not found (model 'x' not found)", "NotFound(\"model 'x' not found\")"},
        {OllamaError::not_included("upgrade"), OllamaError::Kind::NotIncluded,
         "ollama: model not in this plan (upgrade)", "NotIncluded(\"upgrade\")"},
        {OllamaError::http(503, ""), OllamaError::Kind::Http, "ollama: HTTP 503 ()",
         "Http { status: 503, message: \"\" }"},
        {OllamaError::transport("Connection refused"), OllamaError::Kind::Transport, "ollama: Connection refused",
         "Transport(\"Connection refused\")"},
        {OllamaError::protocol("bad stream line: x"), OllamaError::Kind::Protocol,
         "ollama: unexpected answer (bad stream line: x)", "Protocol(\"bad stream line: x\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.display;
        EXPECT_EQ(c.error.display(), c.display);
        // With no context added, the message is the display text alone.
        EXPECT_EQ(c.error.message(), c.display);
        EXPECT_EQ(c.error.debug_form(), c.debug);
    }
}

TEST(OllamaErrorText, AContextLineKeepsTheKindAndTheDisplay) {
    try {
        // The inner handler takes the base class by reference and rethrows with a bare throw,
        // which passes on the same object. Writing "throw e" would copy only the Error part, and
        // the outer handler for OllamaError would no longer match.
        try {
            throw OllamaError::http(502, "bad gateway");
        } catch (Error& e) {
            e.context("probing m");
            throw;
        }
    } catch (const OllamaError& e) {
        EXPECT_EQ(e.kind(), OllamaError::Kind::Http);
        EXPECT_EQ(e.status(), 502);
        EXPECT_EQ(e.detail(), "bad gateway");
        EXPECT_EQ(e.display(), "ollama: HTTP 502 (bad gateway)");
        // Context goes in front of the display text, joined by a colon, while display() and
        // detail() stay as they were.
        EXPECT_EQ(e.message(), "probing m: ollama: HTTP 502 (bad gateway)");
    }
}

}  // namespace
}  // namespace tolvo::ollama
