#include "git/work_advance.hpp"

#include <fmt/core.h>
#include <sys/stat.h>

#include <ranges>

#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_refs.hpp"
#include "git/gx_work.hpp"
#include "git/repo.hpp"
#include "git/scan.hpp"
#include "git/work_paths.hpp"
#include "text.hpp"

namespace tolvo::git::work {

namespace fs = std::filesystem;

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
    return gx::head_commit(repo) == commit;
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
                                          old_commit ? gx::short8(*old_commit) : "(empty)"),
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
        const fs::path root = gx::require_workdir(repo.get(), "a bare repository has no checkout to advance");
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
        if (old_commit) old_tree = gx::commit_tree(repo.get(), *old_commit);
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
        Commit target = gx::lookup_commit(repo.get(), new_commit);
        git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
        opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
        opts.paths.strings = specs.data();
        opts.paths.count = specs.size();
        check(git_checkout_tree(repo.get(), reinterpret_cast<git_object*>(target.get()), &opts));
    }

    gx::set_ref(repo.get(), "refs/heads/" + std::string(branch), new_commit, old_commit, std::string(message));
    return std::nullopt;
}

std::optional<AdvanceRefusal> advance_checkout(const std::filesystem::path& checkout, std::string_view branch,
                                               std::string_view old_tip, std::string_view new_tip,
                                               std::string_view message) {
    const Oid old_id = parse_sha(old_tip);
    const Oid new_id = parse_sha(new_tip);
    return work::advance_checkout(checkout, branch, old_id, new_id, message);
}

}  // namespace tolvo::git::work
