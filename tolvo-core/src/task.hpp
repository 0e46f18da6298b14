#pragma once
// A task: one markdown file with YAML front matter under <home>/tasks/<repo>/. This header
// holds the record, its value sets, its rendering and the file-name rules; the reader is in
// taskfile.hpp, the directory loader in taskfile_load.hpp, the queue rules in queueorder.hpp.
// Nothing here touches the disk.
#include <cstdint>
#include <optional>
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
    std::string id;  ///< four ASCII digits once filed; empty before
    std::string title;
    TaskStatus status = TaskStatus::Open;
    std::string kind = "chore";
    std::uint8_t priority = 3;
    std::string effort = "unknown";
    std::string author = "human";
    std::string assignee = "tolvo";
    std::string parent;              ///< id of the parent; empty for a root
    std::vector<std::string> after;  ///< ids this task waits for
    std::string source;              ///< e.g. "todo:<key>"
    std::string created;             ///< RFC 3339, whole seconds, "Z"
    std::string updated;
    std::vector<std::string> labels;
    std::string gate;
    std::string model;
    std::uint32_t attempts = 0;
    std::string run;
    std::string branch;
    std::string note;

    std::string body;  ///< the markdown below the front matter
    std::string file;  ///< the path read from; empty when built in memory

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
    std::vector<std::string> warnings;  ///< without trailing line feeds, in order
};

namespace task {

/// The status words in their fixed order: open, doing, review, done, blocked, wontfix, paused.
inline constexpr std::string_view STATUS_WORDS[] = {"open", "doing", "review", "done", "blocked", "wontfix", "paused"};
/// The kind words in their fixed order.
inline constexpr std::string_view KIND_WORDS[] = {"bug", "feature", "chore", "refactor", "docs", "test", "incident"};
/// The effort words in their fixed order.
inline constexpr std::string_view EFFORT_WORDS[] = {"small", "medium", "large", "unknown"};
/// The most code points a task's title keeps.
inline constexpr std::size_t kTitleMax = 120;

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

// ---- the file's text ----------------------------------------------------------------

/// The front-matter block, both "---" lines included, every line ending in "\n".
std::string to_yaml(const Task& t);

/// The whole file: front matter, an empty line, the body trimmed of line feeds and a final
/// line feed (no body: front matter and one empty line).
std::string render(const Task& t);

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

}  // namespace task
}  // namespace tolvo
