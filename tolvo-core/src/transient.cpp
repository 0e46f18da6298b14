/*
 * Lower-cases the error text once, then searches it for the fixed phrases in turn; the first hit
 * decides, so phrase order never changes the result.
 */
#include "transient.hpp"

#include <array>

#include "text.hpp"

namespace tolvo::transient {

namespace {
// Entries must be lower case, as only the searched text is folded. A size above the entry count
// would add empty views, which match every text.
constexpr std::array<std::string_view, 25> kPhrases = {
    "could not resolve host",
    "connection timed out",
    "connection reset",
    "connection refused",
    "operation timed out",
    "timed out",
    "failed to connect",
    "early eof",
    "unable to access",
    "the remote end hung up unexpectedly",
    "recv failure",
    "send failure",
    "empty reply from server",
    "ssh_exchange_identification",
    "kex_exchange_identification",
    "too many authentication failures",
    "rate limit",
    "network is unreachable",
    "temporary failure in name resolution",
    "could not read from remote repository",
    "remote hung up",
    "http 500",
    "http 502",
    "http 503",
    "http 429",
};
}  // namespace

bool is_transient_failure(std::string_view error_text) {
    const std::string lower = text::ascii_lower(error_text);
    for (std::string_view phrase : kPhrases) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    // Empty error text also ends here.
    return false;
}

}  // namespace tolvo::transient
