// The task record, its value sets, the writer of the task file and the file-name rules.
#include "task.hpp"

#include <fmt/core.h>

#include "text.hpp"
#include "yamlwrite.hpp"

namespace tolvo {
namespace {

// Counted in bytes, which equals characters here because a slug is pure ASCII.
constexpr std::size_t kSlugMax = 48;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only line feeds at the two ends go; spaces, carriage returns and inner blank lines stay.
std::string_view trim_line_feeds(std::string_view s) {
    while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

// The position in the table is cast to the enum, so the words must stand in the order of the
// enumerators. Matching is exact.
template <class E, std::size_t N>
std::optional<E> find_word(const std::string_view (&words)[N], std::string_view word) {
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == word) return static_cast<E>(i);
    return std::nullopt;
}

// No line feed is added here; ending the line is left to append_scalar.
void append_text(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out += ": ";
    yamlwrite::append_scalar(out, value);
}

void append_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
    out.append(key);
    // A key with nothing after it would read as null in YAML, so an empty list is written out as
    // [].
    if (items.empty()) {
        out += ": []\n";
        return;
    }
    out += ":\n";
    for (const auto& item : items) {
        out += "- ";
        yamlwrite::append_scalar(out, item);
    }
}

}  // namespace

// White space is collapsed before the title is cut, so the length limit applies to the collapsed
// text. Both timestamps come from the same `now`, so a new task has equal `created` and `updated`.
Task Task::make(std::string id, std::string_view title, std::string_view body, clock::Timestamp now) {
    Task t;
    t.id = std::move(id);
    const std::string collapsed = text::collapse_white_space(title);
    t.title = std::string(text::take(collapsed, task::kTitleMax));
    t.body = std::string(trim_line_feeds(body));
    t.created = clock::rfc3339_seconds(now);
    t.updated = t.created;
    return t;
}

namespace task {

// These index the word tables by enumerator value, the reverse of find_word, and depend on the
// same matching order.
std::string_view to_string(TaskStatus s) { return STATUS_WORDS[static_cast<std::size_t>(s)]; }
std::string_view to_string(TaskKind k) { return KIND_WORDS[static_cast<std::size_t>(k)]; }
std::string_view to_string(TaskEffort e) { return EFFORT_WORDS[static_cast<std::size_t>(e)]; }

std::optional<TaskStatus> parse_status(std::string_view word) { return find_word<TaskStatus>(STATUS_WORDS, word); }
std::optional<TaskKind> parse_kind(std::string_view word) { return find_word<TaskKind>(KIND_WORDS, word); }
std::optional<TaskEffort> parse_effort(std::string_view word) { return find_word<TaskEffort>(EFFORT_WORDS, word); }

std::string status_list() { return text::join(STATUS_WORDS, ", "); }

// Keys are written in a fixed order. An empty parent, after or source is left out, while the other
// keys are written even when empty, with labels as [].
std::string to_yaml(const Task& t) {
    std::string out = "---\n";
    append_text(out, "id", t.id);
    append_text(out, "title", t.title);
    append_text(out, "status", to_string(t.status));
    append_text(out, "kind", t.kind);
    out += fmt::format("priority: {}\n", t.priority);
    append_text(out, "effort", t.effort);
    append_text(out, "author", t.author);
    append_text(out, "assignee", t.assignee);
    if (!t.parent.empty()) append_text(out, "parent", t.parent);
    if (!t.after.empty()) append_list(out, "after", t.after);
    if (!t.source.empty()) append_text(out, "source", t.source);
    append_text(out, "created", t.created);
    append_text(out, "updated", t.updated);
    append_list(out, "labels", t.labels);
    append_text(out, "gate", t.gate);
    append_text(out, "model", t.model);
    out += fmt::format("attempts: {}\n", t.attempts);
    append_text(out, "run", t.run);
    append_text(out, "branch", t.branch);
    append_text(out, "note", t.note);
    out += "---\n";
    return out;
}

// The body is trimmed again because it may have changed since `make`. A body of "\n\nFix it\n\n"
// is written as "Fix it\n" after one blank line, and an empty body leaves just that blank line.
std::string render(const Task& t) {
    std::string out = to_yaml(t);
    out += '\n';
    const std::string_view body = trim_line_feeds(t.body);
    if (!body.empty()) {
        out.append(body);
        out += '\n';
    }
    return out;
}

// "0042-fix-login.md" gives "0042". "42-fix.md" is refused because its first dash is at position
// 2.
std::optional<std::string> id_from_file_name(std::string_view name) {
    if (!name.ends_with(".md")) return std::nullopt;
    const std::string_view stem = name.substr(0, name.size() - 3);
    const std::size_t dash = stem.find('-');
    // This also covers a name without a dash. Past this point the stem has at least five
    // characters, so the digit loop and substr(5) stay in range.
    if (dash != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if (!is_ascii_digit(stem[i])) return std::nullopt;
    const std::string_view rest = stem.substr(5);
    if (rest.empty()) return std::nullopt;
    for (char c : rest)
        if (!((c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-')) return std::nullopt;
    // "0042--x.md" is refused, while later double or trailing dashes, as in "0042-a--b.md", are
    // accepted.
    if (rest.front() == '-') return std::nullopt;
    return std::string(stem.substr(0, 4));
}

// For a four-digit id the result is a name id_from_file_name accepts, because a slug is never
// empty, never starts with a dash and holds only a-z, 0-9 and dashes.
std::string file_name(const Task& t) { return fmt::format("{}-{}.md", t.id, slug(t.title)); }

// A run of other characters becomes one dash, written only when another letter or digit follows.
// "Fix: the  API!" gives "fix-the-api".
std::string slug(std::string_view title) {
    const std::string_view trimmed = text::trim(title);
    std::string out;
    bool pending_dash = false;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        // This call advances `pos`; the loop has no step of its own. Reading whole code points
        // makes a non-ASCII letter one separator, so "Café menu" gives "caf-menu".
        char32_t c = text::next_code_point(trimmed, pos);
        if (!text::is_ascii_alnum(c)) {
            // While nothing has been written, no dash is owed, which keeps one from leading.
            pending_dash = !out.empty();
            continue;
        }
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        if (pending_dash) out += '-';
        pending_dash = false;
        out += static_cast<char>(c);
    }
    // Runs of other characters never lead and never trail here, so only the cut can leave a
    // dash at the end.
    if (out.size() > kSlugMax) {
        out.resize(kSlugMax);
        while (!out.empty() && out.back() == '-') out.pop_back();
    }
    // A title without ASCII letters or digits still needs a usable file name.
    return out.empty() ? std::string("task") : out;
}

// "42" becomes "0042" and blank input becomes "0000". Digits are not checked, so "ab" becomes
// "00ab".
std::string normalize_id(std::string_view typed) {
    const std::string_view t = text::trim(typed);
    // Returning here for four or more characters also keeps the unsigned subtraction below from
    // wrapping.
    if (t.size() >= 4) return std::string(t);
    return std::string(4 - t.size(), '0') + std::string(t);
}

}  // namespace task
}  // namespace tolvo
