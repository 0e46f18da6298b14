#include "git/work.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ranges>

#include "base/fsutil.hpp"
#include "git/gx.hpp"
#include "git/gx_checkout.hpp"
#include "git/gx_config_write.hpp"
#include "git/gx_objects.hpp"
#include "git/gx_refs.hpp"
#include "git/repo.hpp"
#include "git/scan.hpp"
#include "text.hpp"
#include "todo.hpp"

namespace tolvo::git {

namespace fs = std::filesystem;

namespace work {

namespace {

std::string short8(const Oid& id) { return id.hex().substr(0, 8); }

Commit lookup_commit(git_repository* repo, const Oid& id) {
    const git_oid oid = to_oid(id);
    Commit c;
    check(git_commit_lookup(c.out(), repo, &oid));
    return c;
}

Tree commit_tree(git_repository* repo, const Oid& id) {
    Commit c = lookup_commit(repo, id);
    Tree t;
    check(git_commit_tree(t.out(), c.get()));
    return t;
}

// The commit HEAD names, or none for an unborn branch (or any error resolving it).
std::optional<Oid> head_commit(git_repository* repo) {
    Object obj;
    if (git_revparse_single(obj.out(), repo, "HEAD") != 0) {
        git_error_clear();
        return std::nullopt;
    }
    Object peeled;
    if (git_object_peel(peeled.out(), obj.get(), GIT_OBJECT_COMMIT) != 0) {
        git_error_clear();
        return std::nullopt;
    }
    return from_oid(*git_object_id(peeled.get()));
}

Oid tree_id_of(git_repository* repo, const Oid& commit) {
    return from_oid(*git_tree_id(commit_tree(repo, commit).get()));
}

// Makes the commit on HEAD (a compare-and-swap against `parent`) and returns its id.
Oid commit_on_head(git_repository* repo, const Oid& tree_id, const std::optional<Oid>& parent, std::string_view message,
                   const char* no_author, const char* no_committer) {
    auto author = signature(repo, Role::Author);
    if (!author) throw Error(no_author);
    auto committer = signature(repo, Role::Committer);
    if (!committer) throw Error(no_committer);
    const git_oid tid = to_oid(tree_id);
    Tree tree;
    check(git_tree_lookup(tree.out(), repo, &tid));
    Commit parent_commit;
    const git_commit* parents[1] = {nullptr};
    std::size_t nparents = 0;
    if (parent) {
        parent_commit = lookup_commit(repo, *parent);
        parents[0] = parent_commit.get();
        nparents = 1;
    }
    const std::string msg(message);
    git_oid out;
    check(git_commit_create(&out, repo, "HEAD", author->get(), committer->get(), nullptr, msg.c_str(), tree.get(),
                            nparents, parents));
    return from_oid(out);
}

void write_file_whole(const fs::path& path, std::string_view bytes) {
    with_context(fmt::format("writing {}", path.string()), [&] { fsutil::write_file(path, bytes); });
}

void set_stat(git_index_entry& e, const struct stat& st) {
    e.ctime.seconds = static_cast<int32_t>(st.st_ctim.tv_sec);
    e.ctime.nanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
    e.mtime.seconds = static_cast<int32_t>(st.st_mtim.tv_sec);
    e.mtime.nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    e.dev = static_cast<uint32_t>(st.st_dev);
    e.ino = static_cast<uint32_t>(st.st_ino);
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.file_size = static_cast<uint32_t>(st.st_size);
}

// True when `path` at HEAD is a regular or executable file (not a link, a directory or a
// submodule).
bool regular_file_at_head(git_repository* repo, const char* path) {
    const auto head = head_commit(repo);
    if (!head) return false;
    Tree tree = commit_tree(repo, *head);
    TreeEntry entry;
    if (git_tree_entry_bypath(entry.out(), tree.get(), path) != 0) {
        git_error_clear();
        return false;
    }
    const auto mode = git_tree_entry_filemode(entry.get());
    return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE;
}

fs::path require_workdir(git_repository* repo, const char* bare_message) {
    auto wd = workdir(repo);
    if (!wd) throw Error(bare_message);
    return *wd;
}

}  // namespace

Identity work_identity() { return Identity{"morv", "morv@tolvo.invalid"}; }

// ---- work checkouts --------------------------------------------------------------------

Oid create_work_checkout(const fs::path& source, const fs::path& dest, std::string_view branch, std::string_view start,
                         const Identity& identity) {
    // Before the source is opened: its pack files, which the checkout reads through the
    // alternates, are then mapped in small windows from the start.
    const gx::StreamedReads streamed;
    Repository src = open(source);
    Object start_obj;
    const std::string start_text(start);
    check(git_revparse_single(start_obj.out(), src.get(), start_text.c_str()),
          fmt::format("`{}` does not resolve in {}", start, source.string()));
    Object start_commit;
    check(git_object_peel(start_commit.out(), start_obj.get(), GIT_OBJECT_COMMIT));
    const Oid start_id = from_oid(*git_object_id(start_commit.get()));

    {
        git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
        opts.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT;
        Repository fresh;
        check(git_repository_init_ext(fresh.out(), dest.c_str(), &opts));
        const fs::path info = git_dir(fresh.get()) / "objects" / "info";
        with_context(fmt::format("creating {}", info.string()), [&] { fsutil::create_dirs(info); });
        const std::string line = (gx::canonical_common_dir(src.get()) / "objects").string() + "\n";
        write_file_whole(info / "alternates", line);
    }

    Repository repo = open_exact(dest);
    {
        Odb odb;
        check(git_repository_odb(odb.out(), repo.get()));
        const git_oid oid = to_oid(start_id);
        if (!git_odb_exists(odb.get(), &oid)) {
            throw Error(fmt::format("{} does not see {}'s objects", dest.string(), source.string()));
        }
    }
    gx::write_config_value(repo.get(), "user.name", identity.name);
    repo = open_exact(dest);
    gx::write_config_value(repo.get(), "user.email", identity.email);
    repo = open_exact(dest);

    const std::string source_text = source.string();
    if (!text::is_utf8(source_text)) throw Error("non-utf8 checkout path");
    gx::ensure_origin_remote(repo.get(), source_text);
    repo = open_exact(dest);

    Transaction tx;
    check(git_transaction_new(tx.out(), repo.get()));
    for (const auto& ref : gx::list_refs(src.get(), {"refs/heads/"})) {
        const std::string name = "refs/remotes/origin/" + gx::short_ref_name(ref.name);
        const git_oid id = to_oid(ref.id);
        check(git_transaction_lock_ref(tx.get(), name.c_str()));
        check(git_transaction_set_target(tx.get(), name.c_str(), &id, nullptr, nullptr));
    }
    const std::string branch_ref = "refs/heads/" + std::string(branch);
    const std::string created = "branch: Created from " + start_text;
    const git_oid start_oid = to_oid(start_id);
    check(git_transaction_lock_ref(tx.get(), branch_ref.c_str()));
    check(git_transaction_set_target(tx.get(), branch_ref.c_str(), &start_oid, nullptr, created.c_str()));
    check(git_transaction_lock_ref(tx.get(), "HEAD"));
    check(git_transaction_set_symbolic_target(tx.get(), "HEAD", branch_ref.c_str(), nullptr, nullptr));
    check(git_transaction_commit(tx.get()));
    tx.reset();

    checkout_tree(repo.get(), start_id);
    return start_id;
}

Oid make_work_checkout(const fs::path& source, const fs::path& dest, std::string_view branch, std::string_view start) {
    return create_work_checkout(source, dest, branch, start, work_identity());
}

void clone_sibling(const fs::path& sibling, const fs::path& dest) {
    std::string branch = "main";
    {
        Repository repo = open(sibling);
        Reference head;
        if (git_reference_lookup(head.out(), repo.get(), "HEAD") == 0 &&
            git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC) {
            std::string_view target = git_reference_symbolic_target(head.get());
            if (target.starts_with("refs/heads/")) branch = std::string(target.substr(11));
        }
        git_error_clear();
    }
    create_work_checkout(sibling, dest, branch, "HEAD", work_identity());
}

void checkout_tree(git_repository* repo, const Oid& commit) {
    const gx::StreamedReads streamed;
    Tree tree = commit_tree(repo, commit);
    if (is_bare(repo)) throw Error("a bare work checkout");
    // Treat the worktree as empty: every file of the tree is written, whatever stands there.
    Index empty;
    check(git_index_new(empty.out()));
    git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
    opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_RECREATE_MISSING | GIT_CHECKOUT_DONT_WRITE_INDEX;
    opts.baseline_index = empty.get();
    const int rc = gx::checkout(repo, tree.get(), opts);
    try {
        check(rc);
    } catch (const LibError& e) {
        // The failure reads as a bracketed list of what went wrong; it stays libgit2's error,
        // code and class kept, under the step's context.
        LibError failed("[" + e.message() + "]", e.code(), e.klass());
        failed.context(fmt::format("checking out {}", commit.hex()));
        throw failed;
    }
    // The checkout left the written files' entries, status data included, in the repository's
    // index. Writing the tree from them gives the index the tree's ids per directory, so the
    // first commit reuses every subtree it does not touch; the objects are all there already,
    // so nothing new is stored. Reading the tree back would hold a second copy of every entry.
    Index index;
    check(git_repository_index(index.out(), repo));
    git_oid written{};
    check(git_index_write_tree(&written, index.get()));
    if (git_oid_cmp(&written, git_tree_id(tree.get())) != 0) check(git_index_read_tree(index.get(), tree.get()));
    check(git_index_write(index.get()));
}

// ---- path maps -------------------------------------------------------------------------

PathMap tree_paths(git_repository* repo, const Oid& commit) {
    Tree tree = commit_tree(repo, commit);
    PathMap out;
    auto cb = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
        auto& map = *static_cast<PathMap*>(payload);
        map[std::string(root) + git_tree_entry_name(entry)] =
            Entry{static_cast<std::uint32_t>(git_tree_entry_filemode_raw(entry)), from_oid(*git_tree_entry_id(entry))};
        return 0;
    };
    check(git_tree_walk(tree.get(), GIT_TREEWALK_PRE, cb, &out));
    return out;
}

namespace {

Tree subtree(git_repository* repo, const git_tree_entry* e) {
    Tree t;
    check(git_tree_lookup(t.out(), repo, git_tree_entry_id(e)));
    return t;
}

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
        PathChange& c = by_path[path];
        c.path = std::move(path);
        (after ? c.after : c.before) = entry_of(e);
    }
}

