/*
 * Turns the text of a work list into items, picks out the ones tagged for automatic work, moves
 * finished ones under a Shipped heading, and compares items with tasks. Everything rests on
 * `parse`, which records each item with its line range and section; the tag, title and key helpers
 * then read the item's first line. The key is a hash of the normalised title, so it links the text
 * to a task's `source` without any stored state. `ship` and `has_item` find an item by recomputing
 * keys, so they must go through the same `item_key` as `auto_item`. No function here keeps state
 * between calls.
 */
#include "todo.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "text.hpp"

namespace tolvo::todo {

namespace {

bool is_blank(std::string_view line) { return text::is_blank(line); }

// A line is indented when its first code point is white space (any kind, not only ASCII).
bool is_indented(std::string_view line) {
    if (line.empty()) return false;
    std::size_t pos = 0;
    return text::is_white_space(text::next_code_point(line, pos));
}

using text::ascii_lower;

// The text of a section heading: a line that starts with "## " at its first column, trimmed
// and lowercased. The parser and the Shipped write-back both find headings through this one
// rule: a line that only one of them took for a heading would put a shipped entry among the
// open items, to be filed again.
std::optional<std::string> section_heading(std::string_view line) {
    if (!line.starts_with("## ")) return std::nullopt;
    return ascii_lower(text::trim(line.substr(3)));
}

// The section a heading (its text as `section_heading` gives it) opens, or none when it
// closes the current one.
std::optional<Section> heading_section(const std::string& h) {
    if (h.starts_with("next up")) return Section::NextUp;
    // The blank after "open" matters: "open questions" opens the section, while "opened" closes
    // the current one.
    if (h == "open" || h.starts_with("open ")) return Section::Open;
    return std::nullopt;
}

// `what` must not be empty, because an empty match would be found at the same place forever. The
// search resumes where the text was cut, so "****a" without "**" becomes "a".
std::string remove_all(std::string s, std::string_view what) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
    return s;
}

std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // High half first, and always two digits, so the byte 0x0f gives "0f" and the length stays
        // at 2n.
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xF]);
    }
    return out;
}

// Number of bytes of leading white space.
std::size_t indent_bytes(std::string_view line) { return line.size() - text::trim_start(line).size(); }

// True when byte `at` of `s` starts a code point (or is the end).
bool on_char_boundary(std::string_view s, std::size_t at) {
    // UTF-8 continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80.
    return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// The first line is trimmed and the continuation lines lose only the indent they share, so nesting
// survives: "- a", "  b", "    c" become "- a", "b", "  c".
std::string item_body(const TodoLine& line) {
    std::string out(text::trim(line.first));
    if (line.lines.size() <= 1) return out;
    std::size_t common = std::string::npos;
    for (std::size_t i = 1; i < line.lines.size(); ++i) common = std::min(common, indent_bytes(line.lines[i]));
    for (std::size_t i = 1; i < line.lines.size(); ++i) {
        std::string_view l = line.lines[i];
        out.push_back('\n');
        // The indent is counted in bytes, but white space can take several. With one line indented
        // by a space and another by a no-break space (two bytes), the shared count of 1 would
        // split the second character, so that line is trimmed instead.
        if (common <= l.size() && on_char_boundary(l, common)) {
            out.append(l.substr(common));
        } else {
            out.append(text::trim(l));
        }
    }
    return out;
}

}  // namespace

std::optional<std::string_view> strip_list_marker(std::string_view line) {
    if (line.starts_with("- ") || line.starts_with("* ")) return line.substr(2);
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // Exactly one blank goes with the marker: "12. x" gives "x", while "12.x" has no marker.
    if (digits > 0 && line.substr(digits).starts_with(". ")) return line.substr(digits + 2);
    return std::nullopt;
}

