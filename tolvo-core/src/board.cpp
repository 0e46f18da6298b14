// The tree and board diagrams. Every template writes "{}" for a value; braces that d2 and
// Mermaid need are doubled inside the format strings.
#include "board.hpp"
#include "queueorder.hpp"
#include "text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace tolvo::board {
namespace {

struct Column {
    std::string_view key;
    std::string_view title;
    std::string_view fill;  // with its double quotes, as d2 gets it
};

// The array order is the drawing order from left to right. Each key must match a word column_of
// returns: cards under a key that is not listed here would be counted for the grid but never
// drawn.
constexpr std::array<Column, 8> kColumns = {{
    {"ready", "Ready", "\"#dcedee\""},
    {"held", "Held", "\"#f3f3ef\""},
    {"doing", "Doing", "\"#d6e4ff\""},
    {"review", "Waiting for merge", "\"#e3f0dc\""},
    {"paused", "Question for you", "\"#f6ecd2\""},
    {"blocked", "Blocked", "\"#f6e3dd\""},
    {"human", "Yours", "\"#ece6f5\""},
    {"done", "Done", "\"#eeeeee\""},
}};

std::string indent(std::size_t depth) { return std::string(2 * depth, ' '); }

// The children of `id` among `tasks`, in queue order.
std::vector<const Task*> children(std::string_view id, std::span<const Task> tasks) {
    // The result points into `tasks`, so the span's storage must stay in place while the pointers
    // are used. Tasks with equal queue keys keep their order from the span.
    std::vector<const Task*> out;
    for (const Task& t : tasks)
        if (t.parent == id) out.push_back(&t);
    std::stable_sort(out.begin(), out.end(),
                     [](const Task* a, const Task* b) { return task::queue_key(*a) < task::queue_key(*b); });
    return out;
}

const Task* find(std::string_view id, std::span<const Task> tasks) {
    for (const Task& t : tasks)
        if (t.id == id) return &t;
    return nullptr;
}

using text::join;

// These are the four priority words Mermaid's kanban accepts. It has no middle one, so 3 and any
// value outside 1 to 4 become Low.
std::string_view priority_word(std::uint8_t priority) {
    switch (priority) {
    case 1: return "Very High";
    case 2: return "High";
    case 4: return "Very Low";
    default: return "Low";
    }
}

std::string d2_title(std::string_view label) {
    return fmt::format("title: {} {{\n  near: top-center\n  shape: text\n}}\n", quote_label(label));
}

struct Card {
    const Task* task;
    std::string hold;
};

// The caller picks the separator because the two formats treat line breaks differently:
// quote_label keeps one as an escape for d2, while sanitize_label would flatten it to a space for
// Mermaid.
std::string card_label(const Card& c, std::string_view hold_sep) {
    std::string label = fmt::format("{} {}", c.task->id, c.task->title);
    if (!c.hold.empty()) label += fmt::format("{}{}", hold_sep, c.hold);
    return label;
}

}  // namespace

// Works one character at a time, so a backslash added by an escape is not escaped again. For
// example, the five characters say"x become "say\"x" with the outer quotes included.
std::string quote_label(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    out += '"';
    return out;
}

// Mermaid labels here sit unquoted inside brackets, so characters that could end the label or open
// a metadata block are replaced rather than escaped. Each replacement is one character for one:
// "fix [a]" becomes "fix (a)".
std::string sanitize_label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\n':
        case '@':
        case '{':
        case '}': out += ' '; break;
        case '"': out += '\''; break;
        case '[': out += '('; break;
        case ']': out += ')'; break;
        default: out += c;
        }
    }
    return out;
}

// The colours carry their own double quotes because an unquoted # starts a comment in d2. Statuses
// not listed are drawn white.
std::string_view status_fill(TaskStatus status) {
    switch (status) {
    case TaskStatus::Doing: return "\"#d6e4ff\"";
    case TaskStatus::Review: return "\"#e3f0dc\"";
    case TaskStatus::Paused: return "\"#f6ecd2\"";
    case TaskStatus::Blocked: return "\"#f6e3dd\"";
    case TaskStatus::Done: return "\"#dfeddf\"";
    case TaskStatus::Wontfix: return "\"#e6e6e6\"";
    default: return "\"#ffffff\"";
    }
}

