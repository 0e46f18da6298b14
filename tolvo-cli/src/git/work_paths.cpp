/*
 * Finds the file paths of a commit and the paths that differ between two versions, by two
 * independent routes. tree_changes descends through two trees at once and gathers the before and
 * after halves of each change in a map keyed by full path, which also gives the sorted order.
 * next_changed_path compares two finished path maps instead and returns one path a call, its
 * position held in the caller's cursor. The recursive helpers take a prefix that is empty at the
 * root and ends in "/" below it.
 */
#include "git/work_paths.hpp"

#include "git/gx.hpp"
#include "git/gx_work.hpp"

namespace tolvo::git::work {

namespace fs = std::filesystem;

PathMap tree_paths(git_repository* repo, const Oid& commit) {
    Tree tree = gx::commit_tree(repo, commit);
    PathMap out;
    auto cb = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        // Zero lets the walk go on into the directory; in a pre-order walk a positive value would
        // skip everything below it.
        if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
        auto& map = *static_cast<PathMap*>(payload);
        // For src/a.c the walk passes root as "src/" and the entry as "a.c"; at the top level root
        // is empty, so plain joining gives the full path.
        map[std::string(root) + git_tree_entry_name(entry)] =
            Entry{static_cast<std::uint32_t>(git_tree_entry_filemode_raw(entry)), from_oid(*git_tree_entry_id(entry))};
        return 0;
    };
    check(git_tree_walk(tree.get(), GIT_TREEWALK_PRE, cb, &out));
    return out;
}

namespace {

// The caller owns the result. Where it is a temporary in a call's arguments it lives until that
// call returns, so the raw pointer stays valid through the whole recursion.
Tree subtree(git_repository* repo, const git_tree_entry* e) {
    Tree t;
    check(git_tree_lookup(t.out(), repo, git_tree_entry_id(e)));
    return t;
}

// A submodule entry is a commit, not a tree, so it counts as a leaf and its object is never looked
// up here.
bool is_tree(const git_tree_entry* e) { return git_tree_entry_type(e) == GIT_OBJECT_TREE; }

Entry entry_of(const git_tree_entry* e) {
    return Entry{static_cast<std::uint32_t>(git_tree_entry_filemode(e)), from_oid(*git_tree_entry_id(e))};
}

// Every file below `tree` lands on one side of its change: before (removed) or after (added).
void leaves(git_repository* repo, const git_tree* tree, const std::string& prefix, bool after,
            std::map<std::string, PathChange>& by_path) {
    const std::size_t n = git_tree_entrycount(tree);
    for (std::size_t i = 0; i < n; ++i) {
        const git_tree_entry* e = git_tree_entry_byindex(tree, i);
        std::string path = prefix + git_tree_entry_name(e);
        if (is_tree(e)) {
            leaves(repo, subtree(repo, e).get(), path + "/", after, by_path);
            continue;
        }
        // The key is copied into the map before path is moved away, and a change already there
        // keeps its other half.
        PathChange& c = by_path[path];
        c.path = std::move(path);
        (after ? c.after : c.before) = entry_of(e);
    }
}

// One side of an entry that differs: a directory gives all its files, anything else itself.
void side(git_repository* repo, const git_tree_entry* e, const std::string& path, bool after,
          std::map<std::string, PathChange>& by_path) {
    // The name exists only in the new tree, so there is no before half to record.
    if (e == nullptr) return;
    if (is_tree(e)) {
        leaves(repo, subtree(repo, e).get(), path + "/", after, by_path);
        return;
    }
    PathChange& c = by_path[path];
    c.path = path;
    (after ? c.after : c.before) = entry_of(e);
}

// Walks the two trees side by side and descends only where the ids differ: an identical
// subtree is never read, so a small change costs a few trees, not the whole repository.
void diff_trees(git_repository* repo, const git_tree* old_tree, const git_tree* new_tree, const std::string& prefix,
                std::map<std::string, PathChange>& by_path) {
    const std::size_t n = git_tree_entrycount(new_tree);
    for (std::size_t i = 0; i < n; ++i) {
        const git_tree_entry* e = git_tree_entry_byindex(new_tree, i);
        const char* name = git_tree_entry_name(e);
        const git_tree_entry* o = git_tree_entry_byname(old_tree, name);
        // The mode counts as well as the id: a file made executable goes from 100644 to 100755
        // with the same blob.
        if (o != nullptr && git_tree_entry_filemode(o) == git_tree_entry_filemode(e) &&
            git_oid_equal(git_tree_entry_id(o), git_tree_entry_id(e))) {
            continue;
        }
        const std::string path = prefix + name;
        // Only two directories can be compared name by name. When file a becomes a directory
        // holding b, the two side calls below record a as removed and a/b as added.
        if (o != nullptr && is_tree(o) && is_tree(e)) {
            diff_trees(repo, subtree(repo, o).get(), subtree(repo, e).get(), path + "/", by_path);
            continue;
        }
        side(repo, o, path, false, by_path);
        side(repo, e, path, true, by_path);
    }
    const std::size_t m = git_tree_entrycount(old_tree);
    for (std::size_t i = 0; i < m; ++i) {
        const git_tree_entry* o = git_tree_entry_byindex(old_tree, i);
        // Names present in both trees were settled by the first loop, so only those the new tree
        // lacks are left.
        if (git_tree_entry_byname(new_tree, git_tree_entry_name(o)) == nullptr) {
            side(repo, o, prefix + git_tree_entry_name(o), false, by_path);
        }
    }
}

}  // namespace