std::optional<std::string_view> item_tag(std::string_view line) {
    const auto open = line.find("`[");
    if (open == std::string_view::npos) return std::nullopt;
    // The search starts past the opening pair, so "`[]`" gives an empty tag, which is not the same
    // as none.
    const auto close = line.find("]`", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    return line.substr(open + 2, close - open - 2);
}

std::vector<TodoLine> parse(std::string_view text) {
    const auto lines = text::lines(text);
    std::vector<TodoLine> out;
    // The section the lines are under, when `in_section`; a flag beside a plain value because
    // g++ -O2 misreads an optional here as possibly uninitialised.
    bool in_section = false;
    Section section = Section::Open;
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string_view line = lines[i];
        // Any "## " heading ends the current section, even one with an unknown name. A "### " line
        // matches neither heading test, so items below it still belong to the section.
        if (const auto heading = section_heading(line)) {
            const std::optional<Section> named = heading_section(*heading);
            in_section = named.has_value();
            if (named) section = *named;
            ++i;
            continue;
        }
        if (line.starts_with("# ")) {
            in_section = false;
            ++i;
            continue;
        }
        if (!in_section || is_indented(line) || !strip_list_marker(line)) {
            ++i;
            continue;
        }
        TodoLine item;
        item.first = line;
        item.start = i;
        item.section = section;
        item.lines.emplace_back(line);
        // Blankness is tested as well as indentation because a line of spaces alone counts as
        // indented. For "- a", "  b", "" starting at index 0, `end` becomes 2; an indented line
        // after the blank belongs to no item.
        std::size_t j = i + 1;
        while (j < lines.size() && !is_blank(lines[j]) && is_indented(lines[j])) item.lines.emplace_back(lines[j++]);
        item.end = j;
        out.push_back(std::move(item));
        i = j;  // the line that ended the item may start the next one
    }
    return out;
}

std::string item_title(std::string_view line) {
    std::string_view rest = text::trim(line);
    if (auto after = strip_list_marker(rest)) rest = text::trim_start(*after);
    if (rest.starts_with("[ ]") || rest.starts_with("[x]") || rest.starts_with("[X]")) {
        rest = text::trim_start(rest.substr(3));
    }
    std::string title(rest);
    // The tag goes before white space is collapsed, since a tag holding two blanks would no longer
    // match afterwards. "- [ ] `[auto]`  Tidy  logs" ends as "Tidy logs".
    if (auto tag = item_tag(line)) {
        const std::string whole = "`[" + std::string(*tag) + "]`";
        if (auto at = title.find(whole); at != std::string::npos) title.erase(at, whole.size());
    }
    return text::collapse_white_space(title);
}

std::string item_key(std::string_view line) {
    const std::string title = item_title(line);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(title.data(), title.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 6) {
        // SHA-256 over memory cannot fail short of a broken crypto library.
        std::abort();
    }
    return hex(digest, 6);
}

std::optional<TodoItem> auto_item(const TodoLine& line) {
    const auto tag = item_tag(line.first);
    if (!tag) return std::nullopt;
    std::string_view head = *tag;
    std::optional<std::string_view> rest;
    if (auto colon = tag->find(':'); colon != std::string_view::npos) {
        head = tag->substr(0, colon);
        rest = text::trim(tag->substr(colon + 1));
    }
    // The match is exact and case-sensitive: "auto" and "auto : x" pass, "Auto" does not.
    if (text::trim(head) != "auto") return std::nullopt;

    TodoItem item;
    if (rest) {
        std::string_view kind = *rest;
        std::optional<std::string_view> effort;
        // "auto: fix / high" gives kind "fix" and effort "high". An empty part leaves its field
        // unset, so "auto: /high" sets only the effort.
        if (auto slash = rest->find('/'); slash != std::string_view::npos) {
            kind = text::trim(rest->substr(0, slash));
            effort = text::trim(rest->substr(slash + 1));
        }
        if (!kind.empty()) item.kind = std::string(kind);
        if (effort && !effort->empty()) item.effort = std::string(*effort);
    }
    item.key = item_key(line.first);
    item.title = remove_all(item_title(line.first), "**");
    item.text = item_body(line);
    item.section = line.section;
    return item;
}

std::vector<TodoItem> auto_items(std::string_view text) {
    std::vector<TodoItem> out;
    for (const auto& line : parse(text)) {
        if (auto item = auto_item(line)) out.push_back(std::move(*item));
    }
    // Items of the same section compare as equal, so the stable sort keeps their file order, even
    // when Open comes first in the file.
    std::stable_sort(out.begin(), out.end(), [](const TodoItem& a, const TodoItem& b) {
        return a.section == Section::NextUp && b.section == Section::Open;
    });
    return out;
}

