#pragma once
// Commits of everything the model changed in a work checkout: one scan of the worktree, then
// a commit of exactly what it found.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/oid.hpp"

struct git_repository;

namespace tolvo::git::work {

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

/// Keeps the committed file at `path` (relative, "/"-separated) as it is committed in every
/// commit made in the worktree of the repository containing `worktree`, whatever is written
/// over it: its index entry is marked skip-worktree, a flag that a Sweep and the git
/// program's own `commit -a` and `add -A` honour. False, and nothing written, when the index
/// has no entry at `path`. Throws the library's error.
bool keep_committed(const std::filesystem::path& worktree, const std::string& path);

}  // namespace tolvo::git::work
