/*
 * Each line is checked for the marker, relieved of an optional tag, split into title and context,
 * and given a clipped title. A tag comes either in brackets or bare with a dash or colon after it;
 * both forms end in parse_follow_up_tag, which accepts a tag whole or not at all. Without a valid
 * tag the defaults of FollowUp stand, so a malformed tag is no reason to drop a line.
 */
#include "followup.hpp"

#include <algorithm>

#include "task.hpp"
#include "text.hpp"

namespace tolvo::followup {

namespace {

constexpr std::string_view kEnDash = "\u2013";
constexpr std::string_view kEmDash = "\u2014";

/// True when `s` begins with "-", ":", an en dash or an em dash.
bool starts_with_dash(std::string_view s) {
    return s.starts_with('-') || s.starts_with(':') || s.starts_with(kEnDash) || s.starts_with(kEmDash);
}

// Strips a whole run of separators, so "--" goes as well as ":". It stops at a space: ": - x"
// becomes " - x".
std::string_view drop_dashes(std::string_view s) {
    for (;;) {
        if (s.starts_with('-') || s.starts_with(':')) {
            s.remove_prefix(1);
        } else if (s.starts_with(kEnDash) || s.starts_with(kEmDash)) {
            // Both dashes take three bytes in UTF-8, so the en dash's size serves for either.
            s.remove_prefix(kEnDash.size());
        } else {
            return s;
        }
    }
}

template <std::size_t N>
bool is_one_of(std::string_view word, const std::string_view (&words)[N]) {
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// "p2", "P2" and "2" all give 2, while "p0" fails the lower bound. The limit of 4 keeps the cast
// to eight bits lossless.
std::optional<std::uint8_t> parse_priority(std::string_view s) {
    if (s.starts_with('p') || s.starts_with('P')) s.remove_prefix(1);
    const std::optional<std::uint64_t> value = text::parse_decimal(s, 4);
    if (!value || *value < 1) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

/// The rest of a bare-tagged line: when `rest` begins with a word of letters, digits and "/"
/// that is a valid tag followed by a dash or colon, the tag is applied and the text after the
/// separator returned; otherwise `rest` unchanged.
std::string_view take_bare_tag(std::string_view rest, FollowUp& f) {
    std::size_t n = 0;
    while (n < rest.size() && (text::is_ascii_alnum(rest[n]) || rest[n] == '/')) ++n;
    if (n == 0) return rest;
    std::string_view after = rest.substr(n);
    if (!(after.empty() || after.starts_with(' ') || after.starts_with('\t') || starts_with_dash(after))) return rest;
    std::string_view word = rest.substr(0, n);
    // An ordinary opening such as "Fix: the parser" has no slash and stays part of the title.
    if (word.find('/') == std::string_view::npos) return rest;
    std::string_view tail = text::trim_start(after);
    if (!starts_with_dash(tail)) return rest;
    std::optional<FollowUpTag> tag = parse_follow_up_tag(word);
    if (!tag) return rest;
    f.kind = tag->kind;
    f.priority = tag->priority;
    f.effort = tag->effort;
    return text::trim_start(drop_dashes(tail));
}

/// Title and context of `rest` split at the first separator that occurs, in the order
/// " -- ", " — ", " – ".
void split_context(std::string_view rest, FollowUp& f) {
    // The order of the separators decides, not their position: "a — b -- c" gives the title "a —
    // b" and the context "c".
    for (std::string_view sep :
         {std::string_view(" -- "), std::string_view(" \u2014 "), std::string_view(" \u2013 ")}) {
        std::size_t at = rest.find(sep);
        if (at == std::string_view::npos) continue;
        f.title = std::string(text::trim(rest.substr(0, at)));
        f.context = std::string(text::trim(rest.substr(at + sep.size())));
        return;
    }
    f.title = std::string(rest);
}

/// The follow-up of one line, or nothing when the line is none.
std::optional<FollowUp> parse_line(std::string_view line, std::string_view marker) {
    line = text::trim(line);
    if (line.size() < marker.size() || text::ascii_lower(line.substr(0, marker.size())) != text::ascii_lower(marker)) {
        return std::nullopt;
    }
    std::string_view rest = text::trim(line.substr(marker.size()));
    if (rest.empty()) return std::nullopt;
    FollowUp f;
    std::size_t close = rest.find(']');
    if (rest.starts_with('[') && close != std::string_view::npos) {
        // Closed brackets are removed even when their content is no valid tag: "[x] Tidy up" gets
        // the title "Tidy up" and the default kind, priority and effort.
        if (std::optional<FollowUpTag> tag = parse_follow_up_tag(rest.substr(1, close - 1))) {
            f.kind = tag->kind;
            f.priority = tag->priority;
            f.effort = tag->effort;
        }
        rest = text::trim_start(rest.substr(close + 1));
    } else {
        rest = take_bare_tag(rest, f);
    }
    split_context(rest, f);
    // A line that holds nothing but a bracketed tag ends here.
    if (f.title.empty()) return std::nullopt;
    // Clipping comes after the split, so a long title does not cut into the context, which keeps
    // its full length.
    f.title = text::clip(f.title, task::kTitleMax);
    return f;
}

}  // namespace

std::optional<FollowUpTag> parse_follow_up_tag(std::string_view tag) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = tag.find('/', start);
        parts.push_back(
            text::trim(tag.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Empty parts are kept by the loop, so "a/b/c/" counts as four and is rejected.
    if (parts.size() != 3) return std::nullopt;
    if (!is_one_of(parts[0], task::KIND_WORDS) || !is_one_of(parts[2], task::EFFORT_WORDS)) return std::nullopt;
    std::optional<std::uint8_t> priority = parse_priority(parts[1]);
    if (!priority) return std::nullopt;
    return FollowUpTag{std::string(parts[0]), *priority, std::string(parts[2])};
}

std::vector<FollowUp> parse_follow_ups(std::string_view text, std::string_view marker) {
    std::vector<FollowUp> out;
    for (const std::string_view line : text::lines(text)) {
        if (std::optional<FollowUp> f = parse_line(line, marker)) {
            // Only lines that parsed count towards the limit; the loop ends when one more valid
            // line turns up.
            if (out.size() == kMaxFollowUps) break;
            out.push_back(std::move(*f));
        }
    }
    return out;
}

std::vector<FollowUp> parse_subtasks(std::string_view text) { return parse_follow_ups(text, "SUBTASK:"); }

}  // namespace tolvo::followup
