#pragma once
// Opening repositories and asking an open one where it lives.
#include <filesystem>
#include <optional>
#include <string>

#include "git/handle.hpp"

namespace tolvo::git {

/// Initialises libgit2 once per process (thread-safe; later calls do nothing).
void init();

/// Opens the repository containing `path` (the path itself or the nearest parent that is a
/// repository). Fails with libgit2's error when none is found.
Repository open(const std::filesystem::path& path);

/// Opens the repository at exactly `path` (a work tree root or a git directory), never
/// searching upward. Fails with libgit2's error when `path` is no repository.
Repository open_exact(const std::filesystem::path& path);

/// The git directory of the repository containing `path`, or none when there is none.
std::optional<std::filesystem::path> discover(const std::filesystem::path& path);

/// The work tree of an open repository, or none for a bare repository.
std::optional<std::filesystem::path> workdir(git_repository* repo);

/// The repository's own git directory (for a linked worktree, its private directory).
std::filesystem::path git_dir(git_repository* repo);

/// The common git directory shared by all worktrees of the repository.
std::filesystem::path common_dir_of(git_repository* repo);

/// True when the repository is bare.
bool is_bare(git_repository* repo);

/// The label of the first operation marker in `git_dir` (MERGE_HEAD "a merge",
/// CHERRY_PICK_HEAD "a cherry-pick", REVERT_HEAD "a revert", rebase-merge and rebase-apply
/// "a rebase", BISECT_LOG "a bisect"); none when there is none.
std::optional<std::string> operation_marker(const std::filesystem::path& git_dir);

}  // namespace tolvo::git