// Children are written before the closing brace, so in d2 they are nested inside their parent's
// shape. That nesting is why an edge must name a node by its full dotted path, which d2_node_path
// builds.
void d2_tree(std::string& out, const Task& t, std::span<const Task> drawn, std::size_t depth) {
    const std::string pad = indent(depth);
    const std::string label = fmt::format("{} {}\n{}", t.id, t.title, task::to_string(t.status));
    out += fmt::format("{}t{}: {} {{\n", pad, t.id, quote_label(label));
    out += fmt::format("{}  style.fill: {}\n", pad, status_fill(t.status));
    for (const Task* c : children(t.id, drawn)) d2_tree(out, *c, drawn, depth + 1);
    out += fmt::format("{}}}\n", pad);
}

// Walks from the task up to its root and then reverses the keys. With 0003 under 0002 under 0001,
// the keys are collected as t0003, t0002, t0001 and joined as "t0001.t0002.t0003".
std::optional<std::string> d2_node_path(std::string_view id, std::span<const Task> drawn) {
    const Task* cur = find(id, drawn);
    if (cur == nullptr) return std::nullopt;
    std::vector<std::string> keys{"t" + cur->id};
    // The step limit ends the walk even when parent links form a loop.
    for (int i = 0; i < 8 && !cur->parent.empty(); ++i) {
        cur = find(cur->parent, drawn);
        // A parent that is not drawn means d2_tree never reached this task either, so there is no
        // node to point to.
        if (cur == nullptr) return std::nullopt;
        keys.push_back("t" + cur->id);
    }
    std::reverse(keys.begin(), keys.end());
    return join(keys, ".");
}

// Mermaid reads the mindmap hierarchy from indentation, so the depth alone places a line under its
// parent. The whole text is sanitized last, which also turns the status brackets into parentheses:
// "0004 Logs [open]" is written as "0004 Logs (open)".
void mindmap_lines(std::string& out, const Task& t, std::span<const Task> tasks, std::size_t depth) {
    std::string text = fmt::format("{} {} [{}]", t.id, t.title, task::to_string(t.status));
    if (!t.after.empty()) text += " after " + join(t.after, ",");
    out += indent(depth) + sanitize_label(text) + "\n";
    for (const Task* c : children(t.id, tasks)) mindmap_lines(out, *c, tasks, depth + 1);
}

// The division drops the remainder, so 5400 seconds gives "1h" and 86399 gives "23h". A time that
// does not parse gives "?", and one in the future gives "now".
std::string relative_age(std::string_view time, clock::Timestamp now) {
    const auto then = clock::parse_rfc3339(time);
    if (!then) return "?";
    const long long age = std::chrono::duration_cast<std::chrono::seconds>(now - *then).count();
    if (age < 0) return "now";
    if (age < 60) return fmt::format("{}s", age);
    if (age < 3600) return fmt::format("{}m", age / 60);
    if (age < 86400) return fmt::format("{}h", age / 3600);
    return fmt::format("{}d", age / 86400);
}

std::string tree_d2(std::string_view repo, std::span<const Task> tasks, bool all) {
    // This vector must be complete before `roots` is filled, since a later push_back could move
    // the tasks and leave the pointers dangling.
    std::vector<Task> drawn;
    for (const Task& t : tasks)
        if (all || !task::is_settled(t)) drawn.push_back(t);
    std::string out = "direction: down\n";
    out += d2_title(fmt::format("{} — tasks", repo));
    std::vector<const Task*> roots;
    for (const Task& t : drawn)
        if (t.parent.empty()) roots.push_back(&t);
    // At least one column keeps the grid valid for an empty tree, and four is the widest: 0 roots
    // give 1, 3 give 3, 7 give 4.
    out += fmt::format("grid-columns: {}\ngrid-gap: 24\n", std::clamp<std::size_t>(roots.size(), 1, 4));
    for (const Task* r : roots) d2_tree(out, *r, drawn, 0);
    // Edges come after all nodes and are skipped unless both ends are drawn, because d2 creates a
    // shape for any name an edge mentions. A dependency on a settled task thus disappears unless
    // `all` is set.
    for (const Task& t : drawn) {
        for (const auto& dep : t.after) {
            const auto from = d2_node_path(dep, drawn);
            const auto to = d2_node_path(t.id, drawn);
            if (from && to) out += fmt::format("{} -> {}: after\n", *from, *to);
        }
    }
    return out;
}

