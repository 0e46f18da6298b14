#include "git/work_advance.hpp"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <ranges>

#include "base/fsutil.hpp"
#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_refs.hpp"
#include "git/gx_work.hpp"
#include "git/repo.hpp"
#include "git/scan.hpp"
#include "git/work_journal.hpp"
#include "git/work_paths.hpp"
#include "git/work_write.hpp"
#include "text.hpp"

namespace tolvo::git::work {

namespace fs = std::filesystem;

namespace {

std::mutex g_advance_watch_mutex;
std::function<void(std::string_view)> g_advance_watcher;

Reached advance_watcher() {
    const std::lock_guard lock(g_advance_watch_mutex);
    return g_advance_watcher;
}

// True when HEAD is the symbolic ref refs/heads/<branch>.
bool head_on(git_repository* repo, std::string_view branch) {
    Reference head;
    if (git_reference_lookup(head.out(), repo, "HEAD") != 0 ||
        git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) {
        git_error_clear();
        return false;
    }
    return std::string_view(git_reference_symbolic_target(head.get())) == "refs/heads/" + std::string(branch);
}

// True when HEAD is on `branch` and resolves to `commit` (none: the branch has no commit yet).
bool head_is(git_repository* repo, std::string_view branch, const std::optional<Oid>& commit) {
    return head_on(repo, branch) && gx::head_commit(repo) == commit;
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
// What the path itself holds is not in the way when it is the update's own version (an
// update a kill cut short wrote it).
std::optional<fs::path> in_the_way(const Place& at, const PathChange& change, git_tree* old_tree) {
    std::string rel = change.path;
    for (bool first = true;; first = false) {
        const fs::path full = at.root / rel;
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0 && !tracks_file(old_tree, rel)) {
            if (!S_ISDIR(st.st_mode)) {
                if (!(first && worktree_holds(at, rel, change.after))) return full;
            } else if (first && holds_untracked(at.root, rel, old_tree)) {
                return full;
            }
        }
        const auto slash = rel.rfind('/');
        if (slash == std::string::npos) return std::nullopt;
        rel.resize(slash);
    }
}

const PathChange* change_at(const std::vector<PathChange>& changes, const std::string& path) {
    const auto it = std::lower_bound(changes.begin(), changes.end(), path,
                                     [](const PathChange& c, const std::string& p) { return c.path < p; });
    return it != changes.end() && it->path == path ? &*it : nullptr;
}

// True when the worktree and the index each hold the old or the new version of the path:
// nothing there is the person's own.
bool either_version(const Place& at, git_index* index, const PathChange& c) {
    try {
        return (index_holds(index, c.path, c.before) || index_holds(index, c.path, c.after)) &&
               (worktree_holds(at, c.path, c.before) || worktree_holds(at, c.path, c.after));
    } catch (const Error&) {
        return false;  // a version that cannot be read cannot be told from the person's
    }
}

std::optional<AdvanceRefusal> marker_refusal(git_repository* repo, const std::string& where) {
    std::error_code ec;
    fs::path dir = fs::canonical(git_dir(repo), ec);
    if (ec) dir = git_dir(repo);
    if (auto label = operation_marker(dir)) {
        return AdvanceRefusal{fmt::format("{} has {} in progress", where, *label), "finish or abort it first"};
    }
    return std::nullopt;
}

AdvanceRefusal busy_refusal(const std::string& where, const std::optional<std::uint32_t>& pid) {
    return AdvanceRefusal{pid ? fmt::format("{} is being updated by tolvo (pid {})", where, *pid)
                              : fmt::format("{} is being updated by another tolvo process", where),
                          "let it finish, then retry"};
}

// The checks on the paths an update rewrites: the person's uncommitted changes, files in the
// way and a git process at work on the index. None when the update may go ahead.
std::optional<AdvanceRefusal> check_paths(const Place& at, const std::string& where,
                                          const std::optional<Oid>& old_commit, const std::vector<PathChange>& changes,
                                          IndexCopy& index) {
    std::vector<std::string> changed;
    changed.reserve(changes.size());
    for (const PathChange& c : changes) changed.push_back(c.path);
    std::vector<std::string> dirty;
    try {
        index = copy_index(at);
        dirty = scan::changes_at(at.repo, changed);
        std::erase_if(dirty, [&](const std::string& path) {
            const PathChange* c = change_at(changes, path);
            return c != nullptr && either_version(at, index.index.get(), *c);
        });
    } catch (const Error& e) {
        // The scan is the only guard of the person's uncommitted work: no answer is no.
        return AdvanceRefusal{fmt::format("{} could not be checked for uncommitted changes: {}", where, e.message()),
                              "look at it, then retry"};
    }
    if (!dirty.empty()) {
        const std::string list = text::join(dirty | std::views::transform(text::lossy), ", ");
        return AdvanceRefusal{fmt::format("{} has uncommitted changes the update would overwrite: {}", where, list),
                              "commit or stash them, then retry"};
    }
    Tree old_tree;
    if (old_commit) old_tree = gx::commit_tree(at.repo, *old_commit);
    for (const PathChange& c : changes) {
        if (c.before) continue;
        if (auto blocker = in_the_way(at, c, old_tree.get())) {
            return AdvanceRefusal{fmt::format("{} would be overwritten by the update", blocker->string()),
                                  "move it aside, then retry"};
        }
    }
    // A git process that holds the index lock is in the middle of something: writing files
    // under it would leave a checkout whose index no longer describes them.
    const fs::path lock = at.git_dir / "index.lock";
    if (std::error_code ec; fs::symlink_status(lock, ec).type() != fs::file_type::not_found) {
        return AdvanceRefusal{fmt::format("{} has its index locked by another git process", where),
                              fmt::format("let it finish (remove {} if none is running), then retry", lock.string())};
    }
    return std::nullopt;
}

// Removes the branch's ref lock when the advance the journal describes left it: libgit2's
// lock of that ref, empty or naming the journal's new commit.
void clear_own_ref_lock(git_repository* repo, const Journal& j) {
    const fs::path lock = common_dir_of(repo) / "refs" / "heads" / (j.branch + ".lock");
    try {
        const std::string text = fsutil::read_regular(lock, 128);
        if (text.empty() || text == j.new_commit.hex() + "\n") ::unlink(lock.c_str());
    } catch (const Error&) {
        // None there, or none of ours.
    }
}

// Writes the update the held journal describes, moves the branch and removes the journal.
// `again`: finishing what a killed advance began, whose temporaries may lie beside the paths.
void carry_out(const Place& at, HeldJournal& held, const std::vector<PathChange>& changes, IndexCopy& index,
               bool again) {
    const Reached reached = advance_watcher();
    const Journal& j = held.journal();
    if (reached) reached("journal");
    if (!changes.empty()) {
        if (again) sweep_beside(at, changes);
        for (const PathChange& c : changes) {
            if (c.after) continue;
            remove_path(at, c.path, *c.before);
            if (reached) reached("removed " + c.path);
        }
        // Attributes first: the files after them are converted as the new ones say.
        std::vector<const PathChange*> writes;
        for (const PathChange& c : changes)
            if (c.after) writes.push_back(&c);
        std::stable_partition(writes.begin(), writes.end(),
                              [](const PathChange* c) { return fs::path(c->path).filename() == ".gitattributes"; });
        for (const PathChange* c : writes) write_path(at, c->path, *c->after, reached);
        write_index(at, index, changes, reached);
    }
    gx::set_ref(at.repo, "refs/heads/" + j.branch, j.new_commit, j.old_commit, j.message);
    if (reached) reached("ref");
    sweep_temps(at.git_dir);
    if (again && !changes.empty()) sweep_beside(at, changes);
    if (reached) reached("done");
    held.remove();
}

// Removes what the killed advance `j` left in the git directory: its index and ref locks and
// its temporaries.
void clear_left_locks(const Place& at, const Journal& j) {
    clear_own_index_lock(at);
    clear_own_ref_lock(at.repo, j);
    sweep_temps(at.git_dir);
}

// Lets go of an update that is done or no longer applies: what it left (temporaries, its
// locks) is removed with its journal.
void tidy(const Place& at, HeldJournal& held) {
    const Journal& j = held.journal();
    clear_left_locks(at, j);
    if (!at.root.empty()) {
        try {
            sweep_beside(at, changed_paths(at.repo, j.old_commit, j.new_commit));
        } catch (const Error&) {
            // A commit that cannot be read any more names no path.
        }
    }
    held.remove();
}

// The checks of a new update from `old_commit` to `new_commit` of `branch`; fills `changes`
// (and `at.root` when there are any). None when it may go ahead.
std::optional<AdvanceRefusal> check_update(Place& at, const std::string& where, std::string_view branch,
                                           const std::optional<Oid>& old_commit, const Oid& new_commit,
                                           std::vector<PathChange>& changes, IndexCopy& index) {
    if (!head_is(at.repo, branch, old_commit)) {
        return AdvanceRefusal{fmt::format("{} is no longer on {} at {}", where, branch,
                                          old_commit ? gx::short8(*old_commit) : "(empty)"),
                              "look at it, then retry"};
    }
    if (auto refusal = marker_refusal(at.repo, where)) return refusal;
    changes = changed_paths(at.repo, old_commit, new_commit);
    if (changes.empty()) return std::nullopt;
    at.root = gx::require_workdir(at.repo, "a bare repository has no checkout to advance");
    return check_paths(at, where, old_commit, changes, index);
}

std::optional<AdvanceRefusal> finish_pending(git_repository* repo, const std::string& where) {
    const Place bare{repo, workdir(repo).value_or(fs::path()), git_dir(repo)};
    FoundJournal found = find_journal(bare.git_dir);
    if (found.unreadable) {
        return AdvanceRefusal{fmt::format("{} holds an update record tolvo cannot read: {}", where,
                                          found.unreadable->string()),
                              "look at it and remove it, then retry"};
    }
    if (found.busy) return busy_refusal(where, found.pid);
    if (!found.held) return std::nullopt;
    HeldJournal& held = *found.held;
    const Journal& j = held.journal();
    const std::optional<Oid> now = gx::rev_parse(repo, "refs/heads/" + j.branch);
    // Landed already, or the person has moved on since (committed, reset, switched): the
    // normal checks decide from here.
    if (now == j.new_commit || now != j.old_commit || !head_on(repo, j.branch)) {
        tidy(bare, held);
        return std::nullopt;
    }
    std::vector<PathChange> changes;
    try {
        changes = changed_paths(repo, j.old_commit, j.new_commit);
    } catch (const Error&) {
        tidy(bare, held);  // its new commit is gone (collected as garbage): it cannot be finished
        return std::nullopt;
    }
    clear_left_locks(bare, j);
    if (auto refusal = marker_refusal(repo, where)) return refusal;
    Place at = bare;
    IndexCopy index;
    if (!changes.empty()) {
        at.root = gx::require_workdir(repo, "a bare repository has no checkout to advance");
        if (auto refusal = check_paths(at, where, j.old_commit, changes, index)) {
            drop_index_copy(at);
            return refusal;
        }
    }
    carry_out(at, held, changes, index, true);
    return std::nullopt;
}

}  // namespace

std::optional<AdvanceRefusal> advance_checkout(const fs::path& checkout, std::string_view branch,
                                               const std::optional<Oid>& old_commit, const Oid& new_commit,
                                               std::string_view message) {
    Repository repo = open(checkout);
    const std::string where = checkout.string();
    if (auto refusal = finish_pending(repo.get(), where)) return refusal;
    // The record is taken before the checks: from here on no other advance works on the
    // checkout, and once they pass, a kill leaves an update the next advance finishes.
    Place at{repo.get(), {}, git_dir(repo.get())};
    std::optional<HeldJournal> held = start_journal(at.git_dir, Journal{std::string(branch), old_commit, new_commit,
                                                                        std::string(message), 0});
    if (!held) return busy_refusal(where, std::nullopt);  // another advance began meanwhile
    sweep_temps(at.git_dir);
    IndexCopy index;
    std::vector<PathChange> changes;
    std::optional<AdvanceRefusal> refusal;
    try {
        refusal = check_update(at, where, branch, old_commit, new_commit, changes, index);
    } catch (...) {
        drop_index_copy(at);
        held->discard();
        throw;
    }
    if (refusal) {
        drop_index_copy(at);
        held->discard();
        return refusal;
    }
    carry_out(at, *held, changes, index, false);
    return std::nullopt;
}

std::optional<AdvanceRefusal> advance_checkout(const std::filesystem::path& checkout, std::string_view branch,
                                               std::string_view old_tip, std::string_view new_tip,
                                               std::string_view message) {
    const Oid old_id = parse_sha(old_tip);
    const Oid new_id = parse_sha(new_tip);
    return work::advance_checkout(checkout, branch, old_id, new_id, message);
}

std::optional<AdvanceRefusal> finish_advance(const fs::path& checkout) {
    Repository repo = open(checkout);
    return finish_pending(repo.get(), checkout.string());
}

void watch_advance(std::function<void(std::string_view point)> watcher) {
    const std::lock_guard lock(g_advance_watch_mutex);
    g_advance_watcher = std::move(watcher);
}

}  // namespace tolvo::git::work
