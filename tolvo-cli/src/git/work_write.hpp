#pragma once
// The writes of an advance (internal to the git layer): a commit's version of single paths
// put into a person's worktree and index, each step whole or not at all, so that whatever
// instant the writer is killed at, every path holds its old or its new version and the next
// advance can tell them, and its own leftovers, from the person's work.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/handle.hpp"
#include "git/work_paths.hpp"

struct git_index;
struct git_repository;

namespace tolvo::git::work {

/// Where an advance writes: the repository, its worktree and its own git directory.
struct Place {
    git_repository* repo;
    std::filesystem::path root;
    std::filesystem::path git_dir;
};

/// Told each point an advance passes (a test's watcher); may be empty.
using Reached = std::function<void(std::string_view point)>;

/// True when the worktree holds `entry` at `path`: for none, nothing (or a directory, whose
/// files are paths of their own); for a file, a regular file whose content is the blob's
/// (cleaned through the repository's filters, or as it is) and, under core.fileMode, whose
/// executable bit is the entry's; for a link, a link to the blob's text or a file holding it;
/// for a gitlink, a directory or nothing. Throws the library's error when the blob cannot be
/// read.
bool worktree_holds(const Place& at, const std::string& path, const std::optional<Entry>& entry);

/// True when `index` holds `entry` at `path` (none: no entry) and no conflict there.
bool index_holds(git_index* index, const std::string& path, const std::optional<Entry>& entry);

/// Removes the worktree file of `path`, which the update removes (`before` its old entry),
/// then its parent directories while they are empty. What cannot be removed (gone already,
/// a directory, a link on the way) stays. Never fails.
void remove_path(const Place& at, const std::string& path, const Entry& before) noexcept;

/// Writes `entry` at `path` as one step: the file (through the repository's filters, with
/// the entry's executable bit) or link (as core.symlinks allows, else a file holding the
/// target) goes to a temporary of the git directory (or, across devices, beside the path)
/// that is then renamed over the path; a gitlink is an empty directory. An empty directory
/// where the file goes is removed first. Tells `reached` "temp {path}" before the rename and
/// "wrote {path}" after. Throws "writing {}" over the cause.
void write_path(const Place& at, const std::string& path, const Entry& entry, const Reached& reached);

/// Removes the temporaries an advance killed on its way may have left beside `changes`' new
/// paths. Never fails.
void sweep_beside(const Place& at, const std::vector<PathChange>& changes) noexcept;

/// Removes the index lock when it is one this advance's index write left (the same file as its
/// index temporary); true when it did. Never fails.
bool clear_own_index_lock(const Place& at) noexcept;

/// The checkout's index as an advance reads and rewrites it: a copy in a temporary of the git
/// directory, made the repository's index (so the status scan of the checks reads it, and the
/// index is parsed once), and what the index file was when it was copied.
struct IndexCopy {
    Index index;
    bool had = false;  ///< an index file was there
    struct stat stamp {};
};

/// Copies the checkout's index to the advance's temporary and makes the copy the repository's
/// index. Throws "writing {temporary}" over the cause, or the library's error.
IndexCopy copy_index(const Place& at);

/// Removes the copy (the update was refused) and gives the repository its own index back.
/// Never fails.
void drop_index_copy(const Place& at) noexcept;

/// Puts `changes`' new entries (with the stat data of the files written) into the copy and
/// takes their old ones out, keeping every other entry as it is; writes it, links it as the
/// index lock (so a lock git holds stops it, and a lock left by a kill is known as ours) and
/// renames that over the index. An index that changed since it was copied is copied again,
/// unless a person staged something of their own on a path of the update meanwhile. Gives
/// the repository its own index back. Tells `reached` "index built", "index locked" and
/// "index". Throws "{checkout} has its index locked by another git process", "{checkout} has
/// staged changes the update would overwrite: {paths}", or the library's or the OS's error.
void write_index(const Place& at, IndexCopy& copy, const std::vector<PathChange>& changes, const Reached& reached);

}  // namespace tolvo::git::work
