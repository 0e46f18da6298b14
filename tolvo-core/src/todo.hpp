#pragma once
// The text rules of a repository's TODO.md work list: which lines are items, which items the
// loop may take on (`[auto]`), the key that ties an item to its task, the Shipped move a
// passed run makes, and the comparison of the items with the tasks filed from them.
// Pure: callers read and write the file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::todo {

/// The two sections of TODO.md whose items count.
enum class Section { NextUp, Open };

/// One candidate item: a list line at the start of a line inside a section, with its
/// indented continuation lines. Indices are 0-based into the text's lines; `end` is one past
/// the last continuation line.
struct TodoLine {
    std::string first;
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t end = 0;
    Section section = Section::Open;
};

/// One `[auto]` item, ready to be filed as a task.
struct TodoItem {
    std::string key;    ///< 12 lower-case hexadecimal digits
    std::string title;  ///< normalised first line, "**" removed
    std::string text;   ///< the item's lines, for a task body
    std::optional<std::string> kind;
    std::optional<std::string> effort;
    Section section = Section::Open;
};

/// Every candidate item of the Next up and Open sections, in file order.
std::vector<TodoLine> parse(std::string_view text);

/// The rest of `line` after a list marker at its very start ("- ", "* " or digits and ". ");
/// none when the line does not start with one.
std::optional<std::string_view> strip_list_marker(std::string_view line);

/// The text between the first "`[" of `line` and the next "]`" after it; none when missing.
std::optional<std::string_view> item_tag(std::string_view line);

/// The normalised title of an item line: marker, checkbox and first tag removed, white space
/// collapsed.
std::string item_title(std::string_view line);

/// The first 6 bytes of SHA-256 over `item_title(line)`, as 12 lower-case hexadecimal digits.
std::string item_key(std::string_view line);

/// The `[auto]` item a candidate line is, or none when its first tag's head is not `auto`.
std::optional<TodoItem> auto_item(const TodoLine& line);

/// All `[auto]` items: every Next up item before every Open one, file order within each.
std::vector<TodoItem> auto_items(std::string_view text);

/// True when any item of a Next up or Open section (tagged or not) has `key`.
bool has_item(std::string_view text, std::string_view key);

/// The result of `ship`: `missing` is set when no item had the key.
struct Shipped {
    bool missing = false;
    std::string text;
};

/// Removes the item with `key` (when present) and adds `shipped_line` under "## Shipped",
/// newest first, creating the heading at the end when there is none.
Shipped ship(std::string_view text, std::string_view key, std::string_view shipped_line);

// ---- Reconciliation of the items with the tasks filed from them ----

/// The note a retired task gets.
inline constexpr std::string_view retire_note = "todo: the item was removed from TODO.md or its first line edited";

/// The prefix of `source` that marks a task filed from an item.
inline constexpr std::string_view source_prefix = "todo:";

/// "todo:{key}", the `source` of the task filed from the item.
std::string source_key(std::string_view key);

/// The priority an item is filed with: 2 for Next up, 3 for Open.
unsigned filing_priority(Section section);

/// What reconciliation reads of one task.
struct TaskRef {
    std::string_view source;
    std::string_view status;
};

/// What the next pass would do: the items not yet filed (in `items` order) and the indices
/// (into `tasks`, in their order) of the tasks to retire.
struct Pending {
    std::vector<TodoItem> unfiled;
    std::vector<std::size_t> retire;
};

/// Compares the `[auto]` items with the tasks (in queue order): a task from an item that is
/// gone is retired while it is open, paused or blocked; an item no task carries is unfiled.
Pending pending(const std::vector<TodoItem>& items, const std::vector<TaskRef>& tasks);

}  // namespace tolvo::todo
