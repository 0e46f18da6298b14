/*
 * Reads branch tips, ancestry, file lists and commit trailers out of a repository through libgit2,
 * and also deletes branches. Each call that needs a repository opens it anew from a path, so no
 * handle or state lives on between calls. Some queries open through try_open and turn a failed
 * opening into an empty answer; others call open directly and let its error reach the caller.
 * Revisions are then resolved to ids or commits, and the gx helpers do the walking and parsing.
 */
#include "git/query.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "clock.hpp"
#include "git/gx.hpp"
#include "git/gx_objects.hpp"
#include "git/gx_refs.hpp"
#include "git/repo.hpp"
#include "git/setup.hpp"
#include "text.hpp"

namespace tolvo::git {

namespace fs = std::filesystem;

namespace {

// Opens the repository for a query that answers "nothing" when it cannot.
std::optional<Repository> try_open(const fs::path& repo) {
    try {
        return open(repo);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Peeling lets an annotated tag stand for the commit it points at. A revision that names a tree or
// a blob fails to peel and gives none, just like one that does not resolve.
std::optional<Commit> commit_at(git_repository* repo, std::string_view rev) {
    Object obj;
    Object peeled;
    const std::string r(rev);
    if (git_revparse_single(obj.out(), repo, r.c_str()) != 0 ||
        git_object_peel(peeled.out(), obj.get(), GIT_OBJECT_COMMIT) != 0) {
        // The failure is an ordinary answer here, so libgit2's stored error is dropped; otherwise
        // a later error report could pick up this stale message.
        git_error_clear();
        return std::nullopt;
    }
    // release() hands the peeled object over to the Commit, so it is freed once, by the new owner.
    // The cast is sound because the peel asked for GIT_OBJECT_COMMIT.
    return Commit(reinterpret_cast<git_commit*>(peeled.release()));
}

// The index stores file paths and no directories, so a directory exists in it when some entry lies
// below it. The added slash keeps "src" from matching "src2/a.c". Entries at a stage other than 0
// belong to an unresolved merge and do not count.
bool index_has_dir(git_repository* repo, std::string_view path) {
    Index index;
    if (git_repository_index(index.out(), repo) != 0) {
        git_error_clear();
        return false;
    }
    const std::string prefix = std::string(path) + "/";
    const std::size_t n = git_index_entrycount(index.get());
    for (std::size_t i = 0; i < n; ++i) {
        const git_index_entry* e = git_index_get_byindex(index.get(), i);
        if (e != nullptr && GIT_INDEX_ENTRY_STAGE(e) == 0 && std::string_view(e->path).starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

// The full ref name keeps a tag or remote branch of the same short name from answering instead.
std::string branch_tip(const fs::path& repo, std::string_view branch) {
    return rev_parse(repo, "refs/heads/" + std::string(branch));
}

bool is_ancestor(const fs::path& repo, std::string_view a, std::string_view b) {
    auto r = try_open(repo);
    if (!r) return false;
    const auto ia = gx::rev_parse(r->get(), std::string(a));
    const auto ib = gx::rev_parse(r->get(), std::string(b));
    return ia && ib && gx::is_ancestor(r->get(), *ia, *ib);
}

std::optional<std::string> operation_in_progress(const fs::path& repo) {
    auto r = try_open(repo);
    if (!r) return std::nullopt;
    std::error_code ec;
    // The error_code overload keeps a path that cannot be resolved from throwing; it becomes "no
    // operation" below.
    const fs::path dir = fs::canonical(git_dir(r->get()), ec);
    if (ec) return std::nullopt;
    return operation_marker(dir);
}

std::vector<std::string> local_branches(const fs::path& repo) {
    std::vector<std::string> out;
    auto r = try_open(repo);
    if (!r) return out;
    for (const auto& ref : gx::list_refs(r->get(), {"refs/heads/"})) out.push_back(gx::short_ref_name(ref.name));
    return out;
}

std::vector<std::string> branches_merged_into(const fs::path& repo, std::string_view base,
                                              const std::vector<std::string>& prefixes, bool merged) {
    std::vector<std::string> out;
    auto r = try_open(repo);
    if (!r) return out;
    const auto base_id = gx::rev_parse(r->get(), std::string(base));
    if (!base_id) return out;
    for (const auto& ref : gx::list_refs(r->get(), prefixes)) {
        // Comparing the ancestry answer with `merged` lets one loop serve both questions: with
        // merged = false, a ref whose tip is not an ancestor of the base gives false == false and
        // is kept.
        if (gx::is_ancestor(r->get(), ref.id, *base_id) == merged) out.push_back(gx::short_ref_name(ref.name));
    }
    return out;
}

// Joins two listings: the refs under the run prefixes, and those among all local branches whose
// short name starts with "tolvo-". Both pass merged = false, so a branch already contained in the
// default branch drops out of either one.
std::vector<std::string> run_branches(const fs::path& repo) {
    const std::vector<std::string> prefixes(std::begin(kRunBranchPrefixes), std::end(kRunBranchPrefixes));
    const std::string base = default_branch(repo);
    std::vector<std::string> out = branches_merged_into(repo, base, prefixes, false);
    // A prefix names whole path components; the kept branches share only the start of a name.
    const std::string_view kept = kKeptBranchPrefix.substr(std::string_view("refs/heads/").size());
    for (std::string& name : branches_merged_into(repo, base, {"refs/heads/"}, false)) {
        if (name.starts_with(kept)) out.push_back(std::move(name));
    }
    // Each listing has its own order, so the joined result needs sorting to be in name order as a
    // whole.
    std::sort(out.begin(), out.end());
    return out;
}

void delete_branch(const fs::path& repo, std::string_view branch) {
    with_context(fmt::format("deleting {}", branch), [&] {
        Repository r = open(repo);
        const std::string name(branch);
        // git_reference_delete does not look at worktrees, so this check has to come before it;
        // without it a worktree's HEAD could be left pointing at a missing branch.
        if (auto wt = gx::worktree_with_branch(r.get(), name)) {
            throw Error(fmt::format("cannot delete branch '{}' checked out at '{}'", branch, wt->string()));
        }
        const std::string full = "refs/heads/" + name;
        int valid = 0;
        // Checked before the lookup so that a malformed name gets its own message rather than "not
        // found". The call can fail or succeed with valid = 0, and both mean the name is refused.
        if (git_reference_name_is_valid(&valid, full.c_str()) != 0 || valid == 0) {
            git_error_clear();
            throw Error(fmt::format("the given reference name '{}' is not valid", full));
        }
        try {
            Reference ref;
            check(git_reference_lookup(ref.out(), r.get(), full.c_str()));
            check(git_reference_delete(ref.get()));
        } catch (Error& e) {
            e.context(fmt::format("branch '{}' not found", branch));
            throw;
        }
    });
}

// Walks the whole tree of `rev` and filters by path afterwards, so the cost follows the size of
// the tree and not that of `dir`. A `dir` of "/" is trimmed to nothing and therefore selects every
// path.
std::vector<std::string> list_files_at(const fs::path& repo, std::string_view rev, std::string_view dir) {
    std::string prefix(dir);
    while (prefix.ends_with('/')) prefix.pop_back();
    std::vector<std::string> out;
    auto r = try_open(repo);
    if (!r) return out;
    Object obj;
    Object tree;
    const std::string rv(rev);
    if (git_revparse_single(obj.out(), r->get(), rv.c_str()) != 0 ||
        git_object_peel(tree.out(), obj.get(), GIT_OBJECT_TREE) != 0) {
        git_error_clear();
        return out;
    }
    std::vector<std::string> all;
    // The callback captures nothing because libgit2 takes a plain function pointer; the output
    // vector travels through `payload`. Returning 0 for a directory skips the entry itself but
    // still lets the walk descend into it. `root` already ends in a slash, so "src/" and "a.cpp"
    // join to "src/a.cpp".
    auto cb = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) return 0;
        static_cast<std::vector<std::string>*>(payload)->push_back(
            text::lossy(std::string(root) + git_tree_entry_name(entry)));
        return 0;
    };
    if (git_tree_walk(reinterpret_cast<git_tree*>(tree.get()), GIT_TREEWALK_PRE, cb, &all) != 0) {
        git_error_clear();
        return out;
    }
    for (auto& p : all) {
        // The character after the prefix must be a slash: for "src", "src/a.cpp" is kept and
        // "src2/b.cpp" is not. The equality test comes first and covers a `dir` that names a file.
        if (prefix.empty() || p == prefix || (p.starts_with(prefix) && p[prefix.size()] == '/'))
            out.push_back(std::move(p));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<std::string> read_file_at(const fs::path& repo, std::string_view rev, std::string_view path) {
    auto r = try_open(repo);
    if (!r) return std::nullopt;
    return gx::blob_text_at(r->get(), rev, path);
}

bool path_exists_at(const fs::path& repo, std::string_view rev, std::string_view path) {
    Repository r = open(repo);
    // An index lookup by path finds files only, so a directory needs the second scan over the
    // entries.
    if (rev.empty()) return gx::index_entry(r.get(), path).has_value() || index_has_dir(r.get(), path);
    const std::string spec = std::string(rev) + ":" + std::string(path);
    Object obj;
    if (git_revparse_single(obj.out(), r.get(), spec.c_str()) != 0) {
        git_error_clear();
        return false;
    }
    return true;
}

std::optional<std::uint32_t> commits_ahead(const fs::path& repo, std::string_view base, std::string_view tip) {
    Repository r = open(repo);
    const auto b = gx::rev_parse(r.get(), std::string(base));
    const auto t = gx::rev_parse(r.get(), std::string(tip));
    if (!b || !t) return std::nullopt;
    // The tip is the start of the walk and the base is what it hides, the reverse of this
    // function's parameter order. Swapping them would count how far the tip is behind.
    return gx::count_commits(r.get(), *t, b);
}

std::optional<std::string> commit_time(const fs::path& repo, std::string_view rev) {
    Repository r = open(repo);
    auto c = commit_at(r.get(), rev);
    if (!c) return std::nullopt;
    const git_signature* author = git_commit_author(c->get());
    if (author == nullptr) return std::nullopt;
    // libgit2 gives the offset in minutes and the formatter is passed seconds, so +02:00 arrives
    // as 120 and goes on as 7200.
    return clock::rfc3339_offset(static_cast<long long>(author->when.time),
                                 static_cast<long long>(author->when.offset) * 60);
}

std::vector<std::string> message_trailers(std::string_view message, std::string_view key) {
    return gx::message_trailers(message, key);
}

std::optional<std::vector<std::string>> trailer_values(const fs::path& repo, std::string_view rev,
                                                       std::string_view key) {
    Repository r = open(repo);
    auto c = commit_at(r.get(), rev);
    if (!c) return std::nullopt;
    const char* raw = git_commit_message_raw(c->get());
    return message_trailers(text::lossy(raw != nullptr ? raw : ""), key);
}

std::vector<std::string> trailer_values_between(const fs::path& repo, std::string_view tip,
                                                const std::optional<std::string>& hide, std::string_view key) {
    Repository r = open(repo);
    const std::optional<Oid> from = gx::rev_parse(r.get(), std::string(tip));
    std::optional<Oid> hidden;
    if (hide) hidden = gx::rev_parse(r.get(), *hide);
    std::vector<std::string> out;
    // A `hide` that was given but does not resolve must stop here. Passed on as none, it would
    // hide nothing and the walk would return trailers from the whole history.
    if (!from || (hide && !hidden)) return out;
    gx::each_commit(r.get(), *from, hidden, [&](git_commit* c) {
        for (std::string& v : gx::commit_trailers(c, key)) {
            // The linear search keeps the values in the order they were first met, which a set
            // would lose.
            if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
        }
        return true;
    });
    return out;
}

std::set<std::string> trailer_values_reachable(const fs::path& repo, std::string_view tip, std::string_view key,
                                               const std::set<std::string>& wanted, std::optional<std::int64_t> since) {
    std::set<std::string> found;
    // Returns before the repository is opened, so with nothing wanted even a bad path does not
    // throw.
    if (wanted.empty()) return found;
    Repository r = open(repo);
    const std::optional<Oid> from = gx::rev_parse(r.get(), std::string(tip));
    if (!from) return found;
    gx::each_commit(r.get(), *from, std::nullopt, [&](git_commit* c) {
        // Returning false ends the walk. The time compared is the committer's, not the author time
        // that commit_time reports, and a commit made exactly at `since` is still read.
        if (since && static_cast<std::int64_t>(git_commit_time(c)) < *since) return false;
        for (std::string& v : gx::commit_trailers(c, key)) {
            if (wanted.contains(v)) found.insert(std::move(v));
        }
        // `found` only takes values out of `wanted`, so equal sizes mean that all were found: with
        // two wanted, the walk goes on at 0 or 1 and stops at 2.
        return found.size() < wanted.size();
    });
    return found;
}

std::string short_id(std::string_view id) { return std::string(text::take(id, 8)); }

}  // namespace tolvo::git