// One side of an entry that differs: a directory gives all its files, anything else itself.
void side(git_repository* repo, const git_tree_entry* e, const std::string& path, bool after,
          std::map<std::string, PathChange>& by_path) {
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
        if (o != nullptr && git_tree_entry_filemode(o) == git_tree_entry_filemode(e) &&
            git_oid_equal(git_tree_entry_id(o), git_tree_entry_id(e))) {
            continue;
        }
        const std::string path = prefix + name;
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
        if (git_tree_entry_byname(new_tree, git_tree_entry_name(o)) == nullptr) {
            side(repo, o, prefix + git_tree_entry_name(o), false, by_path);
        }
    }
}

}  // namespace

std::vector<PathChange> changed_paths(git_repository* repo, const std::optional<Oid>& old_commit,
                                      const Oid& new_commit) {
    Tree new_tree = commit_tree(repo, new_commit);
    // A path whose kind changed (a file that became a link, a file that became a
    // directory's entry) comes as a removal and an addition; both halves land on one change.
    std::map<std::string, PathChange> by_path;
    if (old_commit) {
        Tree old_tree = commit_tree(repo, *old_commit);
        diff_trees(repo, old_tree.get(), new_tree.get(), "", by_path);
    } else {
        leaves(repo, new_tree.get(), "", true, by_path);
    }
    std::vector<PathChange> out;
    out.reserve(by_path.size());
    for (auto& [path, change] : by_path)
        if (change.before != change.after) out.push_back(std::move(change));
    return out;
}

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
        cursor.last.reset();
    }
    auto it = cursor.last ? new_map.upper_bound(*cursor.last) : new_map.begin();
    for (; it != new_map.end(); ++it) {
        if (!old_map.contains(it->first)) {
            cursor.last = it->first;
            return it->first;
        }
    }
    cursor.last = new_map.empty() ? std::nullopt : std::optional<std::string>(new_map.rbegin()->first);
    return std::nullopt;
}

