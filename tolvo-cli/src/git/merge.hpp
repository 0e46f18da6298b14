#pragma once
// Landing a reviewed branch on a target branch of the same repository: a fast-forward when
// the target is behind, otherwise a merge commit made in the object store; the target's ref
// moves by compare-and-swap, or its checkout is advanced when someone has it checked out.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git/oid.hpp"

namespace tolvo::git {

/// The branch landed: the target's tip before and after (40 hex digits; `old_tip` empty when
/// the target had no commit) and the worktree whose checkout was advanced, if any.
struct Landed {
    std::string old_tip;
    std::string new_tip;
    std::optional<std::filesystem::path> checkout;
};

/// The target already contains the branch; nothing was changed.
struct AlreadyIn {
    std::string tip;
};

/// Not landed, nothing changed: the finding and the person's next step.
struct Refused {
    std::string message;
    std::string hint;
};

using MergeOutcome = std::variant<Landed, AlreadyIn, Refused>;

/// Lands `branch` on `target` (the repository's default branch when none). Throws "no
/// branch `{}` in {}", a failed merge under "merging {} into {}" (unrelated histories
/// among them), or a failed ref move (Stale among them) under "moving {} to {}" / "moving {}
/// to the merge of {}".
MergeOutcome merge(const std::filesystem::path& repo, std::string_view branch,
                   const std::optional<std::string>& target = std::nullopt);

/// The result of a merge in the object store: the merge commit, or the conflicting paths
/// (sorted, each once) when any conflict is left.
struct MergeTreeOutcome {
    std::optional<Oid> merged;
    std::vector<std::string> conflicts;
};

/// Merges commit `theirs` into `ours` (both 40 hex digits) with the repository's merge
/// settings and, when no conflict is left, writes a commit with parents ours then theirs and
/// `message`. Moves no ref. Throws "`{}` is not a sha", "`{}` and `{}` have no common
/// history", "no author identity: set user.name and user.email", "no committer identity:
/// set user.name and user.email", or the library's error.
MergeTreeOutcome merge_tree(const std::filesystem::path& repo, std::string_view message, std::string_view ours,
                            std::string_view theirs);

}  // namespace tolvo::git
