#pragma once
// A task: one markdown file with YAML front matter under <home>/tasks/<repo>/. This header
// holds the record, its value sets, the file format (writer and reader), the file-name rules,
// the directory loader and the queue rules. Nothing here touches the disk.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "error.hpp"

namespace tolvo {

/// Where a task stands. The reader rejects any other word.
enum class TaskStatus : std::uint8_t { Open, Doing, Review, Done, Blocked, Wontfix, Paused };

/// Kinds of work; the reader keeps any word, the task command admits only these.
enum class TaskKind : std::uint8_t { Bug, Feature, Chore, Refactor, Docs, Test, Incident };

/// Expected size; the reader keeps any word, the task command admits only these.
enum class TaskEffort : std::uint8_t { Small, Medium, Large, Unknown };

/// One task file. The first 20 members are the front-matter fields in file order.
struct Task {
    std::string id;                           ///< four ASCII digits once filed; empty before
    std::string title;
    TaskStatus status = TaskStatus::Open;
    std::string kind = "chore";
    std::uint8_t priority = 3;
    std::string effort = "unknown";
    std::string author = "human";
    std::string assignee = "tolvo";
    std::string parent;                       ///< id of the parent; empty for a root
    std::vector<std::string> after;           ///< ids this task waits for
    std::string source;                       ///< e.g. "todo:<key>"
    std::string created;                      ///< RFC 3339, whole seconds, "Z"
    std::string updated;
    std::vector<std::string> labels;
    std::string gate;
    std::string model;
    std::uint32_t attempts = 0;
    std::string run;
    std::string branch;
    std::string note;

    std::string body;                         ///< the markdown below the front matter
    std::string file;                         ///< the path read from; empty when built in memory

    /// A new open task (the constructor the task model calls `new`): title white space
    /// collapsed and cut to 120 code points, body trimmed of line feeds at both ends,
    /// `created` and `updated` both `now` in whole seconds. Never fails.
    static Task make(std::string id, std::string_view title, std::string_view body,
                     clock::Timestamp now = clock::now());