// ---- commits ---------------------------------------------------------------------------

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
    return blob_of(repo, require_workdir(repo, "a bare repository has no worktree"), path, st);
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
    s.parent = head_commit(s.repo.get());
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
        if (s.parent) head = commit_tree(repo, *s.parent);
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
        std::map<std::string, PathChange> by_path;
        if (!s.parent) {
            leaves(repo, staged_tree.get(), "", true, by_path);
        } else if (Tree head = commit_tree(repo, *s.parent); !git_oid_equal(git_tree_id(head.get()), &staged)) {
            diff_trees(repo, head.get(), staged_tree.get(), "", by_path);
        }
        for (const auto& [path, change] : by_path)
            if (change.before != change.after) out.push_back(path);
    }
    sort_unique(out);
    s.changed = std::move(out);
    return *s.changed;
}

std::optional<Oid> Sweep::commit(std::string_view message) {
    State& s = *state_;
    git_repository* repo = s.repo.get();
    git_index* index = s.index.get();
    const fs::path root = require_workdir(repo, "a bare repository has no worktree");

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
        set_stat(e, a.st);
        e.mode = a.entry.mode;
        e.id = to_oid(a.entry.id);
        e.path = a.path->c_str();
        check(git_index_add(index, &e));
    }

    git_oid tree_oid;
    check(git_index_write_tree(&tree_oid, index));
    const Oid tree_id = from_oid(tree_oid);
    if (s.parent && tree_id_of(repo, *s.parent) == tree_id) return std::nullopt;

    const Oid id = commit_on_head(repo, tree_id, s.parent, message, "Author identity is not configured",
                                  "Committer identity is not configured");
    check(git_index_write(index));
    return id;
}

