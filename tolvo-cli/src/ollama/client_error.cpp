/*
 * Turns each failure of an exchange with the server into one exception type that carries a kind,
 * the bare message and, for two kinds, a number. Callers go through the static factories, which
 * feed the private constructor; it builds the display text once and hands it to the base Error. A
 * second rendering, the debug form, is made on demand from the stored fields, so context lines
 * added later change neither.
 */
#include "ollama/client_error.hpp"

#include <fmt/core.h>

#include <utility>

#include "base/fsutil.hpp"
#include "json.hpp"

namespace tolvo::ollama {

namespace {

using Kind = OllamaError::Kind;

std::string display_text(Kind kind, const std::string& detail, std::optional<std::uint16_t> status,
                         std::optional<RetryAfter> retry_after) {
    switch (kind) {
    case Kind::Auth: return fmt::format("ollama: not authorized ({}) — set {}", detail, "OLLAMA_API_KEY");
    case Kind::RateLimited:
        // Tests presence, not value: a wait of 0 still reads "retry in 0s", and 30 with "slow
        // down" gives "ollama: rate limited, retry in 30s (slow down)".
        if (retry_after) return fmt::format("ollama: rate limited, retry in {}s ({})", retry_after->count(), detail);
        return fmt::format("ollama: rate limited ({})", detail);
    case Kind::NotFound: return fmt::format("ollama: not found ({})", detail);
    case Kind::NotIncluded: return fmt::format("ollama: model not in this plan ({})", detail);
    case Kind::Http: return fmt::format("ollama: HTTP {} ({})", status.value_or(0), detail);
    case Kind::Transport: return fmt::format("ollama: {}", detail);
    case Kind::Protocol: return fmt::format("ollama: unexpected answer ({})", detail);
    }
    // Reached only by a value outside the enum, since every kind returns above.
    return detail;
}

}  // namespace

// The base is initialised first, so the text is built from `detail` before the move into `detail_`
// empties it. `display_` takes cause() here, before any context line can be added.
OllamaError::OllamaError(Kind kind, std::string detail, std::optional<std::uint16_t> status,
                         std::optional<RetryAfter> retry_after)
    : Error(display_text(kind, detail, status, retry_after)),
      kind_(kind),
      detail_(std::move(detail)),
      status_(status),
      retry_after_(retry_after),
      display_(cause()) {}

OllamaError OllamaError::auth(std::string message) { return {Kind::Auth, std::move(message), {}, {}}; }
OllamaError OllamaError::rate_limited(std::optional<RetryAfter> retry_after, std::string message) {
    return {Kind::RateLimited, std::move(message), {}, retry_after};
}
OllamaError OllamaError::not_found(std::string message) { return {Kind::NotFound, std::move(message), {}, {}}; }
OllamaError OllamaError::not_included(std::string message) { return {Kind::NotIncluded, std::move(message), {}, {}}; }
// The only factory that fills the status, so the value_or(0) fallbacks don't show for errors built
// here.
OllamaError OllamaError::http(std::uint16_t status, std::string message) {
    return {Kind::Http, std::move(message), status, {}};
}
OllamaError OllamaError::transport(std::string message) { return {Kind::Transport, std::move(message), {}, {}}; }
OllamaError OllamaError::protocol(std::string message) { return {Kind::Protocol, std::move(message), {}, {}}; }

// A limit of 32u << 20 reads "the answer is larger than 32 MiB".
OllamaError OllamaError::too_large(std::size_t limit) {
    return protocol(fmt::format("the answer is larger than {}", fsutil::size_text(limit)));
}

std::string OllamaError::debug_form() const {
    const std::string message = json::quote(detail_);
    switch (kind_) {
    case Kind::RateLimited:
        // Doubled braces are fmt's escape for literal ones; a wait of 7 prints as Some(7s), a
        // missing one as None.
        return fmt::format("RateLimited {{ retry_after: {}, message: {} }}",
                           retry_after_ ? fmt::format("Some({}s)", retry_after_->count()) : std::string("None"),
                           message);
    case Kind::Http: return fmt::format("Http {{ status: {}, message: {} }}", status_.value_or(0), message);
    default: return fmt::format("{}({})", kind_name(kind_), message);
    }
}

const char* kind_name(OllamaError::Kind kind) {
    switch (kind) {
    case Kind::Auth: return "Auth";
    case Kind::RateLimited: return "RateLimited";
    case Kind::NotFound: return "NotFound";
    case Kind::NotIncluded: return "NotIncluded";
    case Kind::Http: return "Http";
    case Kind::Transport: return "Transport";
    case Kind::Protocol: return "Protocol";
    }
    return "?";
}

}  // namespace tolvo::ollama
