#pragma once
// The one error of every exchange with an Ollama server. Its kind travels as a type through
// the callers' error chains, so the run engine tells a rate limit from a refused key without
// reading the message; the display texts are what the person reads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"

namespace tolvo::ollama {

/// The whole seconds a rate-limited answer asks to wait (any unsigned 64-bit count).
using RetryAfter = std::chrono::duration<std::uint64_t>;

class OllamaError : public Error {
public:
    /// The kinds, in the order the callers classify them.
    enum class Kind {
        Auth,         ///< 401 or 403
        RateLimited,  ///< 429, maybe with the seconds of its Retry-After
        NotFound,     ///< 404
        NotIncluded,  ///< 402: the hosted plan does not include the model
        Http,         ///< any other status that is not a success, or an error line of a stream
        Transport,    ///< no answer: connection, TLS, time limit, URL, a body that broke off
        Protocol,     ///< an answer that is not the JSON expected, or a body past its bound
    };

    static OllamaError auth(std::string message);
    static OllamaError rate_limited(std::optional<RetryAfter> retry_after, std::string message);
    static OllamaError not_found(std::string message);
    static OllamaError not_included(std::string message);
    static OllamaError http(std::uint16_t status, std::string message);
    static OllamaError transport(std::string message);
    static OllamaError protocol(std::string message);
    /// `Protocol` "the answer is larger than {limit}" ("32 MiB"): a body or a streamed reply
    /// that went past its bound.
    static OllamaError too_large(std::size_t limit);

    Kind kind() const noexcept { return kind_; }
    /// The message the server or the client gave, without the display text around it.
    const std::string& detail() const noexcept { return detail_; }
    /// The HTTP status of an `Http` error.
    std::optional<std::uint16_t> status() const noexcept { return status_; }
    /// The whole seconds a `RateLimited` answer asked to wait.
    std::optional<RetryAfter> retry_after() const noexcept { return retry_after_; }

    /// The display text ("ollama: HTTP 500 (boom)"), whatever context lines were added since.
    const std::string& display() const noexcept { return display_; }
    /// The variant and its fields, for diagnostics: `Http { status: 500, message: "boom" }`.
    std::string debug_form() const;

    OllamaError& context(std::string line) {
        Error::context(std::move(line));
        return *this;
    }

private:
    OllamaError(Kind kind, std::string detail, std::optional<std::uint16_t> status,
                std::optional<RetryAfter> retry_after);

    Kind kind_;
    std::string detail_;
    std::optional<std::uint16_t> status_;
    std::optional<RetryAfter> retry_after_;
    std::string display_;
};

/// The kind's name as the debug form writes it ("RateLimited").
const char* kind_name(OllamaError::Kind kind);

}  // namespace tolvo::ollama
