#pragma once
// Internal to the git layer: the steps the work modules (git/work*) share on an open
// repository: commits and trees by id, HEAD's commit, a commit made on HEAD, a file written
// whole, an index entry's stat data and the worktree a step needs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/handle.hpp"
#include "git/oid.hpp"

struct git_repository;
struct git_index_entry;
struct stat;

namespace tolvo::git::gx {

/// The first 8 hex digits of `id`, as messages name a commit.
std::string short8(const Oid& id);

/// The commit `id`; throws the library's error when it cannot be read.
Commit lookup_commit(git_repository* repo, const Oid& id);

/// The tree of commit `id`; throws the library's error when it cannot be read.
Tree commit_tree(git_repository* repo, const Oid& id);

/// The commit HEAD names; none for an unborn branch (or any error resolving it).
std::optional<Oid> head_commit(git_repository* repo);

/// The id of commit `commit`'s tree; throws the library's error.
Oid tree_id_of(git_repository* repo, const Oid& commit);

/// Makes the commit of tree `tree_id` on HEAD (a compare-and-swap against `parent`, none for
/// an unborn branch) with `message` verbatim and returns its id. Throws `no_author` or
/// `no_committer` when that identity is not configured, or the library's error.
Oid commit_on_head(git_repository* repo, const Oid& tree_id, const std::optional<Oid>& parent, std::string_view message,
                   const char* no_author, const char* no_committer);

/// Replaces the file at `path` with `bytes` (fsutil::write_file); throws "writing {path}"
/// over the cause.
void write_file_whole(const std::filesystem::path& path, std::string_view bytes);

/// Copies the stat data an index entry keeps from `st` into `e`.
void set_stat(git_index_entry& e, const struct stat& st);

/// True when `path` at HEAD is a regular or executable file (not a link, a directory or a
/// submodule).
bool regular_file_at_head(git_repository* repo, const char* path);

/// The worktree of `repo`; throws `bare_message` for a bare repository.
std::filesystem::path require_workdir(git_repository* repo, const char* bare_message);

}  // namespace tolvo::git::gx
