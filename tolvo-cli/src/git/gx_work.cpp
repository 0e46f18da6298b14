/*
 * Steps on a libgit2 repository that is already open: they turn ids into owned handles, resolve
 * HEAD and create a commit on it. Failures take two routes. A commit or tree the caller names by
 * id goes through `check` and throws, while the probes of HEAD and of a path at HEAD clear
 * libgit2's error and answer none or false. Each handle sits in an owner declared before the call
 * that fills it, so a throw part-way frees what was opened.
 */
#include "git/gx_work.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include "base/fsutil.hpp"
#include "error.hpp"
#include "git/gx.hpp"
#include "git/identity.hpp"
#include "git/repo.hpp"

namespace tolvo::git::gx {

namespace fs = std::filesystem;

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
    // Peeling ensures that the id handed back is a commit's; what cannot be peeled to one counts
    // as no HEAD commit.
    if (git_object_peel(peeled.out(), obj.get(), GIT_OBJECT_COMMIT) != 0) {
        git_error_clear();
        return std::nullopt;
    }
    return from_oid(*git_object_id(peeled.get()));
}

Oid tree_id_of(git_repository* repo, const Oid& commit) {
    // `git_tree_id` points into the tree, a temporary freed at the end of this statement, so the
    // id has to be converted within it.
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
    // Declared outside the `if` because `parents` holds its raw pointer until the commit is
    // created.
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
    // Given a ref to update, libgit2 requires the first parent to be that branch's current tip and
    // fails otherwise. Without a parent, the branch must not have a commit yet.
    check(git_commit_create(&out, repo, "HEAD", author->get(), committer->get(), nullptr, msg.c_str(), tree.get(),
                            nparents, parents));
    return from_oid(out);
}

void write_file_whole(const fs::path& path, std::string_view bytes) {
    with_context(fmt::format("writing {}", path.string()), [&] { fsutil::write_file(path, bytes); });
}

// Index entries hold 32-bit stat fields, so wider values are cut to their low bits: a file of
// 4294967297 bytes is recorded with size 1.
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

}  // namespace tolvo::git::gx
