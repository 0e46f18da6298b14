// NEEDS questions: the final line a run may end with to ask the person one thing.
#include "condition.hpp"

#include "text.hpp"

namespace tolvo::condition {
namespace {

using text::ascii_lower;

std::vector<std::string> split_options(std::string_view s) {
    std::vector<std::string> out;
    while (true) {
        const std::size_t bar = s.find('|');
        const std::string_view piece = text::trim(s.substr(0, bar));
        // Blank pieces are dropped but repeats stay: "a | | b" gives a and b.
        if (!piece.empty()) out.emplace_back(piece);
        if (bar == std::string_view::npos) break;
        s.remove_prefix(bar + 1);
    }
    return out;
}

}  // namespace

std::vector<std::string> Condition::answers() const {
    switch (kind) {
    case Kind::Bool: return {"yes", "no"};
    case Kind::Choice: return options;
    case Kind::Text: break;
    }
    return {};
}

Condition parse(std::string_view line) {
    std::string_view rest = text::trim(line);
    // `substr` clamps to the text's length, so a line shorter than the prefix is simply compared
    // and kept.
    if (ascii_lower(rest.substr(0, 6)) == "needs:") rest = text::trim_start(rest.substr(6));
    // The fallback is captured before the bracket is examined, so an unknown or unclosed type
    // stays visible in the question.
    const Condition free_text{std::string(rest), Condition::Kind::Text, {}};
    if (!rest.starts_with('[')) return free_text;
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return free_text;
    const std::string_view inner = text::trim(rest.substr(1, close - 1));
    const std::string lower = ascii_lower(inner);
    const std::string question(text::trim(rest.substr(close + 1)));
    if (lower == "bool" || lower == "yes/no" || lower == "yesno") return Condition{question, Condition::Kind::Bool, {}};
    if (lower == "text" || lower == "string") return Condition{question, Condition::Kind::Text, {}};
    if (lower.starts_with("choice:") || lower.starts_with("choice ") || lower.starts_with("one of:")) {
        // Each of the three prefixes is seven characters long, so one cut serves them all. Cutting
        // `inner` rather than `lower` keeps the options' own case.
        std::vector<std::string> options = split_options(inner.substr(7));
        // A single option offers no choice, so "[choice: a] Which?" falls through to free text
        // with its bracket intact.
        if (options.size() >= 2) return Condition{question, Condition::Kind::Choice, std::move(options)};
    }
    return free_text;
}

}  // namespace tolvo::condition
