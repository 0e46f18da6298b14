// Objects, worktrees and paths: copying a history between object databases, listing what a
// history adds, reading a file at a revision, the changed paths of a worktree, which worktree
// has a branch, and creating repositories.
#include "git/gx_objects.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <system_error>
#include <unordered_set>

#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_copy.hpp"
#include "git/gx_refs.hpp"
#include "git/gx_stream.hpp"
#include "git/gx_config.hpp"
#include "git/repo.hpp"
#include "text.hpp"

namespace tolvo::git::gx {

namespace {

namespace fs = std::filesystem;

struct OidHash {
    std::size_t operator()(const Oid& id) const noexcept {
        std::size_t h = 0;
        for (int i = 0; i < 8; ++i) h = (h << 8) | id.bytes[static_cast<std::size_t>(i)];
        return h;
    }
};
using OidSet = std::unordered_set<Oid, OidHash>;

bool is_gitlink(git_filemode_t mode) { return (static_cast<unsigned>(mode) & 0xF000u) == 0xE000u; }
bool is_subtree(git_filemode_t mode) { return (static_cast<unsigned>(mode) & 0x7000u) == 0x4000u; }

Tree lookup_tree(git_repository* repo, const git_oid* id) {
    Tree tree;
    check(git_tree_lookup(tree.out(), repo, id));
    return tree;
}

// The tree `id`, or none when this repository cannot read it (a partial clone's): what only
// helps to send less is then done without it.
std::optional<Tree> tree_if_readable(git_repository* repo, const git_oid* id) {
    Tree tree;
    if (git_tree_lookup(tree.out(), repo, id) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return tree;
}

// Counts `tree` and everything below it as held: each subtree not yet seen is read once.
void mark_held(git_repository* repo, const git_tree* tree, OidSet& seen) {
    const std::size_t n = git_tree_entrycount(tree);
    for (std::size_t i = 0; i < n; ++i) {
        const git_tree_entry* e = git_tree_entry_byindex(tree, i);
        const git_filemode_t mode = git_tree_entry_filemode_raw(e);
        if (is_gitlink(mode)) continue;
        if (!seen.insert(from_oid(*git_tree_entry_id(e))).second || !is_subtree(mode)) continue;
        if (std::optional<Tree> sub = tree_if_readable(repo, git_tree_entry_id(e))) mark_held(repo, sub->get(), seen);
    }
}

// The blobs the other side's trees hold at paths a new tree left, each reported once, until
// the caller wants no more.
class GoneBlobs {
public:
    GoneBlobs(git_repository* repo, const GoneFn& report) : repo_(repo), report_(report) {}

    bool wanted() const { return report_ && !done_; }

    // Reports the entries of `base` (the other side's tree at `path`) that `tree` lacks, and
    // what lies below those that are trees.
    void left(const git_tree* tree, const git_tree* base, std::string& path) {
        const std::size_t n = git_tree_entrycount(base);
        for (std::size_t i = 0; i < n && !done_; ++i) {
            const git_tree_entry* b = git_tree_entry_byindex(base, i);
            if (git_tree_entry_byname(tree, git_tree_entry_name(b)) == nullptr) report(b, path);
        }
    }

private:
    void report(const git_tree_entry* e, std::string& path) {
        const git_filemode_t mode = git_tree_entry_filemode_raw(e);
        if (is_gitlink(mode)) return;
        const Oid id = from_oid(*git_tree_entry_id(e));
        if (!reported_.insert(id).second) return;
        const std::size_t kept = path.size();
        if (!path.empty()) path += '/';
        path += git_tree_entry_name(e);
        if (is_subtree(mode)) {
            if (std::optional<Tree> sub = tree_if_readable(repo_, git_tree_entry_id(e))) {
                const std::size_t n = git_tree_entrycount(sub->get());
                for (std::size_t i = 0; i < n && !done_; ++i) report(git_tree_entry_byindex(sub->get(), i), path);
            }
        } else if (!report_(id, path)) {
            done_ = true;
        }
        path.resize(kept);
    }

    git_repository* repo_;
    const GoneFn& report_;
    OidSet reported_;
    bool done_ = false;
};

// Lists the objects of the new tree `tree` (at `path`) that neither `seen` holds nor `bases`
// (the trees the other side has at the same path) hold at the same name. Only where an entry
// differs from every base is it read further, so an unchanged subtree costs one comparison,
// not a walk: the other side holds everything below an id it holds. What the bases hold
// that `tree` does not goes to `gone`.
void visit_new_tree(git_repository* repo, const git_tree* tree, const std::vector<const git_tree*>& bases,
                    std::string& path, OidSet& seen, const ReachedFn& visit, GoneBlobs& gone) {
    if (gone.wanted()) {
        for (const git_tree* base : bases) gone.left(tree, base, path);
    }
    std::size_t n = git_tree_entrycount(tree);
    std::vector<Oid> held_there;
    for (std::size_t i = 0; i < n; ++i) {
        const git_tree_entry* e = git_tree_entry_byindex(tree, i);
        git_filemode_t mode = git_tree_entry_filemode_raw(e);
        if (is_gitlink(mode)) continue;
        const git_oid* id = git_tree_entry_id(e);
        const Oid child = from_oid(*id);
        if (seen.contains(child)) continue;
        std::vector<const git_tree_entry*> same_name;
        bool held = false;
        for (const git_tree* base : bases) {
            const git_tree_entry* b = git_tree_entry_byname(base, git_tree_entry_name(e));
            if (b == nullptr) continue;
            if (git_oid_equal(git_tree_entry_id(b), id)) held = true;
            same_name.push_back(b);
        }
        seen.insert(child);
        if (held) continue;
        const std::size_t kept = path.size();
        if (!path.empty()) path += '/';
        path += git_tree_entry_name(e);
        // The other side's versions of this path, of the same kind: what a delta may build on.
        held_there.clear();
        for (const git_tree_entry* b : same_name) {
            if (is_subtree(git_tree_entry_filemode_raw(b)) != is_subtree(mode) ||
                is_gitlink(git_tree_entry_filemode_raw(b))) {
                continue;
            }
            const Oid other = from_oid(*git_tree_entry_id(b));
            if (std::find(held_there.begin(), held_there.end(), other) == held_there.end()) held_there.push_back(other);
        }
        visit(child, path, held_there);
        if (is_subtree(mode)) {
            std::vector<Tree> owned;
            std::vector<const git_tree*> sub_bases;
            for (const git_tree_entry* b : same_name) {
                if (!is_subtree(git_tree_entry_filemode_raw(b))) continue;
                owned.push_back(lookup_tree(repo, git_tree_entry_id(b)));
                sub_bases.push_back(owned.back().get());
            }
            Tree sub = lookup_tree(repo, id);
            visit_new_tree(repo, sub.get(), sub_bases, path, seen, visit, gone);
        }
        path.resize(kept);
    }
}

// The trees of the edge commits: the parents of `commits` that are not among them (the walk
// hid them, so the other side has them). A parent this repository lacks (a shallow
// history's), or whose tree it cannot read, is left out.
std::vector<Tree> edge_trees(git_repository* repo, const std::vector<Oid>& commits) {
    const OidSet listed(commits.begin(), commits.end());
    OidSet edges;
    std::vector<Tree> out;
    for (const Oid& id : commits) {
        Commit commit;
        const git_oid gid = to_oid(id);
        check(git_commit_lookup(commit.out(), repo, &gid));
        const unsigned parents = git_commit_parentcount(commit.get());
        for (unsigned i = 0; i < parents; ++i) {
            const git_oid* pid = git_commit_parent_id(commit.get(), i);
            const Oid parent = from_oid(*pid);
            if (listed.contains(parent) || !edges.insert(parent).second) continue;
            Commit edge;
            if (git_commit_lookup(edge.out(), repo, pid) < 0) {
                git_error_clear();
                continue;
            }
            if (std::optional<Tree> tree = tree_if_readable(repo, git_commit_tree_id(edge.get()))) {
                out.push_back(std::move(*tree));
            }
        }
    }
    return out;
}

bool head_names(git_repository* repo, const std::string& full) {
    Reference head;
    if (git_reference_lookup(head.out(), repo, "HEAD") < 0) {
        git_error_clear();
        return false;
    }
    if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return false;
    const char* target = git_reference_symbolic_target(head.get());
    return target != nullptr && full == target;
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

}  // namespace

void each_reachable_object(git_repository* repo, const std::vector<Oid>& tips, const std::vector<Oid>& haves,
                           const ReachedFn& visit, const ReachOptions& options) {
    Odb odb;
    check(git_repository_odb(odb.out(), repo));
    Revwalk walk;
    check(git_revwalk_new(walk.out(), repo));
    for (const Oid& tip : tips) {
        git_oid gid = to_oid(tip);
        check(git_revwalk_push(walk.get(), &gid));
    }
    // The trees of the commits the other side has: what a new tree is compared with.
    std::vector<Tree> have_trees;
    for (const Oid& have : haves) {
        if (!stores(odb.get(), have)) continue;
        // Only what peels to a commit can bound a history walk.
        Object obj;
        git_oid gid = to_oid(have);
        if (git_object_lookup(obj.out(), repo, &gid, GIT_OBJECT_ANY) < 0) {
            git_error_clear();
            continue;
        }
        Object peeled;
        if (git_object_peel(peeled.out(), obj.get(), GIT_OBJECT_COMMIT) < 0) {
            git_error_clear();
            continue;
        }
        check(git_revwalk_hide(walk.get(), git_object_id(peeled.get())));
        have_trees.push_back(lookup_tree(repo, git_commit_tree_id(reinterpret_cast<git_commit*>(peeled.get()))));
    }
    // Every commit first: the edge is known only once the walk has ended.
    std::vector<Oid> commits;
    git_oid next;
    for (;;) {
        int rc = git_revwalk_next(&next, walk.get());
        if (rc == GIT_ITEROVER) break;
        check(rc);
        commits.push_back(from_oid(next));
    }
    std::vector<Tree> edges;
    if (options.edge_trees_held) edges = edge_trees(repo, commits);

    std::vector<const git_tree*> bases;
    std::vector<Oid> base_ids;
    OidSet seen;
    for (const std::vector<Tree>* trees : {&have_trees, &edges}) {
        for (const Tree& t : *trees) {
            if (seen.insert(from_oid(*git_tree_id(t.get()))).second) {
                bases.push_back(t.get());
                base_ids.push_back(from_oid(*git_tree_id(t.get())));
            }
        }
    }
    OidSet marked;
    for (const Tree& t : edges) {
        if (marked.insert(from_oid(*git_tree_id(t.get()))).second) mark_held(repo, t.get(), seen);
    }

    GoneBlobs gone(repo, options.gone);
    std::string path;
    for (const Oid& id : commits) {
        visit(id, "", {});
        Commit commit;
        const git_oid gid = to_oid(id);
        check(git_commit_lookup(commit.out(), repo, &gid));
        const Oid root = from_oid(*git_commit_tree_id(commit.get()));
        if (!seen.insert(root).second) continue;
        visit(root, "", base_ids);
        Tree tree = lookup_tree(repo, git_commit_tree_id(commit.get()));
        path.clear();
        visit_new_tree(repo, tree.get(), bases, path, seen, visit, gone);
    }
}

std::vector<Oid> reachable_objects(git_repository* repo, const std::vector<Oid>& tips, const std::vector<Oid>& haves) {
    std::vector<Oid> out;
    each_reachable_object(repo, tips, haves,
                          [&](const Oid& id, std::string_view, const std::vector<Oid>&) { out.push_back(id); });
    return out;
}

std::uint64_t copy_objects(git_repository* source, git_repository* dest, const Oid& tip) {
    return copy_objects(source, dest, tip, kStreamFrom);
}

std::uint64_t copy_objects(git_repository* source, git_repository* dest, const Oid& tip, std::uint64_t stream_from) {
    std::vector<Oid> haves;
    each_direct_ref(dest, [&](const char*, const Oid& id) { haves.push_back(id); });
    const std::vector<Oid> wanted = reachable_objects(source, {tip}, haves);

    ObjectCopier copier(source, dest, stream_from);
    std::uint64_t written = 0;
    for (const Oid& id : wanted) {
        // Asked of the destination's directories themselves: the git library answers yes for
        // the empty tree without storing it, and a commit naming it would be left broken.
        if (copier.dest_stores(id)) continue;
        written += copier.copy(id);
    }
    return written;
}

std::optional<std::string> read_blob_at(git_repository* repo, const std::string& rev, const std::string& path) {
    std::optional<Oid> id = rev_parse(repo, fmt::format("{}:{}", rev, path));
    if (!id) return std::nullopt;
    Blob blob;
    git_oid gid = to_oid(*id);
    if (git_blob_lookup(blob.out(), repo, &gid) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    const char* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    auto size = static_cast<std::size_t>(git_blob_rawsize(blob.get()));
    return text::lossy(std::string_view(data, size));
}

std::optional<Oid> index_entry(git_repository* repo, std::string_view path) {
    Index index;
    if (git_repository_index(index.out(), repo) != 0) {
        git_error_clear();
        return std::nullopt;
    }
    const std::string p(path);
    if (const git_index_entry* e = git_index_get_bypath(index.get(), p.c_str(), 0)) return from_oid(e->id);
    git_error_clear();
    return std::nullopt;
}

std::optional<std::string> blob_text_at(git_repository* repo, std::string_view rev, std::string_view path) {
    if (!rev.empty()) return read_blob_at(repo, std::string(rev), std::string(path));
    const auto id = index_entry(repo, path);
    if (!id) return std::nullopt;
    Blob blob;
    const git_oid oid = to_oid(*id);
    if (git_blob_lookup(blob.out(), repo, &oid) != 0) {
        git_error_clear();
        return std::nullopt;
    }
    const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    return text::lossy(std::string_view(bytes, static_cast<std::size_t>(git_blob_rawsize(blob.get()))));
}

std::vector<std::string> changed_paths(git_repository* repo, const std::vector<std::string>& pathspecs) {
    git_status_options opts;
    check(git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION));
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    opts.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
    if (show_untracked_files(repo)) {
        opts.flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    }
    std::vector<char*> specs;
    specs.reserve(pathspecs.size());
    for (const std::string& s : pathspecs) specs.push_back(const_cast<char*>(s.c_str()));
    opts.pathspec.strings = specs.data();
    opts.pathspec.count = specs.size();

    StatusList list;
    check(git_status_list_new(list.out(), repo, &opts));
    std::vector<std::string> out;
    std::unordered_set<std::string> kept;
    std::size_t n = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < n; ++i) {
        const git_status_entry* e = git_status_byindex(list.get(), i);
        if (e == nullptr) break;
        const char* path = nullptr;
        if (e->index_to_workdir != nullptr) {
            path = e->index_to_workdir->new_file.path;
            if (path == nullptr) path = e->index_to_workdir->old_file.path;
        } else if (e->head_to_index != nullptr) {
            path = e->head_to_index->new_file.path;
            if (path == nullptr) path = e->head_to_index->old_file.path;
        }
        if (path == nullptr) continue;
        std::string p = text::lossy(path);
        if (kept.insert(p).second) out.push_back(std::move(p));
    }
    return out;
}

std::optional<fs::path> worktree_with_branch(git_repository* repo, const std::string& branch) {
    const std::string full = "refs/heads/" + branch;
    Repository main;
    if (git_repository_open(main.out(), git_repository_commondir(repo)) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    if (const char* wd = git_repository_workdir(main.get())) {
        if (head_names(main.get(), full)) return canonical_or_none(wd);
    }
    StrArray names;
    if (git_worktree_list(names.out(), main.get()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    for (std::size_t i = 0; i < names.get().count; ++i) {
        Worktree wt;
        if (git_worktree_lookup(wt.out(), main.get(), names.get().strings[i]) < 0) {
            git_error_clear();
            return std::nullopt;
        }
        const char* base = git_worktree_path(wt.get());
        if (base == nullptr) return std::nullopt;
        Repository wrepo;
        if (git_repository_open_from_worktree(wrepo.out(), wt.get()) < 0) {
            git_error_clear();
            continue;
        }
        if (head_names(wrepo.get(), full)) return canonical_or_none(base);
    }
    return std::nullopt;
}

void init_repo(const fs::path& dir, const std::string& branch) {
    init();
    // Checked before anything is created, so a bad name leaves no half-made repository.
    require_valid_ref_name("refs/heads/" + branch);
    const fs::path git_dir = dir / ".git";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(git_dir, ec)))
        throw Error(fmt::format("attempt to reinitialize '{}'", git_dir.string()));
    // Built aside and moved into place with one rename: a kill part-way through leaves no
    // half-made .git in the checkout (with libgit2's config.lock in it, which would stop every
    // later `git config` there). What an earlier killed attempt left aside is ours to drop.
    const fs::path staging = dir / ".tolvo-init";
    fs::remove_all(staging, ec);
    try {
        git_repository_init_options opts;
        check(git_repository_init_options_init(&opts, GIT_REPOSITORY_INIT_OPTIONS_VERSION));
        opts.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_NO_REINIT;
        {
            Repository repo;
            check(git_repository_init_ext(repo.out(), staging.c_str(), &opts));
            set_symbolic_ref(repo.get(), "HEAD", "refs/heads/" + branch);
        }
        if (::rename((staging / ".git").c_str(), git_dir.c_str()) != 0)
            throw IoError(errno).context(fmt::format("moving the new repository into {}", git_dir.string()));
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
    fs::remove_all(staging, ec);
}

fs::path canonical_common_dir(git_repository* repo) { return canonical_path(common_dir_of(repo)); }

fs::path canonical_path(const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(fs::absolute(path, ec), ec);
    if (ec) throw Error(fmt::format("failed to resolve path '{}': {}", path.string(), ec.message()));
    return c;
}

namespace {

bool has_white_space(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        if (text::is_white_space(text::next_code_point(s, pos))) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> message_trailers(std::string_view message, std::string_view key) {
    std::vector<std::string> out;
    const auto at = message.rfind("\n\n");
    if (at == std::string_view::npos) return out;
    for (const std::string_view line : text::lines(message.substr(at + 2))) {
        if (text::is_blank(line)) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return {};
        const std::string_view k = line.substr(0, colon);
        if (has_white_space(k)) return {};
        if (text::ascii_iequals(k, key)) out.emplace_back(text::trim(line.substr(colon + 1)));
    }
    return out;
}

std::vector<std::string> commit_trailers(git_commit* commit, std::string_view key) {
    const char* raw = git_commit_message_raw(commit);
    return message_trailers(text::lossy(raw != nullptr ? raw : ""), key);
}

}  // namespace tolvo::git::gx
