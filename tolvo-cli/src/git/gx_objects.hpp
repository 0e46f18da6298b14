#pragma once
// Objects, worktrees and paths of an open repository (internal to the git layer).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/oid.hpp"

struct git_repository;
struct git_commit;

namespace tolvo::git::gx {

/// The commits, trees and blobs reachable from `tips` that `haves` do not already bring,
/// each once, every commit followed by its tree's new objects. A tree or blob counts as
/// brought when a have's tree holds it at the same path (what lies below such an id is never
/// read), so an object the haves hold only elsewhere may be listed. Throws read/walk errors.
std::vector<Oid> reachable_objects(git_repository* repo, const std::vector<Oid>& tips, const std::vector<Oid>& haves);

/// Called with each object `reachable_objects` lists, in its order: the id, the path it was
/// found at ("" for a commit and a root tree) and the distinct ids of the same kind that the
/// haves' trees hold at that path (for a root tree, the haves' root trees).
using ReachedFn = std::function<void(const Oid& id, std::string_view path, const std::vector<Oid>& held_there)>;

/// Called with a blob the other side's trees hold at a path the new trees compared there do
/// not hold (a file deleted or moved away), with that path; each id once. Returns false when
/// no more are wanted.
using GoneFn = std::function<bool(const Oid& id, std::string_view path)>;

/// What a walk counts as the other side's beyond the haves' trees path by path.
struct ReachOptions {
    /// Every tree and blob of the edge commits' trees (the listed commits' parents that the
    /// haves reach) counts as held wherever a new tree puts it, and those trees join the
    /// haves' as the other side's versions of each path: a file moved or copied from where an
    /// edge commit held it is not listed. Costs a walk of each edge tree (each distinct
    /// subtree read once).
    bool edge_trees_held = false;
    /// When set, handed the blobs the other side's trees no longer hold at their paths.
    GoneFn gone;
};

/// `reachable_objects`, handing each object to `visit` with its path instead of listing it.
void each_reachable_object(git_repository* repo, const std::vector<Oid>& tips, const std::vector<Oid>& haves,
                           const ReachedFn& visit, const ReachOptions& options = {});

/// Copies into `dest` every object of `tip`'s history that `dest`'s object directories (its
/// own and its alternates') do not hold, the empty tree included; returns how many were
/// written. A large object passes piece by piece (`ObjectCopier`). Throws "writing {}: {}",
/// "object {} changed while being copied", or the library's error.
std::uint64_t copy_objects(git_repository* source, git_repository* dest, const Oid& tip);

/// `copy_objects`, passing objects of `stream_from` bytes or more piece by piece.
std::uint64_t copy_objects(git_repository* source, git_repository* dest, const Oid& tip, std::uint64_t stream_from);

/// The text of the blob at `rev`:`path` (invalid UTF-8 replaced); none otherwise.
std::optional<std::string> read_blob_at(git_repository* repo, const std::string& rev, const std::string& path);

/// The object staged at `path` in the index (stage 0); none when there is none or the index
/// cannot be read. libgit2 does not read ":path" as a revision.
std::optional<Oid> index_entry(git_repository* repo, std::string_view path);

/// The text of `rev`:`path` in an open repository as `read_file_at` gives it (invalid UTF-8 replaced); an empty
/// `rev` reads the file staged in the index (stage 0).
std::optional<std::string> blob_text_at(git_repository* repo, std::string_view rev, std::string_view path);

/// The worktree paths that differ from HEAD or the index, and untracked files one by one
/// (unless status.showUntrackedFiles is "no"), limited by `pathspecs`, each once.
std::vector<std::string> changed_paths(git_repository* repo, const std::vector<std::string>& pathspecs);

/// The canonical path of the worktree whose HEAD is refs/heads/<branch>; none otherwise.
std::optional<std::filesystem::path> worktree_with_branch(git_repository* repo, const std::string& branch);

/// Creates a repository with a work tree at `dir` (refusing an existing repository there)
/// and points HEAD at refs/heads/<branch>.
void init_repo(const std::filesystem::path& dir, const std::string& branch);

/// The canonical common git directory. Throws when it cannot be resolved.
std::filesystem::path canonical_common_dir(git_repository* repo);

/// The canonical form of `path` (absolute, symlinks resolved). Throws when it cannot be resolved.
std::filesystem::path canonical_path(const std::filesystem::path& path);

/// The values of trailer `key` (ASCII case-insensitive) in the last paragraph of a commit
/// message; empty when that paragraph is not a trailer block.
std::vector<std::string> message_trailers(std::string_view message, std::string_view key);

/// `message_trailers` of the commit's raw message (invalid UTF-8 replaced).
std::vector<std::string> commit_trailers(git_commit* commit, std::string_view key);

}  // namespace tolvo::git::gx
