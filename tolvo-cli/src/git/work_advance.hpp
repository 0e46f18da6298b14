#pragma once
// Moving a branch a person has checked out to a new commit, rewriting only the paths that
// differ and refusing whatever would touch their own work. The update can be finished from
// any instant: it keeps a record in the checkout's git directory while it writes (see
// git/work_journal), and the next advance of that checkout, or a merge or sync that is about
// to read its branch, finishes an update a killed process left half done before anything
// else.
#include <filesystem>
#include <functional>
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
/// finishing an update of the checkout a killed process left (`finish_advance`) and checking
/// that HEAD is still there, no operation is in progress, no local change touches those paths
/// and no untracked file stands in the way. A path whose worktree content and index entry
/// are each its old or its new version holds nothing of the person's and is no local change.
/// None when advanced, a refusal when a check failed (nothing written). Throws "a bare
/// repository has no checkout to advance", Stale when the branch moved meanwhile, or the
/// library's or the OS's error (the update is then finished by the next advance).
std::optional<AdvanceRefusal> advance_checkout(const std::filesystem::path& checkout, std::string_view branch,
                                               const std::optional<Oid>& old_commit, const Oid& new_commit,
                                               std::string_view message);

/// `advance_checkout` with the tips as 40 hex digits: throws "`{}` is not a sha" for
/// either (the empty text included) before touching anything.
std::optional<AdvanceRefusal> advance_checkout(const std::filesystem::path& checkout, std::string_view branch,
                                               std::string_view old_tip, std::string_view new_tip,
                                               std::string_view message);

/// Finishes the update of the worktree at `checkout` that an advance killed on its way left:
/// none when there was none, or it is finished (the branch at its new commit, files and index
/// with it), or it no longer applies (the branch or HEAD moved since: the record is dropped
/// and the normal checks decide what comes next). A refusal, the record kept, while another
/// tolvo process is at it ("{} is being updated by tolvo (pid {})" / "let it finish, then
/// retry") and when a check of `advance_checkout` fails (a path that holds neither version is
/// the person's own and is never overwritten). Throws as `advance_checkout` does.
std::optional<AdvanceRefusal> finish_advance(const std::filesystem::path& checkout);

/// For tests that kill an advance part way: `watcher` is called at each point an advance of
/// this process passes ("journal", "removed {path}", "temp {path}", "wrote {path}", "index
/// built", "index locked", "index", "ref", "done"); a watcher that never returns there is a
/// process killed there. An empty function stops the watching.
void watch_advance(std::function<void(std::string_view point)> watcher);

}  // namespace tolvo::git::work