std::optional<Oid> commit_all(const fs::path& worktree, std::string_view message) {
    return Sweep(worktree).commit(message);
}

// ---- publish ---------------------------------------------------------------------------

namespace {

/// Names a kept branch may take: `{branch}-{suffix}`, then with "-2" … "-99" after it.
constexpr int kKeptNameTries = 99;

bool is_run_id(std::string_view s) {
    return s.size() == 16 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

/// The run whose work `old` holds beyond `tip`: the newest `Tolvo-Run` trailer among those
/// commits that is a run id; empty when none carries one.
std::string run_of(git_repository* repo, const Oid& old, const Oid& tip) {
    std::string run;
    gx::each_commit(repo, old, tip, [&](git_commit* c) {
        for (const std::string& v : gx::commit_trailers(c, "Tolvo-Run")) {
            if (is_run_id(v)) {
                run = v;
                return false;
            }
        }
        return true;
    });
    return run;
}

/// When `old`, the value of the target's `branch` about to be replaced, holds commits `tip`
/// does not contain, points a branch named after its run at it (`{branch}-{run id}`, or the
/// commit's first 12 hex digits without a run) and gives that name; a branch of that name
/// that already holds `old` is taken as it is. None when `tip` contains `old`.
std::optional<std::string> keep_replaced(git_repository* repo, const std::string& branch, const Oid& old,
                                         const Oid& tip) {
    if (gx::is_ancestor(repo, old, tip)) return std::nullopt;
    const std::string run = run_of(repo, old, tip);
    const std::string base = branch + "-" + (run.empty() ? old.hex().substr(0, 12) : run);
    for (int n = 1; n <= kKeptNameTries; ++n) {
        const std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
        const std::string ref = "refs/heads/" + name;
        if (const std::optional<Oid> there = gx::rev_parse(repo, ref)) {
            if (gx::is_ancestor(repo, old, *there)) return name;
            continue;  // another tip under that name: never moved
        }
        gx::set_ref(repo, ref, old, std::nullopt, "tolvo: keep the replaced " + branch);
        return name;
    }
    throw Error(fmt::format("no free name to keep the replaced {} at {} under", branch, short8(old)));
}

}  // namespace

namespace {

/// The target's refs/heads/<name> and the source's tip of refs/heads/<branch>, once the
/// target is known not to have `name` checked out.
struct PublishEnds {
    Repository src;
    Repository dst;
    std::string ref;
    Oid tip;
};

PublishEnds publish_ends(const fs::path& source, const fs::path& target, std::string_view branch,
                         std::string_view name) {
    PublishEnds ends{open(source), open(target), "refs/heads/" + std::string(name), Oid{}};
    if (auto wt = gx::worktree_with_branch(ends.dst.get(), std::string(name))) {
        throw Error(fmt::format("`{}` is checked out at {} — switch away from it and the next run will publish", name,
                                wt->string()));
    }
    git_oid tip_oid;
    check(git_reference_name_to_id(&tip_oid, ends.src.get(), ("refs/heads/" + std::string(branch)).c_str()));
    ends.tip = from_oid(tip_oid);
    return ends;
}

}  // namespace

PublishOutcome publish(const fs::path& source, const fs::path& target, std::string_view branch,
                       const std::optional<Oid>& expected, std::string_view protected_name, bool keep) {
    if (!protected_name.empty() && branch == protected_name) {
        throw Error(fmt::format("refusing to publish onto the default branch `{}`", branch));
    }
    PublishEnds ends = publish_ends(source, target, branch, branch);
    const std::string name(branch);
    const std::string& ref = ends.ref;
    const Oid& tip = ends.tip;
    git_repository* src = ends.src.get();
    git_repository* dst = ends.dst.get();
    if (gx::rev_parse(dst, ref) == tip) return PublishOutcome{PublishOutcome::Kind::UpToDate, 0, std::nullopt};

    const std::uint64_t copied = gx::copy_objects(src, dst, tip);
    std::optional<std::string> kept;
    // Only a value the move will replace is worth keeping: one that moved meanwhile makes the
    // move fail (Stale) below, and stays where it is.
    if (keep && expected && gx::rev_parse(dst, ref) == expected) {
        kept = keep_replaced(dst, name, *expected, tip);
    }
    gx::set_ref(dst, ref, tip, expected, "tolvo: publish the run's " + name);
    try {
        const std::string tracking = "refs/remotes/origin/" + name;
        gx::set_ref(src, tracking, tip, gx::rev_parse(src, tracking), "update by publish");
    } catch (const Error&) {
        // The work checkout's mirror is a convenience; the publish itself has happened.
    }
    return PublishOutcome{PublishOutcome::Kind::Published, copied, std::move(kept)};
}

PublishOutcome publish_as(const fs::path& source, const fs::path& target, std::string_view branch,
                          std::string_view name, const std::optional<Oid>& expected) {
    PublishEnds ends = publish_ends(source, target, branch, name);
    if (gx::rev_parse(ends.dst.get(), ends.ref) == ends.tip) {
        return PublishOutcome{PublishOutcome::Kind::UpToDate, 0, std::nullopt};
    }
    const std::uint64_t copied = gx::copy_objects(ends.src.get(), ends.dst.get(), ends.tip);
    gx::set_ref(ends.dst.get(), ends.ref, ends.tip, expected, "tolvo: publish the run's " + std::string(branch));
    return PublishOutcome{PublishOutcome::Kind::Published, copied, std::nullopt};
}

// ---- advancing a checked-out branch ----------------------------------------------------

namespace {

// True when HEAD is the symbolic ref refs/heads/<branch> and resolves to `commit` (none:
// the branch has no commit yet).
bool head_is(git_repository* repo, std::string_view branch, const std::optional<Oid>& commit) {
    Reference head;
    if (git_reference_lookup(head.out(), repo, "HEAD") != 0 ||
        git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) {
        git_error_clear();
        return false;
    }
    if (std::string_view(git_reference_symbolic_target(head.get())) != "refs/heads/" + std::string(branch))
        return false;
    return head_commit(repo) == commit;
}

// True when `rel` is a file (any non-directory entry) of `tree`; false for none.
bool tracks_file(git_tree* tree, const std::string& rel) {
    if (tree == nullptr) return false;
    TreeEntry e;
    if (git_tree_entry_bypath(e.out(), tree, rel.c_str()) != 0) {
        git_error_clear();
        return false;
    }
    return git_tree_entry_type(e.get()) != GIT_OBJECT_TREE;
}

// True when the worktree directory `rel` holds anything the old tree does not track (an
// untracked or ignored file, a symbolic link, a nested repository), or cannot be read.
bool holds_untracked(const fs::path& root, const std::string& rel, git_tree* old_tree) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root / rel, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (ec) return true;
        if (type == fs::file_type::directory) continue;
        const std::string path = rel + "/" + it->path().lexically_relative(root / rel).generic_string();
        if (!tracks_file(old_tree, path)) return true;
    }
    return static_cast<bool>(ec);
}

