/*
 * Picks the lines of an output that hold a failure word and rewrites their varying parts, so that
 * two outputs can be compared as plain strings. The read position belongs to the caller:
 * failure_signature starts it at 0 and hands the same variable back until no line is left. Results
 * keep their order in the output, and repeated lines stay repeated.
 */
#include "failsig.hpp"

#include <array>
#include <vector>

#include "text.hpp"

namespace tolvo::failsig {

namespace {

// Entries must be lower case, since the line is lowered before the search. They also match inside
// longer words, so "errors" counts.
constexpr std::array<std::string_view, 10> kFailureWords = {
    "error", "failed", "panicked", "fatal", "cannot", "timeout", "timed out", "denied", "refused", "unauthorized",
};

bool is_failure_line(std::string_view line) {
    const std::string lower = text::ascii_lower(line);
    for (std::string_view word : kFailureWords)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

// The path is replaced before the digits: the other way round, a `work` such as /tmp/run12 would
// no longer be found.
std::string mask(std::string_view line, std::string_view work) {
    std::string masked(text::trim(line));
    if (!work.empty()) {
        for (std::size_t at = 0; (at = masked.find(work, at)) != std::string::npos;) {
            masked.replace(at, work.size(), "<run>");
            // Steps over the five bytes of "<run>", so a `work` that occurs in the marker itself,
            // such as "run", is not replaced again without end.
            at += 5;
        }
    }
    std::string out;
    out.reserve(masked.size());
    for (std::size_t i = 0; i < masked.size(); ++i) {
        const bool digit = masked[i] >= '0' && masked[i] <= '9';
        if (!digit) {
            out += masked[i];
        } else if (i == 0 || !(masked[i - 1] >= '0' && masked[i - 1] <= '9')) {
            out += '#';
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> next_failure_line(std::string_view output, std::size_t& pos, std::string_view work) {
    while (pos < output.size()) {
        const std::size_t nl = output.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? output.size() : nl;
        std::string_view line = output.substr(pos, end - pos);
        pos = nl == std::string_view::npos ? output.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (is_failure_line(line)) return mask(line, work);
    }
    return std::nullopt;
}

std::string failure_signature(std::string_view work, std::string_view output) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (auto line = failsig::next_failure_line(output, pos, work)) lines.emplace_back(*line);
    return text::join(lines, "\n");
}

}  // namespace tolvo::failsig
