#pragma once
// The directory loader: one directory's task files turned into a work list.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "task.hpp"

namespace tolvo::task {

/// One file of a task directory: its path (used as the message label) and its text.
using SourceFile = std::pair<std::string, std::string>;

/// The largest task file the store reads (4 MiB); a larger one is left out with a warning.
inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
/// The largest body a task may be filed with (3 MiB), leaving room for its front matter.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{3} << 20;

/// What one file comes to in the loader: a task, a warning, or neither (not a task file).
struct LoadedFile {
    std::string path;
    std::optional<Task> task;
    std::string warning;  ///< empty unless the file was left out with a message
};

/// Files handed to `load_file`, slot by slot, so that the surviving tasks become the work
/// list where they lie: a task is large, and a second array of them would double what the
/// loader holds. Each slot is written by one `put`; different slots may be written at once.
struct LoadedFiles {
    std::vector<Task> tasks;  ///< slot i: file i's task when `parsed[i]`
    std::vector<char> parsed;
    std::vector<std::string> paths;
    std::vector<std::string> warnings;  ///< slot i: why file i was left out, or empty

    explicit LoadedFiles(std::size_t n = 0) : tasks(n), parsed(n, 0), paths(n), warnings(n) {}
    std::size_t size() const { return tasks.size(); }
    void put(std::size_t i, LoadedFile file);
};

/// True when the loader would skip a file of this name without a word (not ".md", or a
/// README); such a file need not be read at all.
bool is_ignored_name(std::string_view name);

/// The loader's steps for one file (name rules, then `parse`), so that a caller can read
/// and parse its files one at a time. `text` is only read during the call.
LoadedFile load_file(std::string path, std::string_view text);

/// The loader's steps after the parse over files already handed to `load_file`, in any
/// order: the same list and warnings `load_dir` gives for those files.
TaskList load_parsed(LoadedFiles files);

/// The work list of one directory's files: skips non-task files, drops unreadable ones,
/// resolves duplicate ids, clears dangling or cyclic `parent`s and bad or cyclic `after`
/// edges, and sorts in queue order. Never fails: every problem is a warning line.
TaskList load_dir(std::vector<SourceFile> files);

/// The ids whose parent chain (through `parents`, id → parent) leads back to themselves.
std::set<std::string> parent_cycle_members(std::span<const Task> tasks,
                                           const std::map<std::string, std::string>& parents);

/// The ids that reach themselves through `after` edges (`afters`, id → after list).
std::set<std::string> after_cycle_members(std::span<const Task> tasks,
                                          const std::map<std::string, std::vector<std::string>>& afters);

}  // namespace tolvo::task
