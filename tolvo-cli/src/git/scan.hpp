#pragma once
// Worktree status scans of the work layer: what a commit must pick up, and whether local
// changes stand on paths an update is about to rewrite.
#include <string>
#include <vector>

struct git_repository;

namespace tolvo::git::scan {

/// The paths whose worktree state differs from the index (content, mode, type, deletion,
/// conflict), then untracked files one by one unless status.showUntrackedFiles is "no";
/// ignored files and submodules are passed over. Throws the library's error.
std::vector<std::string> worktree_changes(git_repository* repo);

/// Those of `paths` (exact paths, no patterns) that differ between HEAD and the index or
/// between the index and the worktree, each once. Untracked files are not looked for.
/// Throws the library's error: a scan that fails must never read as clean.
std::vector<std::string> changes_at(git_repository* repo, const std::vector<std::string>& paths);

}  // namespace tolvo::git::scan
