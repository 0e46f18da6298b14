#pragma once
// Moving a branch a person has checked out to a new commit, rewriting only the paths that
// differ and refusing whatever would touch their own work.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/oid.hpp"

namespace tolvo::git::work {

/// Why a checked-out branch was not moved: what stands in the way, and the person's next step.
struct AdvanceRefusal {
    std::string message;
    std::string hint;
};

/// Moves checked-out `branch` of the worktree at `checkout` from `old_commit` (none: the
/// branch has no commit yet) to `new_commit`, rewriting only the paths that differ, after
/// checking that HEAD is still there, no operation is in progress, no local change touches
/// those paths and no untracked file stands in the way. None when advanced, a refusal when a
/// check failed (nothing written). Throws "a bare repository has no checkout to advance",
/// Stale when the branch moved meanwhile, or the library's error.
std::optional<AdvanceRefusal> advance_checkout(const std::filesystem::path& checkout, std::string_view branch,
                                               const std::optional<Oid>& old_commit, const Oid& new_commit,
                                               std::string_view message);

/// `advance_checkout` with the tips as 40 hex digits: throws "`{}` is not a sha" for
/// either (the empty text included) before touching anything.
std::optional<AdvanceRefusal> advance_checkout(const std::filesystem::path& checkout, std::string_view branch,
                                               std::string_view old_tip, std::string_view new_tip,
                                               std::string_view message);

}  // namespace tolvo::git::work
