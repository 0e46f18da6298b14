#pragma once
// Diagrams of a repository's work list: the task tree (d2 containers or a Mermaid mindmap)
// and the board that sorts every task into a column (Mermaid kanban or d2), with the label
// and colour helpers they share. Pure: the caller loads the tasks and the hold texts.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "task.hpp"

namespace tolvo::board {

/// A d2 string: the text in double quotes, with backslash, double quote and newline escaped.
std::string quote_label(std::string_view text);

/// Mermaid-safe text: newline, "@", "{", "}" become a space, a double quote a single quote,
/// "[" "(" and "]" ")"; everything else stays.
std::string sanitize_label(std::string_view text);

/// The d2 node colour of a status, with its double quotes ("\"#d6e4ff\"" for doing).
std::string_view status_fill(TaskStatus status);

/// Appends the d2 container of `t` at `depth` (two spaces per level) with its children
/// among `drawn` nested inside, in queue order. The node's key is "t" + id.
void d2_tree(std::string& out, const Task& t, std::span<const Task> drawn, std::size_t depth);

/// The d2 path of the node of `id` among `drawn`, root first ("t0001.t0004.t0007"), following
/// at most 8 ancestors; nullopt when the task or an ancestor is not drawn.
std::optional<std::string> d2_node_path(std::string_view id, std::span<const Task> drawn);

/// Appends the mindmap line of `t` at `depth` and, one level deeper, those of its children
/// among `tasks`, in queue order.
void mindmap_lines(std::string& out, const Task& t, std::span<const Task> tasks, std::size_t depth);

/// The short age of an RFC 3339 time at `now`: "now" for the future, "{n}s", "{n}m", "{n}h"
/// or "{n}d" in whole units; "?" when the text does not parse.
std::string relative_age(std::string_view time, clock::Timestamp now = clock::now());

/// The task tree as d2 source: unsettled tasks (every task with `all`) as nested
/// containers under a title, then one edge per `after` link between drawn tasks.
/// `tasks` is the repository's list in queue order.
std::string tree_d2(std::string_view repo, std::span<const Task> tasks, bool all);

/// The task tree as a Mermaid mindmap rooted at the repository, every task drawn.
std::string tree_mermaid(std::string_view repo, std::span<const Task> tasks);

/// The board column of a task ("ready", "held", "doing", "review", "paused", "blocked",
/// "human", "done"), or nullopt for a wontfix task, which is on no column. `hold` is the
/// reason the loop would not start it now (empty when none).
std::optional<std::string_view> column_of(const Task& t, std::string_view hold);

/// The board of `tasks` (list order): Mermaid kanban, or d2 with `d2`. `holds` maps task
/// ids to hold texts; the done column keeps the `done_count` most recently updated cards.
std::string render_board(std::string_view repo, std::span<const Task> tasks,
                         const std::map<std::string, std::string>& holds, std::size_t done_count, bool d2);

}  // namespace tolvo::board
