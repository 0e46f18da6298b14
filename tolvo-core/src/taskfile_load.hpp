#pragma once
// The directory loader: one directory's task files turned into a work list.
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "task.hpp"

namespace tolvo::task {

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

}  // namespace tolvo::task