// What an added path would clobber: something the old tree does not track at the path or
// at one of its parent directories. A file, or a symbolic link of any kind: writing through
// a link would put the file outside the checkout, removing it would lose the person's link.
// A directory at the path itself when it holds anything untracked (it would be removed
// with its content); a directory of tracked files the update removes is not in the way.
std::optional<fs::path> in_the_way(const fs::path& root, const std::string& path, git_tree* old_tree) {
    std::string rel = path;
    for (bool first = true;; first = false) {
        const fs::path full = root / rel;
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0 && !tracks_file(old_tree, rel)) {
            if (!S_ISDIR(st.st_mode)) return full;
            if (first && holds_untracked(root, rel, old_tree)) return full;
        }
        const auto slash = rel.rfind('/');
        if (slash == std::string::npos) return std::nullopt;
        rel.resize(slash);
    }
}

}  // namespace

std::optional<AdvanceRefusal> advance_checkout(const fs::path& checkout, std::string_view branch,
                                               const std::optional<Oid>& old_commit, const Oid& new_commit,
                                               std::string_view message) {
    Repository repo = open(checkout);
    const std::string where = checkout.string();
    if (!head_is(repo.get(), branch, old_commit)) {
        return AdvanceRefusal{fmt::format("{} is no longer on {} at {}", where, branch,
                                          old_commit ? short8(*old_commit) : "(empty)"),
                              "look at it, then retry"};
    }
    {
        std::error_code ec;
        fs::path dir = fs::canonical(git_dir(repo.get()), ec);
        if (ec) dir = git_dir(repo.get());
        if (auto label = operation_marker(dir)) {
            return AdvanceRefusal{fmt::format("{} has {} in progress", where, *label), "finish or abort it first"};
        }
    }

    const std::vector<PathChange> changes = changed_paths(repo.get(), old_commit, new_commit);
    std::vector<std::string> changed;
    changed.reserve(changes.size());
    for (const PathChange& c : changes) changed.push_back(c.path);

    if (!changed.empty()) {
        const fs::path root = require_workdir(repo.get(), "a bare repository has no checkout to advance");
        std::vector<std::string> dirty;
        try {
            dirty = scan::changes_at(repo.get(), changed);
        } catch (const Error& e) {
            // The scan is the only guard of the person's uncommitted work: no answer is no.
            return AdvanceRefusal{fmt::format("{} could not be checked for uncommitted changes: {}", where,
                                              e.message()),
                                  "look at it, then retry"};
        }
        if (!dirty.empty()) {
            const std::string list = text::join(dirty | std::views::transform(text::lossy), ", ");
            return AdvanceRefusal{fmt::format("{} has uncommitted changes the update would overwrite: {}", where, list),
                                  "commit or stash them, then retry"};
        }
        Tree old_tree;
        if (old_commit) old_tree = commit_tree(repo.get(), *old_commit);
        for (const PathChange& c : changes) {
            if (c.before) continue;
            if (auto blocker = in_the_way(root, c.path, old_tree.get())) {
                return AdvanceRefusal{fmt::format("{} would be overwritten by the update", blocker->string()),
                                      "move it aside, then retry"};
            }
        }

        // A git process that holds the index lock is in the middle of something: writing
        // files under it would leave a checkout whose index no longer describes them.
        const fs::path lock = git_dir(repo.get()) / "index.lock";
        if (std::error_code ec; fs::symlink_status(lock, ec).type() != fs::file_type::not_found) {
            return AdvanceRefusal{fmt::format("{} has its index locked by another git process", where),
                                  fmt::format("let it finish (remove {} if none is running), then retry",
                                              lock.string())};
        }

        // libgit2's checkout writes symbolic links and executable bits as the repository's
        // core.symlinks and core.fileMode allow, and updates only these index entries.
        std::vector<char*> specs;
        for (auto& c : changed) specs.push_back(c.data());
        Commit target = lookup_commit(repo.get(), new_commit);
        git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
        opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
        opts.paths.strings = specs.data();
        opts.paths.count = specs.size();
        check(git_checkout_tree(repo.get(), reinterpret_cast<git_object*>(target.get()), &opts));
    }

    gx::set_ref(repo.get(), "refs/heads/" + std::string(branch), new_commit, old_commit, std::string(message));
    return std::nullopt;
}

