/*
 * Lists the paths that libgit2's status reports as changed. worktree_changes and changes_at differ
 * only in the options they build: the first compares the work tree with the index, the second also
 * compares the index with HEAD and limits the scan to given paths. Both hand their options to
 * collect, which runs the scan and returns each path once.
 */
#include "git/scan.hpp"

#include <unordered_set>

#include "git/gx.hpp"
#include "git/gx_config.hpp"

namespace tolvo::git::scan {

namespace {

const char* delta_path(const git_diff_delta* d) {
    if (d == nullptr) return nullptr;
    // A delta can lack a path on its new side, so the old side's name stands in.
    return d->new_file.path != nullptr ? d->new_file.path : d->old_file.path;
}

std::vector<std::string> collect(git_repository* repo, const git_status_options& opts) {
    StatusList list;
    check(git_status_list_new(list.out(), repo, &opts));
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    const std::size_t n = git_status_list_entrycount(list.get());
    for (std::size_t i = 0; i < n; ++i) {
        const git_status_entry* e = git_status_byindex(list.get(), i);
        if (e == nullptr || e->status == GIT_STATUS_CURRENT) continue;
        // The work tree side is asked first; it is null for a change that is only staged, and the
        // staged side then supplies the path.
        const char* path = delta_path(e->index_to_workdir);
        if (path == nullptr) path = delta_path(e->head_to_index);
        // The paths belong to the status list, which is freed on return, so they are copied.
        // `seen` drops repeats while `out` keeps the scan's order.
        if (path != nullptr && seen.insert(path).second) out.emplace_back(path);
    }
    return out;
}

}  // namespace

std::vector<std::string> worktree_changes(git_repository* repo) {
    git_status_options opts;
    check(git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION));
    opts.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
    // A submodule's own changes are its business; reading its directory as a file would
    // drop the gitlink from the commit.
    opts.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
    if (gx::show_untracked_files(repo)) {
        // Without the recursive flag a new directory would come back as one entry instead of its
        // files.
        opts.flags |= GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    }
    return collect(repo, opts);
}

std::vector<std::string> changes_at(git_repository* repo, const std::vector<std::string>& paths) {
    git_status_options opts;
    check(git_status_options_init(&opts, GIT_STATUS_OPTIONS_VERSION));
    opts.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    // Exact paths: a name with glob characters must not match (or miss) other files.
    opts.flags = GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
    std::vector<char*> specs;
    specs.reserve(paths.size());
    // The array borrows the strings of `paths`, which must stay unchanged until collect returns.
    // The cast only satisfies the C type.
    for (const auto& p : paths) specs.push_back(const_cast<char*>(p.c_str()));
    opts.pathspec.strings = specs.data();
    // With an empty `paths` the count is 0, which libgit2 takes as no limit, so every change is
    // listed.
    opts.pathspec.count = specs.size();
    return collect(repo, opts);
}

}  // namespace tolvo::git::scan
