#pragma once
// A run's own repository: the throwaway work checkout that borrows the registered
// checkout's objects, and the checkouts of its sibling repositories. Beside it, what a run
// does with it: its trees compared (work_paths), everything the model changed committed
// (work_commit), the run branch published back (work_publish), a branch a person has
// checked out moved without touching their work (work_advance), and the TODO.md closing
// commit (work_todo).
#include <filesystem>
#include <string_view>

#include "git/handle.hpp"
#include "git/identity.hpp"
#include "git/oid.hpp"

namespace tolvo::git::work {

/// The identity of every work checkout: `morv` with an address that reaches no mailbox.
Identity work_identity();

/// Makes a work checkout at `dest` of `source` on a new `branch` at `start` (any revision
/// of the source): alternates into the source's objects, `identity` as user.name and
/// user.email, origin pointing back at the source, refs/remotes/origin/* mirroring the
/// source's branches, and the start commit checked out. Returns the start commit's id.
/// Throws "`{start}` does not resolve in {source}", "{dest} does not see {source}'s
/// objects", "non-utf8 checkout path", "a bare work checkout", "checking out {}: {}" or the
/// library's error; nothing is cleaned up after a failure.
Oid create_work_checkout(const std::filesystem::path& source, const std::filesystem::path& dest,
                         std::string_view branch, std::string_view start, const Identity& identity);

/// `create_work_checkout` with the work-checkout identity (the run's own checkout).
Oid make_work_checkout(const std::filesystem::path& source, const std::filesystem::path& dest, std::string_view branch,
                       std::string_view start);

/// A checkout of a sibling repository at `dest`: on the branch the sibling's HEAD names
/// ("main" when detached), at the sibling's HEAD, committed state only. Throws as
/// `create_work_checkout`, or the library's error when the sibling cannot be opened.
void clone_sibling(const std::filesystem::path& sibling, const std::filesystem::path& dest);

/// Writes `commit`'s tree into the worktree and the index of `repo`, overwriting whatever
/// the worktree holds at those paths. Throws "a bare work checkout" or "checking out {}: {}".
void checkout_tree(git_repository* repo, const Oid& commit);

}  // namespace tolvo::git::work
