/*
 * Turns the ways a model call can fail into the decisions a turn needs: whether waiting may help,
 * what message to show when the setup is at fault, and how long to wait. Claude failures are
 * judged from text, flags and HTTP statuses, while Ollama errors arrive typed and are mapped by
 * kind. The delay functions compute in unsigned 64-bit milliseconds and clamp at the maximum
 * instead of wrapping. Apart from the jitter overload that reads the clock, results depend only on
 * the arguments.
 */
#include "run/failure.hpp"

#include <fmt/core.h>

#include <array>
#include <limits>

#include "ollama/client_error.hpp"
#include "text.hpp"

namespace tolvo::run {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Phrases are compared with text that has already been lowered, so an entry containing a capital
// would never match.
constexpr std::array<std::string_view, 7> kRatePhrases{
    "rate limit", "rate_limit", "usage limit", "429", "529", "overloaded", "too many requests",
};

constexpr std::array<std::string_view, 8> kNetworkPhrases{
    "api error",           "enotfound",           "connection refused", "connection reset", "connection timed out",
    "network unreachable", "can't reach the api", "no route to host",
};

/// The text lowered for matching ASCII phrases. Lowering a non-ASCII letter can only change
/// a match where it yields ASCII: of all Unicode capitals only the Kelvin sign does (to "k");
/// the dotted capital I lowers to "i" plus a combining dot, which no phrase contains.
std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point(s, pos);
        // Only ASCII capitals and the Kelvin sign change; the bytes of every other character are
        // copied through as they came.
        if (c >= 'A' && c <= 'Z') out += static_cast<char>(c - 'A' + 'a');
        else if (c == 0x212A) out += 'k';
        else out.append(s.substr(start, pos - start));
    }
    return out;
}

