#include "git/work_commit.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_checkout.hpp"
#include "git/gx_work.hpp"
#include "git/repo.hpp"
#include "git/scan.hpp"
#include "git/work_paths.hpp"

namespace tolvo::git::work {

namespace fs = std::filesystem;

namespace {

// `write_blob` of `root`/`path`, with the file's status data as it stood just before its
// content was read: a change made after that shows in a later scan by its newer stat.
std::optional<WorktreeEntry> blob_of(git_repository* repo, const fs::path& root, const std::string& path,
                                     struct stat& st) {
    const fs::path full = root / path;
    if (::lstat(full.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw IoError(errno).context(fmt::format("reading {}", full.string()));
    }
    git_oid id;
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
        const auto n = ::readlink(full.c_str(), target.data(), target.size());
        if (n < 0) throw IoError(errno).context(fmt::format("reading {}", full.string()));
        target.resize(static_cast<std::size_t>(n));
        check(git_blob_create_from_buffer(&id, repo, target.data(), target.size()));
        return WorktreeEntry{GIT_FILEMODE_LINK, from_oid(id)};
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    check(git_blob_create_from_workdir(&id, repo, path.c_str()));
    const std::uint32_t mode = (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
    return WorktreeEntry{mode, from_oid(id)};
}

// The paths with an entry at stage 1, 2 or 3.
std::vector<std::string> conflicted_paths(git_index* index) {
    std::vector<std::string> out;
    if (!git_index_has_conflicts(index)) return out;
    IndexConflictIterator it;
    check(git_index_conflict_iterator_new(it.out(), index));
    const git_index_entry* sides[3] = {nullptr, nullptr, nullptr};
    int rc = 0;
    while ((rc = git_index_conflict_next(&sides[0], &sides[1], &sides[2], it.get())) == 0) {
        for (const git_index_entry* e : sides) {
            if (e != nullptr) {
                out.emplace_back(e->path);
                break;
            }
        }
    }
    if (rc != GIT_ITEROVER) check(rc);
    return out;
}

void sort_unique(std::vector<std::string>& paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

// Drops whatever `index` holds at `path`, every stage; nothing there is no failure.
void drop_entries(git_index* index, const std::string& path) {
    if (const int rc = git_index_conflict_remove(index, path.c_str()); rc < 0 && rc != GIT_ENOTFOUND) check(rc);
    if (const int rc = git_index_remove(index, path.c_str(), 0); rc < 0 && rc != GIT_ENOTFOUND) check(rc);
    git_error_clear();
}

}  // namespace

std::optional<WorktreeEntry> write_blob(git_repository* repo, const std::string& path) {
    struct stat st {};
    return blob_of(repo, gx::require_workdir(repo, "a bare repository has no worktree"), path, st);
}

struct Sweep::State {
    // Built first and gone last: every pack the sweep opens is read in small windows, and the
    // index's tree, written where it is stale, is read back whole without filling a cache.
    gx::StreamedReads streamed;
    Repository repo;
    Index index;
    std::optional<Oid> parent;
    // What the scan found against the index, with every conflicted path: what the commit rereads.
    std::vector<std::string> worktree;
    std::optional<std::vector<std::string>> changed;
};

Sweep::Sweep(const fs::path& worktree) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.repo = open(worktree);
    s.parent = gx::head_commit(s.repo.get());
    // The status scan reads the same index object: the file is read once.
    check(git_repository_index(s.index.out(), s.repo.get()));
    s.worktree = scan::worktree_changes(s.repo.get());
    for (std::string& path : conflicted_paths(s.index.get())) s.worktree.push_back(std::move(path));
    sort_unique(s.worktree);
}

Sweep::~Sweep() = default;
Sweep::Sweep(Sweep&&) noexcept = default;
Sweep& Sweep::operator=(Sweep&&) noexcept = default;

const std::vector<std::string>& Sweep::changed() {
    State& s = *state_;
    if (s.changed) return *s.changed;
    std::vector<std::string> out = s.worktree;
    git_repository* repo = s.repo.get();
    if (git_index_has_conflicts(s.index.get())) {
        // A tree cannot be written from a conflicted index: compare it with HEAD entry by entry.
        Tree head;
        if (s.parent) head = gx::commit_tree(repo, *s.parent);
        Diff diff;
        check(git_diff_tree_to_index(diff.out(), repo, head.get(), s.index.get(), nullptr));
        const std::size_t n = git_diff_num_deltas(diff.get());
        for (std::size_t i = 0; i < n; ++i) {
            const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
            out.emplace_back(d->new_file.path != nullptr ? d->new_file.path : d->old_file.path);
        }
    } else {
        // The index's tree comes from its cache of directory ids, written where it is stale:
        // equal to HEAD's, nothing is staged, and only differing subtrees are walked.
        git_oid staged;
        check(git_index_write_tree(&staged, s.index.get()));
        Tree staged_tree;
        check(git_tree_lookup(staged_tree.out(), repo, &staged));
        if (!s.parent) {
            for (PathChange& change : tree_changes(repo, nullptr, staged_tree.get()))
                out.push_back(std::move(change.path));
        } else if (Tree head = gx::commit_tree(repo, *s.parent); !git_oid_equal(git_tree_id(head.get()), &staged)) {
            for (PathChange& change : tree_changes(repo, head.get(), staged_tree.get()))
                out.push_back(std::move(change.path));
        }
    }
    sort_unique(out);
    s.changed = std::move(out);
    return *s.changed;
}

std::optional<Oid> Sweep::commit(std::string_view message) {
    State& s = *state_;
    git_repository* repo = s.repo.get();
    git_index* index = s.index.get();
    const fs::path root = gx::require_workdir(repo, "a bare repository has no worktree");

    // Every removal before any addition: a file that became a directory (or one that took a
    // directory's place) must leave the index before what replaces it comes in.
    struct Added {
        const std::string* path;
        WorktreeEntry entry;
        struct stat st;
    };
    std::vector<Added> added;
    for (const std::string& path : s.worktree) {
        struct stat st {};
        std::optional<WorktreeEntry> entry = blob_of(repo, root, path, st);
        drop_entries(index, path);
        if (entry) added.push_back(Added{&path, *entry, st});
    }
    for (const Added& a : added) {
        git_index_entry e{};
        gx::set_stat(e, a.st);
        e.mode = a.entry.mode;
        e.id = to_oid(a.entry.id);
        e.path = a.path->c_str();
        check(git_index_add(index, &e));
    }

    git_oid tree_oid;
    check(git_index_write_tree(&tree_oid, index));
    const Oid tree_id = from_oid(tree_oid);
    if (s.parent && gx::tree_id_of(repo, *s.parent) == tree_id) return std::nullopt;

    const Oid id = gx::commit_on_head(repo, tree_id, s.parent, message, "Author identity is not configured",
                                      "Committer identity is not configured");
    check(git_index_write(index));
    return id;
}

std::optional<Oid> commit_all(const fs::path& worktree, std::string_view message) {
    return Sweep(worktree).commit(message);
}

bool keep_committed(const fs::path& worktree, const std::string& path) {
    Repository repo = open(worktree);
    Index index;
    check(git_repository_index(index.out(), repo.get()));
    const git_index_entry* found = git_index_get_bypath(index.get(), path.c_str(), 0);
    if (found == nullptr) return false;
    git_index_entry kept = *found;
    kept.path = path.c_str();  // the found entry is replaced while it is added
    kept.flags |= GIT_INDEX_ENTRY_EXTENDED;
    kept.flags_extended |= GIT_INDEX_ENTRY_SKIP_WORKTREE;
    check(git_index_add(index.get(), &kept));
    check(git_index_write(index.get()));
    return true;
}

}  // namespace tolvo::git::work