// ---- the TODO.md closing commit --------------------------------------------------------

std::optional<std::string> close_todo_item(const fs::path& worktree, std::string_view base, std::string_view key,
                                           std::string_view shipped_line, std::string_view message) {
    std::string new_text;
    std::string note;
    {
        Repository repo = open(worktree);
        const auto head_text = gx::blob_text_at(repo.get(), "HEAD", "TODO.md");
        if (!head_text) return std::nullopt;
        // A TODO.md that is a symbolic link is no work list: its text is the link's target,
        // and rewriting it would write wherever the link points.
        if (!regular_file_at_head(repo.get(), "TODO.md")) return std::nullopt;
        const auto base_text = gx::blob_text_at(repo.get(), base, "TODO.md");
        if (todo::has_item(*head_text, key)) {
            note = "removed the item";
        } else if (base_text && todo::has_item(*base_text, key)) {
            note = "the model had removed the item; added its Shipped line";
        } else {
            return std::nullopt;
        }
        new_text = todo::ship(*head_text, key, shipped_line).text;
    }

    Repository repo = open(worktree);
    const fs::path root = require_workdir(repo.get(), "a bare work checkout");
    const fs::path file = root / "TODO.md";
    // Replace a link in the worktree instead of writing through it.
    if (struct stat st{}; ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(file.c_str()) != 0) {
        throw IoError(errno).context(fmt::format("writing {}", file.string()));
    }
    write_file_whole(file, new_text);

    Object head_obj;
    check(git_revparse_single(head_obj.out(), repo.get(), "HEAD"));
    Object head_peeled;
    check(git_object_peel(head_peeled.out(), head_obj.get(), GIT_OBJECT_COMMIT));
    const Oid head = from_oid(*git_object_id(head_peeled.get()));

    const auto blob = write_blob(repo.get(), "TODO.md");
    if (!blob) throw Error("TODO.md vanished while being committed");

    Tree head_tree = commit_tree(repo.get(), head);
    git_tree_update update{};
    update.action = GIT_TREE_UPDATE_UPSERT;
    update.id = to_oid(blob->id);
    update.filemode = static_cast<git_filemode_t>(blob->mode);
    update.path = "TODO.md";
    git_oid tree_id;
    check(git_tree_create_updated(&tree_id, repo.get(), head_tree.get(), 1, &update));

    commit_on_head(repo.get(), from_oid(tree_id), head, message, "Author identity is not configured",
                   "Committer identity is not configured");

    Index index;
    check(git_repository_index(index.out(), repo.get()));
    for (int stage = 0; stage <= 3; ++stage) {
        if (git_index_remove(index.get(), "TODO.md", stage) != 0) git_error_clear();
    }
    git_index_entry entry{};
    if (struct stat st{}; ::lstat(file.c_str(), &st) == 0) set_stat(entry, st);
    entry.mode = blob->mode;
    entry.id = to_oid(blob->id);
    entry.path = "TODO.md";
    check(git_index_add(index.get(), &entry));
    check(git_index_write(index.get()));
    return note;
}

std::optional<AdvanceRefusal> advance_checkout(const std::filesystem::path& checkout, std::string_view branch,
                                               std::string_view old_tip, std::string_view new_tip,
                                               std::string_view message) {
    const Oid old_id = parse_sha(old_tip);
    const Oid new_id = parse_sha(new_tip);
    return work::advance_checkout(checkout, branch, old_id, new_id, message);
}

}  // namespace work
}  // namespace tolvo::git