bool has_item(std::string_view text, std::string_view key) {
    const auto lines = parse(text);
    return std::any_of(lines.begin(), lines.end(), [&](const TodoLine& l) { return item_key(l.first) == key; });
}

Shipped ship(std::string_view text, std::string_view key, std::string_view shipped_line) {
    const std::vector<std::string_view> read = text::lines(text);
    std::vector<std::string> lines(read.begin(), read.end());
    Shipped result;

    // `parse` splits the text with the same `text::lines`, so its indices fit `lines` as long as
    // nothing has been inserted or erased yet. When several items share the key, only the first is
    // removed.
    const auto items = parse(text);
    const auto found = std::find_if(items.begin(), items.end(),
                                    [&](const TodoLine& l) { return item_key(l.first) == key; });
    if (found == items.end()) {
        result.missing = true;
    } else {
        const auto first = static_cast<std::ptrdiff_t>(found->start);
        lines.erase(lines.begin() + first, lines.begin() + static_cast<std::ptrdiff_t>(found->end));
        // Keep the removal from leaving two blank lines in a row.
        if (found->start > 0 && found->start < lines.size() && is_blank(lines[found->start]) &&
            is_blank(lines[found->start - 1])) {
            lines.erase(lines.begin() + first);
        }
    }

    // Trimming the end keeps a line feed in `shipped_line` from adding an empty line after the
    // entry.
    const std::string entry(text::trim_end(shipped_line));
    const auto heading = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return section_heading(l) == "shipped"; });
    if (heading == lines.end()) {
        while (!lines.empty() && is_blank(lines.back())) lines.pop_back();
        lines.insert(lines.end(), {"", "## Shipped", "", entry});
    } else {
        // Steps over blank lines and any introductory text, stopping at the first "- " entry or at
        // the next section.
        std::size_t i = static_cast<std::size_t>(heading - lines.begin()) + 1;
        while (i < lines.size() && is_blank(lines[i])) ++i;
        while (i < lines.size() && !lines[i].starts_with("- ") && !lines[i].starts_with("## ")) ++i;
        const auto at = lines.begin() + static_cast<std::ptrdiff_t>(i);
        if (i < lines.size() && lines[i].starts_with("- ")) {
            lines.insert(at, entry);  // newest entry first
        } else {
            // Read before the insertion, which changes the size. With "## Shipped", "", "## Open",
            // the entry lands at index 2 and a blank line at 3, keeping it apart from the next
            // heading.
            const bool heading_follows = i < lines.size();
            lines.insert(at, entry);
            if (heading_follows) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, "");
        }
    }

    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) result.text.push_back('\n');
        result.text.append(lines[i]);
    }
    // Non-empty input always comes back ending in a line feed, even if it had none.
    if (!text.empty()) result.text.push_back('\n');
    return result;
}

std::string source_key(std::string_view key) { return std::string(source_prefix) + std::string(key); }

unsigned filing_priority(Section section) { return section == Section::NextUp ? 2 : 3; }

Pending pending(const std::vector<TodoItem>& items, const std::vector<TaskRef>& tasks) {
    // Holds owned strings because `source_key` returns temporaries; `sources` below can hold
    // views, as the tasks outlive it.
    std::unordered_set<std::string> keys;
    for (const auto& item : items) keys.insert(source_key(item.key));

    Pending out;
    std::unordered_set<std::string_view> sources;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const auto& t = tasks[i];
        // Recorded before any filter, so a task in any status, finished ones included, keeps its
        // item from being filed again.
        sources.insert(t.source);
        // Tasks without the prefix did not come from an item and are never retired.
        if (!t.source.starts_with(source_prefix) || keys.contains(std::string(t.source))) continue;
        if (t.status == "open" || t.status == "paused" || t.status == "blocked") out.retire.push_back(i);
    }
    for (const auto& item : items) {
        if (!sources.contains(source_key(item.key))) out.unfiled.push_back(item);
    }
    return out;
}

}  // namespace tolvo::todo