std::string tree_mermaid(std::string_view repo, std::span<const Task> tasks) {
    std::string out = "mindmap\n";
    out += fmt::format("  root(({}))\n", sanitize_label(repo));
    // The repository name sits at two spaces, so top-level tasks start at depth 2, four spaces, to
    // become its children.
    for (const Task& t : tasks)
        if (t.parent.empty()) mindmap_lines(out, t, tasks, 2);
    return out;
}

// The hold matters only for tasks that reach the default branch of the switch. A doing task with a
// hold stays under "doing", though its card still shows the hold text. Wontfix tasks get no column
// and are left off the board.
std::optional<std::string_view> column_of(const Task& t, std::string_view hold) {
    switch (t.status) {
    case TaskStatus::Doing: return "doing";
    case TaskStatus::Review: return "review";
    case TaskStatus::Paused: return "paused";
    case TaskStatus::Blocked: return "blocked";
    case TaskStatus::Done: return "done";
    case TaskStatus::Wontfix: return std::nullopt;
    default: break;
    }
    if (task::is_loop_work(t)) return hold.empty() ? "ready" : "held";
    return "human";
}

std::string render_board(std::string_view repo, std::span<const Task> tasks,
                         const std::map<std::string, std::string>& holds, std::size_t done_count, bool d2) {
    // The keys are views of the string literals column_of returns, so they stay valid for the
    // whole render. The cards point into `tasks`.
    std::map<std::string_view, std::vector<Card>> cards;
    for (const Task& t : tasks) {
        auto it = holds.find(t.id);
        Card card{&t, it == holds.end() ? std::string() : it->second};
        if (auto col = column_of(t, card.hold)) cards[*col].push_back(std::move(card));
    }
    // Keeps the `done_count` most recently updated cards, with ties in their given order. A count
    // of 0 empties the column, and erasing it keeps it from being drawn or counted in the grid
    // width below.
    if (auto it = cards.find("done"); it != cards.end()) {
        auto& done = it->second;
        std::stable_sort(done.begin(), done.end(),
                         [](const Card& a, const Card& b) { return a.task->updated > b.task->updated; });
        if (done.size() > done_count) done.resize(done_count);
        if (done.empty()) cards.erase(it);
    }

    std::string out;
    if (!d2) {
        out = fmt::format("---\ntitle: {}\n---\nkanban\n", sanitize_label(repo));
        for (const Column& col : kColumns) {
            auto it = cards.find(col.key);
            if (it == cards.end()) continue;
            out += fmt::format("  {}[{}]\n", col.key, sanitize_label(col.title));
            for (const Card& c : it->second)
                out += fmt::format("    t{}[{}]@{{ priority: '{}', assigned: '{}' }}\n", c.task->id,
                                   sanitize_label(card_label(c, " — ")), priority_word(c.task->priority),
                                   sanitize_label(c.task->assignee));
        }
        return out;
    }
    out = d2_title(fmt::format("{} — board", repo));
    // Only columns that hold cards are in the map, so the width matches what the loop draws. An
    // empty board still asks for one column.
    out += fmt::format("grid-columns: {}\ngrid-gap: 24\n", std::max<std::size_t>(cards.size(), 1));
    for (const Column& col : kColumns) {
        auto it = cards.find(col.key);
        if (it == cards.end()) continue;
        out += fmt::format("{}: {} {{\n", col.key, quote_label(col.title));
        out += "  grid-columns: 1\n  grid-gap: 12\n";
        out += fmt::format("  style.fill: {}\n", col.fill);
        for (const Card& c : it->second)
            out += fmt::format("  t{}: {}\n", c.task->id, quote_label(card_label(c, "\n")));
        out += "}\n";
    }
    return out;
}

}  // namespace tolvo::board
