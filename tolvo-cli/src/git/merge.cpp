/*
 * Brings one branch into another and reports the result as a value: already contained, landed or
 * refused with a hint; a missing branch or a library failure throws instead. `merge` first
 * completes an interrupted checkout update, then reads both tips and picks between nothing to do,
 * a fast-forward and a real merge. `merge_tree` builds the merge commit without moving a ref, and
 * `land` is the step both routes share to move the target. A conflict is therefore found while the
 * target still stands at its old tip.
 */
#include "git/merge.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "git/gx.hpp"
#include "git/gx_config.hpp"
#include "git/identity.hpp"
#include "git/repo.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"
#include "git/work_advance.hpp"
#include "text.hpp"

namespace tolvo::git {

namespace fs = std::filesystem;

namespace {

// An empty tip stands for a branch without a commit and becomes none.
std::optional<Oid> tip_id(const std::string& tip) { return tip.empty() ? std::nullopt : Oid::parse(tip); }

Refused in_progress(const fs::path& repo, const std::string& label) {
    return Refused{fmt::format("{} has {} in progress", repo.string(), label), "finish or abort it first"};
}

// Moves `target` from `old_tip` to `new_tip`: through its checkout when a worktree has it,
// else by compare-and-swap of the ref alone.
MergeOutcome land(const fs::path& repo, const std::string& target, const std::string& old_tip,
                  const std::string& new_tip, const std::string& reflog, const std::string& move_context) {
    // A branch that is checked out cannot be moved by its ref alone, or the worktree and index
    // would still show the old commit and the difference would look like local changes.
    if (auto wt = checked_out_at(repo, target)) {
        auto refusal = work::advance_checkout(*wt, target, tip_id(old_tip), parse_sha(new_tip), reflog);
        if (refusal) return Refused{refusal->message, refusal->hint};
        return Landed{old_tip, new_tip, *wt};
    }
    with_context(move_context, [&] { set_ref(repo, "refs/heads/" + target, new_tip, old_tip, reflog); });
    return Landed{old_tip, new_tip, std::nullopt};
}

// None means the way is clear: either no worktree has the target, so there is no checkout to
// finish, or finishing it met no refusal.
std::optional<Refused> finish_cut_short(const fs::path& repo, const std::string& target) {
    const std::optional<fs::path> wt = checked_out_at(repo, target);
    if (!wt) return std::nullopt;
    if (auto refusal = work::finish_advance(*wt)) return Refused{refusal->message, refusal->hint};
    return std::nullopt;
}

MergeOutcome fast_forward(const fs::path& repo, const std::string& branch, const std::string& target) {
    // Read everything again: time has passed since the caller looked.
    const std::string theirs = branch_tip(repo, branch);
    if (theirs.empty()) throw Error(fmt::format("no branch `{}` in {}", branch, repo.string()));
    const std::string ours = branch_tip(repo, target);
    // Tested before the check for an operation in progress, so a target with nothing to gain is
    // reported as such even during a rebase.
    if (ours == theirs) return AlreadyIn{ours};
    // The target may have gained commits since `merge` compared the tips. Moving it now would drop
    // them, so a target that is no longer an ancestor is refused.
    if (!ours.empty() && !is_ancestor(repo, ours, theirs)) {
        return Refused{fmt::format("`{}` has diverged from `{}`", branch, target),
                       "rebase or merge it in your own checkout first"};
    }
    if (auto label = operation_in_progress(repo)) return in_progress(repo, *label);
    return land(repo, target, ours, theirs, "tolvo: fast-forward to " + branch,
                fmt::format("moving {} to {}", target, branch));
}

// Returns flag bits for `file_flags`; 0 adds none and leaves libgit2's default conflict markers.
// An unknown value throws rather than being ignored.
std::uint32_t conflict_style(git_repository* repo) {
    const auto style = gx::config_string(repo, "merge.conflictStyle");
    if (!style || *style == "merge") return 0;
    if (*style == "diff3") return GIT_MERGE_FILE_STYLE_DIFF3;
    if (*style == "zdiff3") return GIT_MERGE_FILE_STYLE_ZDIFF3;
    throw Error(fmt::format("invalid value for merge.conflictStyle: '{}'", *style));
}

std::vector<std::string> conflict_paths(git_index* index) {
    std::vector<std::string> out;
    IndexConflictIterator it;
    check(git_index_conflict_iterator_new(it.out(), index));
    const git_index_entry* ancestor = nullptr;
    const git_index_entry* ours = nullptr;
    const git_index_entry* theirs = nullptr;
    int rc = 0;
    while ((rc = git_index_conflict_next(&ancestor, &ours, &theirs, it.get())) == 0) {
        // A conflict has up to three sides, and a side that lacks the file is null: a file changed
        // here and deleted there has no `theirs`. When the sides are present, the same path is
        // added once for each.
        for (const git_index_entry* e : {ancestor, ours, theirs}) {
            if (e != nullptr) out.push_back(text::lossy(e->path));
        }
    }
    // The loop normally ends on GIT_ITEROVER, which is itself negative, so `check` would throw on
    // it.
    if (rc != GIT_ITEROVER) check(rc);
    git_error_clear();
    // `std::unique` drops only adjacent repeats, so the paths have to be sorted first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

MergeOutcome merge(const fs::path& repo, std::string_view branch_name, const std::optional<std::string>& target_name) {
    const std::string branch(branch_name);
    const std::string target = target_name ? *target_name : default_branch(repo);
    // An update of the target's checkout that a kill cut short lands before the tips are
    // read: a merge retried after the kill then finds its merge commit landed, rather than
    // making a second one.
    if (auto refused = finish_cut_short(repo, target)) return *refused;
    const std::string theirs = branch_tip(repo, branch);
    if (theirs.empty()) throw Error(fmt::format("no branch `{}` in {}", branch, repo.string()));
    const std::string ours = branch_tip(repo, target);
    if (ours == theirs) return AlreadyIn{ours};
    // The branch's tip is already part of the target's history, for instance after an earlier
    // merge, so no second merge commit is made.
    if (!ours.empty() && is_ancestor(repo, theirs, ours)) return AlreadyIn{ours};
    // A target without a commit yet takes the branch as it is.
    if (ours.empty() || is_ancestor(repo, ours, theirs)) return fast_forward(repo, branch, target);

    if (auto label = operation_in_progress(repo)) return in_progress(repo, *label);
    // This writes objects but moves no ref, so a failure or conflict here leaves the target where
    // it was.
    const MergeTreeOutcome merged = with_context(fmt::format("merging {} into {}", branch, target), [&] {
        return merge_tree(repo, fmt::format("Merge branch '{}'\n", branch), ours, theirs);
    });
    if (!merged.merged) {
        return Refused{fmt::format("merging `{}` into `{}` conflicts", branch, target),
                       "conflicting: " + text::join(merged.conflicts, ", ")};
    }
    // `ours` goes along as the expected old tip, the same one the merge was computed from, so the
    // move is tied to the state that was merged.
    return land(repo, target, ours, merged.merged->hex(), "tolvo: merge " + branch,
                fmt::format("moving {} to the merge of {}", target, branch));
}

// Merges two commits in memory and, when they merge cleanly, stores the tree and a two-parent
// commit, leaving it to the caller to point a ref at it. With conflicts it returns their paths and
// no id, before the identities are read, so a missing identity matters only for a clean merge.
MergeTreeOutcome merge_tree(const fs::path& repo, std::string_view message, std::string_view ours,
                            std::string_view theirs) {
    Repository r = open(repo);
    const git_oid ours_id = to_oid(parse_sha(ours));
    const git_oid theirs_id = to_oid(parse_sha(theirs));
    Commit ours_commit;
    Commit theirs_commit;
    check(git_commit_lookup(ours_commit.out(), r.get(), &ours_id));
    check(git_commit_lookup(theirs_commit.out(), r.get(), &theirs_id));

    // libgit2 merges unrelated histories against an empty base without a word; git refuses.
    git_oid base;
    const int rc = git_merge_base(&base, r.get(), &ours_id, &theirs_id);
    if (rc == GIT_ENOTFOUND) {
        git_error_clear();
        throw Error(fmt::format("`{}` and `{}` have no common history", ours, theirs));
    }
    // GIT_ENOTFOUND has its own message above; other failures keep libgit2's.
    check(rc);

    git_merge_options opts = GIT_MERGE_OPTIONS_INIT;
    opts.file_flags |= conflict_style(r.get());
    Index index;
    check(git_merge_commits(index.out(), r.get(), ours_commit.get(), theirs_commit.get(), &opts));
    if (git_index_has_conflicts(index.get())) return MergeTreeOutcome{std::nullopt, conflict_paths(index.get())};

    git_oid tree_id;
    // The merged index lives in memory and belongs to no repository, so the one to store the tree
    // in is named here. An index with conflicts cannot be written as a tree, which is why they are
    // handled first.
    check(git_index_write_tree_to(&tree_id, index.get(), r.get()));
    auto author = signature(r.get(), Role::Author);
    if (!author) throw Error("no author identity: set user.name and user.email");
    auto committer = signature(r.get(), Role::Committer);
    if (!committer) throw Error("no committer identity: set user.name and user.email");
    Tree tree;
    check(git_tree_lookup(tree.out(), r.get(), &tree_id));
    // The target's commit comes first, so following first parents from the merge stays on the
    // target's own line.
    const git_commit* parents[2] = {ours_commit.get(), theirs_commit.get()};
    const std::string msg(message);
    git_oid id;
    // The null ref name keeps libgit2 from updating a branch; the commit stays unreferenced until
    // `land` moves the target to it.
    check(git_commit_create(&id, r.get(), nullptr, author->get(), committer->get(), nullptr, msg.c_str(), tree.get(), 2,
                            parents));
    return MergeTreeOutcome{from_oid(id), {}};
}

}  // namespace tolvo::git