template <std::size_t N>
bool any_in(std::string_view text, const std::array<std::string_view, N>& phrases) {
    for (std::string_view p : phrases) {
        if (text.find(p) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::optional<TurnEnd> classify_turn_failure(std::string_view text, bool rejected_window) {
    // The flag settles the matter before the text is read, so a rejected window counts as a rate
    // limit even with an empty message.
    if (rejected_window) return TurnEnd::RateLimited;
    const std::string low = lower(text);
    // Rate phrases must be tried before network ones, because a message can hold both: "API Error:
    // 429" contains "429" and "api error", and has to end as RateLimited rather than Transport.
    if (any_in(low, kRatePhrases)) return TurnEnd::RateLimited;
    if (any_in(low, kNetworkPhrases)) return TurnEnd::Transport;
    return std::nullopt;
}

std::optional<std::string> claude_misconfigured(std::string_view stderr_text, const TurnOutcome& out) {
    constexpr std::string_view kLogin =
        "log in with `claude` (run it once and use /login), or give it a key through its own settings "
        "(apiKeyHelper in ~/.claude/settings.json); tolvo does not pass ANTHROPIC_API_KEY on";
    // Standard error is checked ahead of `is_error`, so the root refusal is reported even when the
    // outcome carries no error result.
    if (stderr_text.find("cannot be used with root/sudo privileges") != std::string_view::npos) {
        return std::string(
            "claude refuses to run a turn as root (--dangerously-skip-permissions cannot be used with root/sudo "
            "privileges) — run tolvo as a user other than root, or set IS_SANDBOX=1 when this machine is a "
            "sandbox of its own");
    }
    // Past this point `final_text` is read as an error message. Without this return, an ordinary
    // answer that merely quotes "Not logged in" would be taken for a login failure.
    if (!out.is_error) return std::nullopt;
    if (out.final_text.find("Not logged in") != std::string::npos) {
        return fmt::format("claude is not logged in ({}) — {}", text::clip(out.final_text, 200), kLogin);
    }
    // An absent status compares unequal to both numbers, so the dereference below happens only
    // when a status is present.
    if (out.api_error_status == 401 || out.api_error_status == 403) {
        return fmt::format("the API refused claude's credentials (HTTP {}: {}) — {}", *out.api_error_status,
                           text::clip(out.final_text, 200), kLogin);
    }
    return std::nullopt;
}

bool claude_model_not_found(const TurnOutcome& out) { return out.model_not_found || out.api_error_status == 404; }

std::optional<std::string> sandbox_disabled(std::string_view stderr_line) {
    constexpr std::string_view kMarker = "Sandbox disabled";
    const std::size_t at = stderr_line.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view why = stderr_line.substr(at + kMarker.size());
    // "Sandbox disabled: sandbox is enabled but dependencies are missing: bwrap not installed · install …"
    if (why.starts_with(":")) why.remove_prefix(1);
    // For the line quoted above, this drops everything through "missing: " and leaves "bwrap not
    // installed · install …"; the cut at the dot then leaves "bwrap not installed". A line without
    // either separator keeps its whole remainder.
    if (const std::size_t missing = why.find("missing: "); missing != std::string_view::npos) {
        why.remove_prefix(missing + std::string_view("missing: ").size());
    }
    if (const std::size_t dot = why.find(" · "); dot != std::string_view::npos) why = why.substr(0, dot);
    why = text::trim(why);
    return fmt::format(
        "--sandbox was asked for, but claude could not start its sandbox{} — on Linux it needs bubblewrap and socat "
        "(Debian: apt install bubblewrap socat); the turn was stopped before it ran a command unconfined",
        why.empty() ? std::string() : fmt::format(" ({})", text::clip(why, 200)));
}

// Any end other than RateLimited reads as a network error, so this and `failure_kind` are
// meaningful only for the two retryable ends.
std::string_view failure_label(TurnEnd end) { return end == TurnEnd::RateLimited ? "rate limited" : "network error"; }

FailureKind failure_kind(TurnEnd end) {
    return end == TurnEnd::RateLimited ? FailureKind::RateLimited : FailureKind::Transport;
}

std::pair<TurnEnd, FailureKind> ollama_failure(const ollama::OllamaError& error) {
    using Kind = ollama::OllamaError::Kind;
    switch (error.kind()) {
    case Kind::Auth: return {TurnEnd::CannotServe, FailureKind::Auth};
    case Kind::RateLimited: return {TurnEnd::RateLimited, FailureKind::RateLimited};
    case Kind::NotFound: return {TurnEnd::CannotServe, FailureKind::NotFound};
    case Kind::NotIncluded: return {TurnEnd::CannotServe, FailureKind::NotIncluded};
    case Kind::Http:
        // The status decides only the end, not the kind: 503 gives Transport and may be retried,
        // while 400 or a missing status (taken as 0) gives CannotServe.
        return {error.status().value_or(0) >= 500 ? TurnEnd::Transport : TurnEnd::CannotServe, FailureKind::Transport};
    case Kind::Transport: return {TurnEnd::Transport, FailureKind::Transport};
    case Kind::Protocol: return {TurnEnd::CannotServe, FailureKind::Protocol};
    }
    return {TurnEnd::CannotServe, FailureKind::Protocol};
}

std::string_view word(FailureKind kind) {
    switch (kind) {
    case FailureKind::Auth: return "auth";
    case FailureKind::RateLimited: return "rate_limited";
    case FailureKind::NotFound: return "not_found";
    case FailureKind::NotIncluded: return "not_included";
    case FailureKind::Transport: return "transport";
    case FailureKind::Protocol: return "protocol";
    }
    return "";
}

// With a delay of 2000, `half` is 1000 and `low` is 1500, so the result lies between 1500 and
// 2499.
std::uint64_t jitter(std::uint64_t delay_ms, clock::Timestamp now) {
    const std::uint64_t half = delay_ms / 2;
    const std::uint64_t low = delay_ms - delay_ms / 4;
    // Delays of 0 and 1 leave `half` at zero, which would make the modulo below divide by zero;
    // `low` equals the delay there.
    if (half == 0) return low;
    const auto since_epoch = now.time_since_epoch().count();
    const std::uint64_t nanos = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch % 1'000'000'000);
    const std::uint64_t spread = nanos % half;
    // The room left is compared before adding, since the sum itself could wrap to a tiny wait.
    return spread > kMax - low ? kMax : low + spread;
}

std::uint64_t jitter(std::uint64_t delay_ms) { return jitter(delay_ms, clock::now()); }

std::uint64_t retry_base_ms(const char* value) {
    constexpr std::uint64_t kDefault = 2000;
    if (value == nullptr) return kDefault;
    // The default replaces only a failed parse, so a parsed zero stays zero.
    return text::parse_decimal(value, kMax).value_or(kDefault);
}

std::uint64_t retry_delay_ms(std::uint64_t base_ms, unsigned attempt) {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so large attempts are answered
    // before any shift.
    if (attempt >= 64) return base_ms == 0 ? 0 : kMax;
    // `kMax >> attempt` is the largest base that still fits after the shift. A base of 2000 at
    // attempt 3 passes and gives 16000.
    if (base_ms > (kMax >> attempt)) return kMax;
    return base_ms << attempt;
}

}  // namespace tolvo::run
