#pragma once
// A run's own repositories: the throwaway work checkout that borrows the registered
// checkout's objects, commits of everything the model changed, publishing the run branch
// back, moving a branch a person has checked out without touching their work, and the
// TODO.md closing commit.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/handle.hpp"
#include "git/identity.hpp"
#include "git/oid.hpp"

namespace tolvo::git {

namespace work {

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

/// One file entry of a tree: its mode (0100644, 0100755, 0120000 or 0160000) and object.
struct Entry {
    std::uint32_t mode = 0;
    Oid id;
    friend bool operator==(const Entry&, const Entry&) = default;
};

/// Repository-relative paths ("/"-separated bytes) to their entries; directories are never keys.
using PathMap = std::map<std::string, Entry>;

/// Every non-tree entry of `commit`'s tree at any depth. Throws when a tree cannot be read.
PathMap tree_paths(git_repository* repo, const Oid& commit);

/// One file path whose entry differs between two commits: its entry before (none: added)
/// and after (none: removed).
struct PathChange {
    std::string path;
    std::optional<Entry> before;
    std::optional<Entry> after;
    friend bool operator==(const PathChange&, const PathChange&) = default;
};

/// The file paths (never directories) whose entry differs between the trees of
/// `old_commit` (none: the empty tree) and `new_commit`, sorted by their bytes: the paths
/// `next_changed_path` gives for the two path maps, from a tree-to-tree diff that skips
/// every identical subtree by its id, so the cost follows the change, not the repository.
/// Throws when a commit or tree cannot be read.
std::vector<PathChange> changed_paths(git_repository* repo, const std::optional<Oid>& old_commit,
                                      const Oid& new_commit);

/// Where a walk over two path maps stands; start with a default-constructed cursor.
struct ChangeCursor {
    bool in_new = false;
    std::optional<std::string> last;
};

/// The next path whose entry differs between `old_map` and `new_map`: first, in order, old
/// paths the new map lacks or holds differently; then new paths the old map lacks. None at
/// the end.
std::optional<std::string> next_changed_path(const PathMap& old_map, const PathMap& new_map, ChangeCursor& cursor);

/// What a worktree file turned into: its tree mode and the blob just written.
struct WorktreeEntry {
    std::uint32_t mode = 0;
    Oid id;
};

/// Writes the worktree file at `path` (relative, "/"-separated) as a blob, through the
/// repository's filters for a regular file, its target for a symbolic link; none when the
/// path is missing or is neither (a directory, a socket). Throws on any other failure.
std::optional<WorktreeEntry> write_blob(git_repository* repo, const std::string& path);

/// One scan of the worktree of the repository containing a path, kept for the commit that
/// may follow it: what differs from HEAD, then a commit of exactly that. The commit rereads
/// only the files the scan found changed, updates only their index entries and writes the
/// tree from the index, so every untouched directory keeps its tree unread.
class Sweep {
public:
    /// Opens the repository containing `worktree`, reads its index and scans the worktree
    /// against it (untracked files one by one unless status.showUntrackedFiles is "no";
    /// ignored files and submodules passed over). Throws the library's error.
    explicit Sweep(const std::filesystem::path& worktree);
    ~Sweep();
    Sweep(Sweep&&) noexcept;
    Sweep& operator=(Sweep&&) noexcept;

    /// The paths ("/"-separated bytes) that differ from HEAD, in the index or in the
    /// worktree, each once, sorted. Throws the library's error when the index's tree cannot
    /// be written.
    const std::vector<std::string>& changed();

    /// Commits everything that differs from HEAD (staged or not, deletions, modes, symbolic
    /// links, untracked files not ignored, the worktree side of a conflict) on HEAD's branch,
    /// with `message` verbatim, and writes the index. None when the tree equals HEAD's;
    /// nothing is then written but objects. Call once. Throws "Author identity is not
    /// configured", "Committer identity is not configured", a worktree read error, or the
    /// library's error.
    std::optional<Oid> commit(std::string_view message);

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// `Sweep(worktree).commit(message)`.
std::optional<Oid> commit_all(const std::filesystem::path& worktree, std::string_view message);

/// The result of `publish`.
struct PublishOutcome {
    enum class Kind { Published, UpToDate };
    Kind kind = Kind::UpToDate;
    std::uint64_t copied = 0;  ///< objects copied into the target (Published)
    /// The branch that now holds the target's replaced tip (Published with `keep`).
    std::optional<std::string> kept;
};

/// Moves `branch` of `source` into `target`: copies the objects the target lacks, then sets
/// the target's refs/heads/<branch> by compare-and-swap against `expected` (none: the ref must
/// not exist), and points the source's refs/remotes/origin/<branch> at the tip (best effort).
/// With `keep`, a replaced value that holds commits the tip does not contain is first kept
/// under a branch named after its run: `{branch}-{run id}` from the newest `Tolvo-Run` trailer
/// of those commits (`{branch}-{12 hex digits of the tip}` without one; "-2", "-3" … after it
/// when the name holds other work); the outcome names it. Throws "refusing to publish onto the
/// default branch `{}`" (branch equal to `protected_name`), "`{}` is checked out at {} — switch
/// away from it and the next run will publish", Stale, or the library's error.
PublishOutcome publish(const std::filesystem::path& source, const std::filesystem::path& target,
                       std::string_view branch, const std::optional<Oid>& expected, std::string_view protected_name,
                       bool keep = false);

/// Sets refs/heads/<name> of `target` to the tip of refs/heads/<branch> of `source`, copying
/// the objects the target lacks, by compare-and-swap against `expected` (none: the ref must
/// not exist); UpToDate, with nothing written, when it already holds the tip. Touches no ref
/// of the source. Throws "`{}` is checked out at {} — switch away from it and the next run
/// will publish" (`name` checked out in the target), Stale, or the library's error.
PublishOutcome publish_as(const std::filesystem::path& source, const std::filesystem::path& target,
                          std::string_view branch, std::string_view name, const std::optional<Oid>& expected);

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

/// Closes the TODO.md item `key` on the run branch of the work checkout: when HEAD's
/// TODO.md still lists it, removes it and adds `shipped_line` under Shipped ("removed the
/// item"); when only `base`'s listed it, adds the line ("the model had removed the item;
/// added its Shipped line"); commits that one file with `message`. None when nothing was
/// done. Throws "a bare work checkout", "TODO.md vanished while being committed", a write
/// error, or the library's error.
std::optional<std::string> close_todo_item(const std::filesystem::path& worktree, std::string_view base,
                                           std::string_view key, std::string_view shipped_line,
                                           std::string_view message);

}  // namespace work
}  // namespace tolvo::git