    bool operator==(const Task&) const = default;
};

/// A repository's tasks in queue order, with the warning lines of the loader that read them.
struct TaskList {
    std::vector<Task> tasks;
    std::vector<std::string> warnings;        ///< without trailing line feeds, in order
};

namespace task {

/// The status words in their fixed order: open, doing, review, done, blocked, wontfix, paused.
inline constexpr std::string_view STATUS_WORDS[] = {"open",    "doing",   "review", "done",
                                                    "blocked", "wontfix", "paused"};
/// The kind words in their fixed order.
inline constexpr std::string_view KIND_WORDS[] = {"bug",  "feature", "chore",   "refactor",
                                                  "docs", "test",    "incident"};
/// The effort words in their fixed order.
inline constexpr std::string_view EFFORT_WORDS[] = {"small", "medium", "large", "unknown"};

/// The word of a status ("open" …).
std::string_view to_string(TaskStatus s);
/// The word of a kind ("bug" …).
std::string_view to_string(TaskKind k);
/// The word of an effort ("small" …).
std::string_view to_string(TaskEffort e);
/// The status a word names, compared exactly; nullopt for any other word.
std::optional<TaskStatus> parse_status(std::string_view word);
/// The kind a word names, compared exactly; nullopt for any other word.
std::optional<TaskKind> parse_kind(std::string_view word);
/// The effort a word names, compared exactly; nullopt for any other word.
std::optional<TaskEffort> parse_effort(std::string_view word);
/// The seven status words joined by ", " (the list every status message shows).
std::string status_list();

// ---- file format ----------------------------------------------------------------------

/// A task file that cannot be read as a task. The message is one line that begins with the
/// file's label (its path, or "task").
class ParseError : public Error {
public:
    using Error::Error;
};

/// The front-matter block, both "---" lines included, every line ending in "\n".
std::string to_yaml(const Task& t);

/// The whole file: front matter, an empty line, the body trimmed of line feeds and a final
/// line feed (no body: front matter and one empty line).
std::string render(const Task& t);

/// The two halves of a task file.
struct FrontMatter {
    std::string yaml;   ///< between the marker lines; may be empty
    std::string body;   ///< verbatim after the closing line's line break
};

/// Splits a file at its front-matter markers; nullopt when the text has no front matter.
std::optional<FrontMatter> split_front_matter(std::string_view text);

/// Reads a task file. `path` labels messages ("task" when empty) and, when its last
/// component is a valid task file name, supplies the id. Throws ParseError with one of the
/// four one-line messages (no front matter, not valid YAML, no id, bad status).
Task parse(std::string_view text, std::string_view path);

/// `parse` that also reports whether `status` is blank (empty after trimming white space);
/// with `allow_blank_status` such a status reads as open instead of failing, which the task
/// file check and its repair need to tell a missing status from a wrong one.
Task parse(std::string_view text, std::string_view path, bool& blank_status, bool allow_blank_status);

// ---- names ----------------------------------------------------------------------------

/// The id of a task file name "NNNN-slug.md"; nullopt when the name breaks the rule.
std::optional<std::string> id_from_file_name(std::string_view name);

/// "{id}-{slug(title)}.md".
std::string file_name(const Task& t);

/// The file-name slug of a title: ASCII letters and digits, runs of anything else as one
/// "-", at most 48 characters; "task" when nothing is left.
std::string slug(std::string_view title);

/// A typed task id: trimmed, 1 to 3 bytes padded with "0" to four, empty as "0000",
/// longer texts unchanged.
std::string normalize_id(std::string_view text);

// ---- directory loader -----------------------------------------------------------------

/// One file of a task directory: its path (used as the message label) and its text.
using SourceFile = std::pair<std::string, std::string>;

/// The work list of one directory's files: skips non-task files, drops unreadable ones,
/// resolves duplicate ids, clears dangling or cyclic `parent`s and bad or cyclic `after`
/// edges, and sorts in queue order. Never fails: every problem is a warning line.
TaskList load_dir(std::vector<SourceFile> files);

/// The ids whose parent chain (through `parents`, id → parent) leads back to themselves.
std::set<std::string> parent_cycle_members(std::span<const Task> tasks,
                                           const std::map<std::string, std::string>& parents);

/// The ids that reach themselves through `after` edges (`afters`, id → after list).
std::set<std::string> after_cycle_members(
    std::span<const Task> tasks, const std::map<std::string, std::vector<std::string>>& afters);

// ---- queue order, readiness and depth ---------------------------------------------------

/// The sort key of the queue: priority, then `created` ("9999" when empty), then id.
struct QueueKey {
    std::uint8_t priority = 3;
    std::string created;
    std::string id;

    /// Byte-wise lexicographic order over (priority, created, id).
    auto operator<=>(const QueueKey&) const = default;
};

/// The queue key of a task.
QueueKey queue_key(const Task& t);

/// True when `a` comes before `b` in queue order.
bool before(const QueueKey& a, const QueueKey& b);

/// Sorts stably in queue order.
void sort_queue(std::vector<Task>& tasks);

/// True when the status is done or wontfix.
bool is_settled(const Task& t);

/// "{word} {id} is blocked — needs a human" for a blocked task, "… is paused — needs a human
/// answer" for a paused one, nullopt otherwise. `word` is "dependency" or "child".
std::optional<std::string> held_message(std::string_view word, const Task& t);

/// Why `t` must still wait (an unsettled `after` task, then an unsettled child), or nullopt
/// when it is ready. The task's own status plays no part.
std::optional<std::string> blocker(const Task& t, std::span<const Task> tasks);

/// True when the loop may work the task: open or doing, assignee empty, tolvo or morv
/// (trimmed, ASCII case-insensitive).
bool is_loop_work(const Task& t);

/// True for a runner-filed task handed to a person: open or doing, assignee human, author
/// tolvo or morv (trimmed, ASCII case-insensitive).
bool is_proposal(const Task& t);

/// The depth of `id` in the parent tree (1 for a root); nullopt when the id is not in the
/// list, a parent is missing or the chain cycles.
std::optional<std::uint32_t> depth(std::string_view id, std::span<const Task> tasks);

}  // namespace task
}  // namespace tolvo
