#pragma once
// The file paths of a commit's tree, and the paths whose entries differ between two trees
// or two path maps.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/oid.hpp"

struct git_repository;
struct git_tree;

namespace tolvo::git::work {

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

/// `changed_paths` of two trees, `old_tree` null for the empty tree.
std::vector<PathChange> tree_changes(git_repository* repo, const git_tree* old_tree, const git_tree* new_tree);

/// Where a walk over two path maps stands; start with a default-constructed cursor.
struct ChangeCursor {
    bool in_new = false;
    std::optional<std::string> last;
};

/// The next path whose entry differs between `old_map` and `new_map`: first, in order, old
/// paths the new map lacks or holds differently; then new paths the old map lacks. None at
/// the end.
std::optional<std::string> next_changed_path(const PathMap& old_map, const PathMap& new_map, ChangeCursor& cursor);

}  // namespace tolvo::git::work