std::vector<PathChange> tree_changes(git_repository* repo, const git_tree* old_tree, const git_tree* new_tree) {
    // A path whose kind changed (a file that became a link, a file that became a
    // directory's entry) comes as a removal and an addition; both halves land on one change.
    std::map<std::string, PathChange> by_path;
    // diff_trees looks names up in the old tree and so needs a real one; without it every file of
    // the new tree is an addition.
    if (old_tree != nullptr) {
        diff_trees(repo, old_tree, new_tree, "", by_path);
    } else {
        leaves(repo, new_tree, "", true, by_path);
    }
    std::vector<PathChange> out;
    out.reserve(by_path.size());
    for (auto& [path, change] : by_path)
        if (change.before != change.after) out.push_back(std::move(change));
    return out;
}

std::vector<PathChange> changed_paths(git_repository* repo, const std::optional<Oid>& old_commit,
                                      const Oid& new_commit) {
    // Both trees are held here until the comparison returns, because tree_changes gets only
    // borrowed pointers.
    const Tree new_tree = gx::commit_tree(repo, new_commit);
    const Tree old_tree = old_commit ? gx::commit_tree(repo, *old_commit) : Tree();
    return tree_changes(repo, old_tree.get(), new_tree.get());
}

// With old {a:1, b:2, c:3} and new {a:1, b:9, d:4}, successive calls give b, c, d and then none.
// The cursor stores a path, not an iterator, and each call resumes strictly after it.
std::optional<std::string> next_changed_path(const PathMap& old_map, const PathMap& new_map, ChangeCursor& cursor) {
    if (!cursor.in_new) {
        auto it = cursor.last ? old_map.upper_bound(*cursor.last) : old_map.begin();
        for (; it != old_map.end(); ++it) {
            auto other = new_map.find(it->first);
            if (other == new_map.end() || other->second != it->second) {
                cursor.last = it->first;
                return it->first;
            }
        }
        cursor.in_new = true;
        // Without this reset the second pass would start after the last old path returned and miss
        // new paths that sort before it.
        cursor.last.reset();
    }
    auto it = cursor.last ? new_map.upper_bound(*cursor.last) : new_map.begin();
    for (; it != new_map.end(); ++it) {
        // Paths in both maps were already compared in the first pass, so absence from the old map
        // is the whole test.
        if (!old_map.contains(it->first)) {
            cursor.last = it->first;
            return it->first;
        }
    }
    // Parked on the last key, the cursor makes a further call end at once with none again.
    cursor.last = new_map.empty() ? std::nullopt : std::optional<std::string>(new_map.rbegin()->first);
    return std::nullopt;
}

}  // namespace tolvo::git::work
