/*
 * Checks that moving a checked-out branch to a new commit takes its files and index along, refuses
 * before it would overwrite a person's work, and can be finished after a kill at any point. The
 * Advance tests call advance_checkout directly on a small repository and compare refs, files,
 * status and refusal texts. The AdvanceKilled tests mostly go through git::merge: killed_at runs
 * it in a forked child that dies at a numbered watch point, and the parent then runs the merge or
 * finish_advance on what the child left on disk. Where a test needs a point by name or their full
 * number, it first records them in an uncut run.
 */
#include "git/work_advance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <variant>

#include "git/merge.hpp"
#include "git/work_fixture.hpp"
#include "git/work_journal.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
namespace work = git::work;
using testing::commit_file;
using testing::executable;
using testing::git;
using testing::git_line;
using testing::GitWork;
using testing::hex_oid;
using testing::message_of;
using testing::rev;

/// The entries of `dir` whose name begins with `prefix`.
std::vector<std::string> entries_named(const fs::path& dir, const std::string& prefix) {
    // The order is whatever the directory gives. Callers compare the result with an empty list, so
    // a failure prints the names of the leftovers.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
}

class Advance : public GitWork {
protected:
    fs::path r;
    std::string a, b;
    void SetUp() override {
        GitWork::SetUp();
        r = tmp / "r";
        testing::init_repo(r);
        commit_file(r, "keep.txt", "keep\n");
        commit_file(r, "old/only.txt", "old\n");
        a = commit_file(r, "dir/f.txt", "1\n");
        git(r, {"checkout", "-q", "-b", "next"});
        git(r, {"rm", "-q", "-r", "old"});
        testing::write(r / "dir/f.txt", "2\n");
        testing::write(r / "dir/new.txt", "new\n");
        testing::write(r / "bin/run.sh", "#!/bin/sh\n");
        fs::permissions(r / "bin/run.sh", fs::perms::owner_exec, fs::perm_options::add);
        fs::create_symlink("../keep.txt", r / "dir/link");
        // This commit has to carry everything changed since the checkout of next, not just
        // top.txt: the tests below expect those paths to arrive with `b`.
        b = commit_file(r, "top.txt", "top\n");
        // The checkout must be back on main at `a`, because that is the branch and the old tip
        // that advance() claims.
        git(r, {"checkout", "-q", "main"});
    }
    // An empty result means the branch moved, so ASSERT_FALSE(advance()) reads as success and
    // ASSERT_TRUE as a refusal whose message and hint can be examined.
    std::optional<work::AdvanceRefusal> advance(const std::string& msg = "tolvo: merge next") {
        return work::advance_checkout(r, "main", hex_oid(a), hex_oid(b), msg);
    }
};

TEST_F(Advance, RewritesTheChangedPathsAndMovesTheBranch) {
    // A staged edit on a path the update does not touch must neither block it nor be lost when the
    // index is rewritten.
    testing::write(r / "keep.txt", "edited and staged\n");
    git(r, {"add", "keep.txt"});
    ASSERT_FALSE(advance());
    EXPECT_EQ(rev(r, "main"), b);
    EXPECT_EQ(git_line(r, {"reflog", "show", "-1", "--format=%gs", "refs/heads/main"}), "tolvo: merge next");
    EXPECT_EQ(testing::read(r / "dir/f.txt"), "2\n");
    EXPECT_FALSE(fs::exists(r / "old"));  // its directory went with its last file
    EXPECT_TRUE(executable(r / "bin/run.sh"));
    EXPECT_TRUE(fs::is_symlink(r / "dir/link"));
    EXPECT_EQ(fs::read_symlink(r / "dir/link"), "../keep.txt");
    EXPECT_EQ(testing::read(r / "keep.txt"), "edited and staged\n");
    // The M in the first column is the staged edit, still staged. A further line would mean that
    // the index and the files disagree with the new commit somewhere.
    EXPECT_EQ(git(r, {"status", "--porcelain"}), "M  keep.txt\n");
}

TEST_F(Advance, EqualTreesMoveOnlyTheRef) {
    git(r, {"checkout", "-q", "-b", "same", b});
    const std::string c = b;
    // Builds a child of `c` that reuses its tree. The output ends in a newline, which pop_back
    // takes off so that the rest can be parsed as a hash.
    std::string d = git(r, {"commit-tree", "-p", c, "-m", "empty", c + "^{tree}"});
    d.pop_back();
    testing::write(r / "top.txt", "dirty\n");
    ASSERT_FALSE(work::advance_checkout(r, "same", hex_oid(c), hex_oid(d), "m"));
    EXPECT_EQ(testing::read(r / "top.txt"), "dirty\n");

    fs::path bare = tmp / "bare.git";
    git(tmp.path(), {"clone", "-q", "--bare", r.string(), bare.string()});
    git(bare, {"symbolic-ref", "HEAD", "refs/heads/same"});
    // `same` had already moved to `d` when the clone was made, so the clone holds that commit.
    // Setting the branch back to `c` lets the advance be done again there.
    git(bare, {"update-ref", "refs/heads/same", c});
    ASSERT_FALSE(work::advance_checkout(bare, "same", hex_oid(c), hex_oid(d), "m"));
    EXPECT_EQ(rev(bare, "same"), d);
    // From `a` to `b` files do change, which a bare repository cannot take. The lambda drops the
    // returned refusal, so this text has to arrive as an exception.
    git(bare, {"symbolic-ref", "HEAD", "refs/heads/main"});
    EXPECT_EQ(message_of([&] { work::advance_checkout(bare, "main", hex_oid(a), hex_oid(b), "m"); }),
              "a bare repository has no checkout to advance");
}

// Each case starts from the clean checkout, spoils it in one way, and must be refused with main
// still at `a`, HEAD unmoved and no file of the advance left in the git directory.
TEST_F(Advance, Refusals) {
    const std::string where = r.string();
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside);
    // An empty `message` means that the text is not compared, just the hint. The broken index uses
    // this.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string message;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {"detached",
         [&] {
             // HEAD is still at `a` here, but no longer through main, and that alone is enough to
             // refuse.
             git(r, {"checkout", "-q", "--detach"});
         },
         where + " is no longer on main at " + a.substr(0, 8), "look at it, then retry"},
        {"other branch",
         [&] {
             git(r, {"checkout", "-q", "next"});
         },
         where + " is no longer on main at " + a.substr(0, 8), "look at it, then retry"},
        {"rebase before bisect",
         [&] {
             // Two operations are under way at once, and the message is expected to name the
             // rebase, not the bisect.
             fs::create_directories(r / ".git/rebase-merge");
             testing::write(r / ".git/BISECT_LOG", "");
         },
         where + " has a rebase in progress", "finish or abort it first"},
        {"merge", [&] { testing::write(r / ".git/MERGE_HEAD", a + "\n"); }, where + " has a merge in progress",
         "finish or abort it first"},
        {"local changes",
         [&] {
             // One path is edited by the update and the other deleted by it. Both count as
             // overwritten, and both are listed in one message.
             testing::write(r / "dir/f.txt", "mine\n");
             testing::write(r / "old/only.txt", "mine too\n");
         },
         where + " has uncommitted changes the update would overwrite: dir/f.txt, old/only.txt",
         "commit or stash them, then retry"},
        {"staged change",
         [&] {
             // The file itself is put back to the old content, so the edit lives in the index
             // alone. A check that looked at files only would lose it.
             testing::write(r / "dir/f.txt", "staged\n");
             git(r, {"add", "dir/f.txt"});
             testing::write(r / "dir/f.txt", "1\n");
         },
         where + " has uncommitted changes the update would overwrite: dir/f.txt", "commit or stash them, then retry"},
        {"untracked parent", [&] { testing::write(r / "bin", "a file\n"); },
         (r / "bin").string() + " would be overwritten by the update", "move it aside, then retry"},
        {"untracked file", [&] { testing::write(r / "dir/new.txt", "mine\n"); },
         (r / "dir/new.txt").string() + " would be overwritten by the update", "move it aside, then retry"},
        {"untracked directory where a file goes", [&] { testing::write(r / "top.txt/mine", "x\n"); },
         (r / "top.txt").string() + " would be overwritten by the update", "move it aside, then retry"},
        {"untracked link to a directory where a directory goes",
         [&] { fs::create_directory_symlink(outside, r / "bin"); },
         (r / "bin").string() + " would be overwritten by the update", "move it aside, then retry"},
        {"untracked link where a file goes", [&] { fs::create_symlink("nowhere", r / "top.txt"); },
         (r / "top.txt").string() + " would be overwritten by the update", "move it aside, then retry"},
        {"index locked by another git process", [&] { testing::write(r / ".git/index.lock", ""); },
         where + " has its index locked by another git process",
         "let it finish (remove " + (r / ".git/index.lock").string() + " if none is running), then retry"},
        {"broken index", [&] { testing::write(r / ".git/index", "garbage"); }, "", "look at it, then retry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lock has to go first, because git checkout cannot update the index while the file is
        // there.
        fs::remove(r / ".git/index.lock");
        git(r, {"checkout", "-q", "-f", "main"});
        // This clears untracked files and links from the checkout but does not reach into .git, so
        // the markers of rebase, bisect and merge are removed one by one after it.
        git(r, {"clean", "-q", "-fdx"});
        fs::remove_all(r / ".git/rebase-merge");
        fs::remove(r / ".git/BISECT_LOG");
        fs::remove(r / ".git/MERGE_HEAD");
        c.setup();
        // Read after the setup, because a setup may move HEAD itself: in the "other branch" case
        // it is at `b`, not at `a`.
        const std::string head_before = rev(r, "HEAD");
        auto refusal = advance();
        ASSERT_TRUE(refusal);
        if (!c.message.empty()) {
            EXPECT_EQ(refusal->message, c.message);
        }
        EXPECT_EQ(refusal->hint, c.hint);
        EXPECT_EQ(rev(r, "main"), a);
        EXPECT_EQ(rev(r, "HEAD"), head_before);
        if (fs::is_directory(r / ".git")) {
            EXPECT_EQ(entries_named(r / ".git", "tolvo-advance"), std::vector<std::string>{});
        }
        // Git cannot read the garbage index. With the file gone, a forced checkout builds a new
        // one, so a case added after this one would start clean.
        if (std::string(c.name) == "broken index") fs::remove(r / ".git/index");
    }
    EXPECT_TRUE(fs::is_empty(outside));  // nothing was written through the link
}

TEST_F(Advance, TrackedDirectoriesMayGoButUntrackedFilesStay) {
    // The update removes old/ (its only tracked file): an untracked file there survives.
    testing::write(r / "old/mine.txt", "mine\n");
    ASSERT_FALSE(advance());
    EXPECT_EQ(testing::read(r / "old/mine.txt"), "mine\n");
    EXPECT_FALSE(fs::exists(r / "old/only.txt"));
    // old/ stays because it still holds a file, and status shows it as one untracked directory
    // since nothing in it is tracked any more.
    EXPECT_EQ(git(r, {"status", "--porcelain"}), "?? old/\n");

    // A tracked directory that becomes a file: not in the way while it holds only tracked
    // files, in the way once it holds the person's own.
    git(r, {"checkout", "-q", "-b", "flat", a});
    git(r, {"rm", "-q", "-r", "dir"});
    const std::string flat = commit_file(r, "dir", "now a file\n");
    // The refused round comes first. `side` is set back to `a` in both rounds, so the one
    // difference between them is the person's file in dir/.
    for (const bool with_own_file : {true, false}) {
        SCOPED_TRACE(with_own_file);
        git(r, {"checkout", "-q", "-f", "-B", "side", a});
        if (with_own_file) testing::write(r / "dir/mine.txt", "mine\n");
        auto refusal = work::advance_checkout(r, "side", hex_oid(a), hex_oid(flat), "m");
        if (with_own_file) {
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->message, (r / "dir").string() + " would be overwritten by the update");
            EXPECT_EQ(testing::read(r / "dir/mine.txt"), "mine\n");
            EXPECT_EQ(rev(r, "side"), a);
            // A forced checkout leaves untracked files alone, so without this the file would still
            // block the second round.
            fs::remove(r / "dir/mine.txt");
        } else {
            ASSERT_FALSE(refusal) << refusal->message;
            EXPECT_EQ(testing::read(r / "dir"), "now a file\n");
            EXPECT_EQ(rev(r, "side"), flat);
            EXPECT_EQ(git(r, {"status", "--porcelain"}), "");
        }
    }
}

TEST_F(Advance, NewFileInATrackedDirectoryAndGlobLikeNames) {
    // A path with glob characters is matched exactly: a change to it is never missed.
    git(r, {"checkout", "-q", "-b", "glob", a});
    // Read as a glob, dir/f[1].txt stands for dir/f1.txt and not for itself, so matching by
    // pattern alone would find no local change here.
    std::string g1 = commit_file(r, "dir/f[1].txt", "x\n");
    std::string g2 = commit_file(r, "dir/f[1].txt", "y\n");
    // HEAD leaves the branch before update-ref moves it back to `g1`. Moving it while checked out
    // would leave index and files at `g2`, and the edit below would not be the single change.
    git(r, {"checkout", "-q", "--detach", g1});
    git(r, {"update-ref", "refs/heads/glob", g1});
    git(r, {"checkout", "-q", "glob"});
    testing::write(r / "dir/f[1].txt", "mine\n");
    auto refusal = work::advance_checkout(r, "glob", hex_oid(g1), hex_oid(g2), "m");
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->message.find("dir/f[1].txt"), std::string::npos);

    // The forced checkout drops the edit just refused. The advance then adds dir/new.txt to a
    // directory that already has tracked files.
    git(r, {"checkout", "-q", "-f", "main"});
    ASSERT_FALSE(advance());
    EXPECT_EQ(testing::read(r / "dir/new.txt"), "new\n");
}

TEST_F(Advance, PathsHoldingTheUpdatesOwnVersionAreNotThePersons) {
    // What an update cut short by an older version left: some paths written, one staged.
    testing::write(r / "dir/f.txt", "2\n");
    git(r, {"add", "dir/f.txt"});
    testing::write(r / "dir/new.txt", "new\n");
    // A path the update deletes may be gone already, just as one it writes may already hold the
    // new content.
    fs::remove_all(r / "old");
    ASSERT_FALSE(advance());
    EXPECT_EQ(rev(r, "main"), b);
    EXPECT_EQ(git(r, {"status", "--porcelain", "--untracked-files=all"}), "");

    // A version of neither commit is the person's, staged or not.
    git(r, {"checkout", "-q", "-f", "-B", "main", a});
    // dir/new.txt holds exactly the update's content, so the refusal below does not name it.
    // dir/f.txt has three versions: 1 in the commit, 3 staged, 2 on disk. The file matches the
    // update, but the staged 3 is in neither commit and would be lost.
    testing::write(r / "dir/new.txt", "new\n");
    testing::write(r / "dir/f.txt", "3\n");
    git(r, {"add", "dir/f.txt"});
    testing::write(r / "dir/f.txt", "2\n");
    auto refusal = advance();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message, r.string() + " has uncommitted changes the update would overwrite: dir/f.txt");
    // Unstaging the 3 leaves 1 in the index and 2 on disk, which is no obstacle. The next refusal
    // is therefore due to dir/new.txt alone.
    git(r, {"reset", "-q", "--", "dir/f.txt"});
    testing::write(r / "dir/new.txt", "new, mine\n");
    refusal = advance();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message, (r / "dir/new.txt").string() + " would be overwritten by the update");
    EXPECT_EQ(testing::read(r / "dir/new.txt"), "new, mine\n");
    EXPECT_EQ(rev(r, "main"), a);
}

// This overload takes the tips as text. The empty old tip and the new tip one digit short are each
// quoted back in an exception, and the last call shows that good text goes on to a real advance.
TEST_F(Advance, FacadeParsesBothTips) {
    EXPECT_EQ(message_of([&] { work::advance_checkout(r, "main", "", b, "m"); }), "`` is not a sha");
    EXPECT_EQ(message_of([&] { work::advance_checkout(r, "main", a, b.substr(1), "m"); }),
              "`" + b.substr(1) + "` is not a sha");
    EXPECT_FALSE(work::advance_checkout(r, "main", a, b, "m"));
}

/// Runs `op` in a child process that kills itself (SIGKILL) at the `k`-th point (from 0) an
/// advance passes; true when it died there, false when `op` finished first.
bool killed_at(std::size_t k, const std::function<void()>& op) {
    // The watcher is set in the child alone, so the parent's own merges are not affected. SIGKILL
    // runs no destructors or handlers, so the disk stays exactly as it was at that point.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::size_t seen = 0;
        work::watch_advance([&](std::string_view) {
            // The count is compared before it grows: with k = 2 the points numbered 0 and 1 pass
            // and the third one kills.
            if (seen++ == k) ::raise(SIGKILL);
        });
        // An exception must not unwind into the test runner copied by the fork. It becomes exit
        // status 3, and _exit also skips the exit handlers and buffered output inherited from the
        // parent.
        try {
            op();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal exit must carry status 0, which means that `op` finished before reaching point `k`.
    // Callers that loop over `k` use the false result as their sign to stop.
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut operation failed before its point";
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

/// A main branch at `old_main` and a branch `next` whose commit makes every kind of change
/// an update writes: an edit, a delete that empties a folder, a rename, a file that becomes a
/// folder and a folder that becomes a file, an add in new folders, a symbolic link retargeted,
/// an executable bit set, a file converted to CRLF by the attributes, and the attributes
/// themselves. `merge_fixture` has a commit of its own on main, so landing next there makes
/// a merge commit.
class AdvanceKilled : public GitWork {
protected:
    fs::path fixture;
    fs::path merge_fixture;
    // The tip of main in `fixture`. The main of `merge_fixture` is one commit further on, so tests
    // on that copy read their starting tip themselves.
    std::string old_main;
    std::string next_tip;

    void SetUp() override {
        GitWork::SetUp();
        fixture = tmp / "fixture";
        testing::init_repo(fixture);
        // With eol=crlf the stored content keeps plain line feeds and a checkout writes CRLF, so
        // whoever writes w.crlf has to apply the attributes and not copy the stored bytes.
        testing::write(fixture / ".gitattributes", "*.crlf text eol=crlf\n");
        testing::write(fixture / "keep.txt", "keep\n");
        testing::write(fixture / "dir/f.txt", "1\n");
        testing::write(fixture / "old/only.txt", "old\n");
        testing::write(fixture / "mv/from.txt", "a file long enough to be found renamed\nline two\nline three\n");
        testing::write(fixture / "a", "a file\n");
        testing::write(fixture / "d/x", "x\n");
        testing::write(fixture / "run.sh", "#!/bin/sh\n");
        testing::write(fixture / "w.crlf", "a\nb\n");
        fs::create_symlink("keep.txt", fixture / "link");
        git(fixture, {"add", "-A"});
        git(fixture, {"commit", "-q", "-m", "old"});
        old_main = rev(fixture, "HEAD");

        git(fixture, {"checkout", "-q", "-b", "next"});
        testing::write(fixture / "dir/f.txt", "2\n");
        git(fixture, {"rm", "-q", "old/only.txt"});
        fs::create_directories(fixture / "mv2");
        git(fixture, {"mv", "mv/from.txt", "mv2/to.txt"});
        // `a` must stop being a file before a/b can be written, and d/ must stop being a directory
        // before `d` can. Those two swaps make the order of deletes and writes matter in an
        // update.
        fs::remove(fixture / "a");
        testing::write(fixture / "a/b", "b\n");
        fs::remove_all(fixture / "d");
        testing::write(fixture / "d", "d now a file\n");
        fs::permissions(fixture / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
        testing::write(fixture / "w.crlf", "a\nb\nc\n");
        testing::write(fixture / ".gitattributes", "*.crlf text eol=crlf\n*.bin binary\n");
        testing::write(fixture / "new/deep/folder/n.txt", "new\n");
        fs::remove(fixture / "link");
        fs::create_symlink("dir/f.txt", fixture / "link");
        git(fixture, {"add", "-A"});
        git(fixture, {"commit", "-q", "-m", "next"});
        next_tip = rev(fixture, "HEAD");
        git(fixture, {"checkout", "-q", "main"});

        merge_fixture = tmp / "merge-fixture";
        // Without copy_symlinks the copy would follow `link` and leave a regular file in its
        // place, and the checkout would start out dirty.
        fs::copy(fixture, merge_fixture, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        commit_file(merge_fixture, "main.txt", "main's own\n");
    }

    /// A fresh copy of `from` named `name`.
    fs::path copy_of(const fs::path& from, const std::string& name) {
        const fs::path to = tmp / name;
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return to;
    }

    static git::MergeOutcome merge(const fs::path& r) { return git::merge(r, "next", std::string("main")); }

    /// next landed once on main (moved from `before`), the checkout clean and whole, nothing
    /// of the update left behind.
    void expect_landed(const fs::path& r, const std::string& before, bool merge_commit) {
        // A landing repeated after a kill would show up as a second merge commit. The parents also
        // fix the order: the old main first, next second.
        if (merge_commit) {
            EXPECT_EQ(git_line(r, {"rev-list", "--count", "--merges", "main"}), "1");
            EXPECT_EQ(rev(r, "main^1"), before);
            EXPECT_EQ(rev(r, "main^2"), next_tip);
            EXPECT_EQ(git_line(r, {"reflog", "show", "-1", "--format=%gs", "refs/heads/main"}), "tolvo: merge next");
        } else {
            EXPECT_EQ(rev(r, "main"), next_tip);
            EXPECT_EQ(git_line(r, {"reflog", "show", "-1", "--format=%gs", "refs/heads/main"}),
                      "tolvo: fast-forward to next");
        }
        EXPECT_EQ(git(r, {"status", "--porcelain", "--untracked-files=all"}), "");
        // A pass that was killed may leave objects no ref reaches, and --no-dangling keeps those
        // out of the report. Damaged or missing objects still fail the check.
        const auto fsck = testing::git_result(r, {"fsck", "--strict", "--no-dangling"});
        EXPECT_TRUE(fsck.exit.success()) << fsck.err;
        EXPECT_EQ(entries_named(r / ".git", "tolvo-advance"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(r / ".git/index.lock"));
        EXPECT_FALSE(fs::exists(r / ".git/refs/heads/main.lock"));
        EXPECT_EQ(testing::read(r / "w.crlf"), "a\r\nb\r\nc\r\n");
        EXPECT_TRUE(fs::is_symlink(r / "link"));
        EXPECT_EQ(fs::read_symlink(r / "link"), "dir/f.txt");
        EXPECT_TRUE(executable(r / "run.sh"));
        EXPECT_TRUE(fs::is_directory(r / "a"));
        // Git does not track empty directories, so a leftover old/ or mv/ would not appear in the
        // status above and has to be looked for.
        EXPECT_FALSE(fs::exists(r / "old"));
        EXPECT_FALSE(fs::exists(r / "mv"));
    }

    /// Kills the landing of next on main (a copy of `from`) at each point of its advance in
    /// turn, every other one a second time while the next pass finishes it; then a person's
    /// own edit on a path of the update, which the next pass refuses and leaves as it is; then,
    /// the edit undone, the next pass lands next once.
    void kill_at_every_point(const fs::path& from, bool merge_commit) {
        // Names of the points in the order an uncut landing passes them. Their number bounds the
        // loop, and their names label its failures.
        std::vector<std::string> points;
        {
            const fs::path r = copy_of(from, "uncut");
            work::watch_advance([&](std::string_view p) { points.emplace_back(p); });
            const git::MergeOutcome outcome = merge(r);
            // The watcher refers to `points`, and merges run later in this process would go on
            // adding to it.
            work::watch_advance({});
            ASSERT_TRUE(std::holds_alternative<git::Landed>(outcome));
            expect_landed(r, rev(from, "main"), merge_commit);
        }
        // Guards against a loop that tests little or nothing because the advance has stopped
        // reporting its points.
        ASSERT_GE(points.size(), 25u);
        for (std::size_t k = 0; k < points.size(); ++k) {
            SCOPED_TRACE("killed at " + points[k]);
            const fs::path r = copy_of(from, "cut" + std::to_string(k));
            const std::string before = rev(r, "main");
            ASSERT_TRUE(killed_at(k, [&] { merge(r); }));
            // With k = 7 the first pass dies at point 7 and the one finishing it at its own point
            // 3. The result is ignored, since finishing may take fewer points than that and simply
            // succeed.
            if (k % 2 == 1) (void)killed_at(k / 2, [&] { merge(r); });  // the finishing cut short too

            // The person's own content on a path of the update: an edit, a new file where the
            // update adds one, a staged edit.
            const bool locked = fs::exists(r / ".git/index.lock");
            // The kinds take turns: k = 3 is a plain edit, k = 4 a file the update adds, k = 5 a
            // staged edit. While index.lock exists git add would fail, so the plain edit is used
            // instead.
            const int kind = locked ? 0 : static_cast<int>(k % 3);
            const std::string path = kind == 1 ? "new/deep/folder/n.txt" : "dir/f.txt";
            // How far the killed pass got decides whether the path exists and what it holds, so
            // that state is recorded here and put back before the last pass.
            const bool existed = fs::exists(r / path);
            const std::string saved = existed ? testing::read(r / path) : "";
            testing::write(r / path, "mine\n");
            if (kind == 2) git(r, {"add", path});
            // If the branch had moved before the kill, the outcome of the next merge is left open
            // and just the person's content is checked. If not, the merge must be refused, name
            // the path and leave main where it was.
            const bool moved = rev(r, "main") != before;
            const git::MergeOutcome refused = merge(r);
            EXPECT_EQ(testing::read(r / path), "mine\n");
            if (!moved) {
                ASSERT_TRUE(std::holds_alternative<git::Refused>(refused));
                EXPECT_NE(std::get<git::Refused>(refused).message.find(path), std::string::npos)
                    << std::get<git::Refused>(refused).message;
                EXPECT_EQ(rev(r, "main"), before);
            }
            if (kind == 2) git(r, {"reset", "-q", "--", path});
            if (existed) {
                testing::write(r / path, saved);
            } else {
                fs::remove(r / path);
            }

            const git::MergeOutcome outcome = merge(r);
            // AlreadyIn is accepted too, because the branch may have moved in one of the earlier
            // passes. expect_landed then demands the same end state for either outcome.
            EXPECT_TRUE(std::holds_alternative<git::Landed>(outcome) ||
                        std::holds_alternative<git::AlreadyIn>(outcome));
            expect_landed(r, before, merge_commit);
            fs::remove_all(r);
        }
    }
};

TEST_F(AdvanceKilled, AFastForwardKilledAnywhereIsFinishedByTheNextMerge) { kill_at_every_point(fixture, false); }

TEST_F(AdvanceKilled, AMergeKilledAnywhereLandsItsOwnMergeCommitOnce) { kill_at_every_point(merge_fixture, true); }

// What a killed landing left, met by a next pass that cannot simply finish it: another tolvo
// process still at it, a record this version cannot read, a person who has moved on since.
TEST_F(AdvanceKilled, WhatAKilledAdvanceLeftIsFinishedOnlyWhileItStillApplies) {
    std::vector<std::string> points;
    {
        const fs::path r = copy_of(fixture, "count");
        work::watch_advance([&](std::string_view p) { points.emplace_back(p); });
        merge(r);
        work::watch_advance({});
    }
    // Finds the point by its name, so a change in the number of points before it does not matter.
    // The checks inside are EXPECTs because ASSERT cannot be used in a lambda that returns a
    // value.
    const auto cut = [&](const std::string& name, const std::string& point = "wrote dir/f.txt") {
        const auto at = std::find(points.begin(), points.end(), point);
        EXPECT_NE(at, points.end()) << point;
        const fs::path r = copy_of(fixture, name);
        EXPECT_TRUE(killed_at(static_cast<std::size_t>(at - points.begin()), [&] { merge(r); }));
        EXPECT_TRUE(fs::exists(r / ".git" / std::string(work::kJournalName)));
        return r;
    };
    const auto nothing_left = [](const fs::path& r) {
        EXPECT_EQ(entries_named(r / ".git", "tolvo-advance"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(r / ".git/index.lock"));
    };

    {
        SCOPED_TRACE("another tolvo process at it");
        const fs::path r = cut("busy");
        const fs::path journal = r / ".git" / std::string(work::kJournalName);
        const auto recorded = work::parse_journal(testing::read(journal));
        ASSERT_TRUE(recorded);
        const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Stands in for a live process by locking the record the killed one left. A flock belongs
        // to the open file and not to the process, so the merge below, though it runs in this same
        // process, meets it as someone else's.
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const git::MergeOutcome busy = merge(r);
        ASSERT_TRUE(std::holds_alternative<git::Refused>(busy));
        // The pid in the message is the one written in the record, not that of whoever holds the
        // lock.
        EXPECT_EQ(std::get<git::Refused>(busy).message,
                  fs::canonical(r).string() + " is being updated by tolvo (pid " + std::to_string(recorded->pid) + ")");
        EXPECT_EQ(std::get<git::Refused>(busy).hint, "let it finish, then retry");
        EXPECT_EQ(rev(r, "main"), old_main);
        ::close(fd);
        // With the descriptor closed the lock is gone, and the same record can now be carried
        // through to a full landing.
        EXPECT_FALSE(work::finish_advance(r));
        expect_landed(r, old_main, false);
    }
    {
        SCOPED_TRACE("a record this version cannot read");
        const fs::path r = cut("unreadable");
        const fs::path journal = r / ".git" / std::string(work::kJournalName);
        // A record that cannot be read gives no way to tell what was half done, so it must be
        // reported and kept byte for byte, not discarded.
        testing::write(journal, "tolvo-advance 9\n");
        const auto refusal = work::finish_advance(r);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->message, r.string() + " holds an update record tolvo cannot read: " + journal.string());
        EXPECT_EQ(refusal->hint, "look at it and remove it, then retry");
        EXPECT_EQ(testing::read(journal), "tolvo-advance 9\n");
    }
    {
        SCOPED_TRACE("an index lock of the bytes of the index on its way (no hard links there)");
        const fs::path r = cut("lock-copy", "index built");
        // The lock holds the same bytes as the advance's own prepared index, and that is what
        // marks it as the advance's lock rather than a git process's.
        fs::copy_file(r / ".git/tolvo-advance-index", r / ".git/index.lock");
        EXPECT_FALSE(work::finish_advance(r));
        expect_landed(r, old_main, false);
    }
    {
        SCOPED_TRACE("an index lock of a git process");
        const fs::path r = cut("lock-git", "index built");
        // The same moment as the case before, but with foreign bytes in the lock: it is refused
        // and left untouched, and the advance can finish once the lock is gone.
        testing::write(r / ".git/index.lock", "a git process's index\n");
        const auto refusal = work::finish_advance(r);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->message, r.string() + " has its index locked by another git process");
        EXPECT_EQ(testing::read(r / ".git/index.lock"), "a git process's index\n");
        fs::remove(r / ".git/index.lock");
        EXPECT_FALSE(work::finish_advance(r));
        expect_landed(r, old_main, false);
    }
    {
        SCOPED_TRACE("the person committed what was there");
        const fs::path r = cut("committed");
        // The half-written files become a commit of the person's, so main is no longer at the tip
        // the advance started from. Finishing must then clear its leftovers, leave that commit in
        // place and report no refusal.
        git(r, {"add", "-A"});
        git(r, {"commit", "-q", "-m", "mine"});
        const std::string mine = rev(r, "HEAD");
        EXPECT_FALSE(work::finish_advance(r));
        nothing_left(r);
        EXPECT_EQ(rev(r, "main"), mine);
        EXPECT_EQ(git(r, {"status", "--porcelain"}), "");
    }
    {
        SCOPED_TRACE("the person went to another branch");
        const fs::path r = cut("switched");
        git(r, {"checkout", "-q", "-b", "elsewhere"});
        // Since main has no checkout now, the merge moves the ref alone, and `checkout` in its
        // result is empty. The interrupted record is cleared by finish_advance without HEAD
        // leaving the new branch.
        const git::MergeOutcome outcome = merge(r);  // main is checked out nowhere now
        ASSERT_TRUE(std::holds_alternative<git::Landed>(outcome));
        EXPECT_FALSE(std::get<git::Landed>(outcome).checkout);
        EXPECT_EQ(rev(r, "main"), next_tip);
        EXPECT_FALSE(work::finish_advance(r));
        nothing_left(r);
        EXPECT_EQ(git_line(r, {"symbolic-ref", "HEAD"}), "refs/heads/elsewhere");
    }
}

// A checkout in a linked worktree keeps the record in its own git directory, its index
// there, and the branch's lock in the shared one.
TEST_F(AdvanceKilled, ALinkedWorktreeIsFinishedLikeTheMainOne) {
    // Takes every third point (0, 3, 6 and so on up to 30) and stops early once the merge finishes
    // before its point.
    for (std::size_t k = 0; k < 32; k += 3) {
        const fs::path repo = copy_of(fixture, "linked" + std::to_string(k));
        // Git does not check out one branch in two worktrees, so the main checkout has to let go
        // of main first.
        git(repo, {"checkout", "-q", "--detach"});
        const fs::path wt = tmp / ("wt" + std::to_string(k));
        git(repo, {"worktree", "add", "-q", wt.string(), "main"});
        const bool killed = killed_at(k, [&] { merge(repo); });
        SCOPED_TRACE(k);
        const git::MergeOutcome outcome = merge(repo);
        EXPECT_TRUE(std::holds_alternative<git::Landed>(outcome) || std::holds_alternative<git::AlreadyIn>(outcome));
        EXPECT_EQ(rev(repo, "main"), next_tip);
        EXPECT_EQ(git(wt, {"status", "--porcelain", "--untracked-files=all"}), "");
        // Git names a worktree's own directory after the last part of its path, here "wt" and the
        // number.
        const fs::path wt_git = repo / ".git/worktrees" / wt.filename();
        EXPECT_EQ(entries_named(wt_git, "tolvo-advance"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(wt_git / "index.lock"));
        EXPECT_EQ(testing::read(wt / "w.crlf"), "a\r\nb\r\nc\r\n");
        if (!killed) break;  // past the last point
    }
}

// A checkout whose git directory is on another device (a linked worktree of a repository
// there): the files go to temporaries beside their paths, and what a kill leaves of those is
// gone after the next pass.
TEST_F(AdvanceKilled, AGitDirectoryOnAnotherDeviceWritesBesideThePaths) {
    const fs::path shm = "/dev/shm";
    struct stat a {};
    struct stat b {};
    // On one device a rename from the git directory would succeed and the fallback would never
    // run, so the test is skipped then, as it is when either place cannot be examined.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(tmp.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const fs::path repos = shm / tmp.path().filename();
    fs::create_directories(repos);
    // Used as a scope guard: its deleter removes the directory tree on each way out, a failed
    // ASSERT included, and does not free the pointer, which is the address of a local. The guard
    // is declared after `repos`, so it runs while that path still exists.
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> remove_repos(&repos, [](const fs::path* p) {
        fs::remove_all(*p);
    });
    // There is no upper bound here: `k` grows until a merge finishes before reaching its point.
    for (std::size_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        const fs::path repo = repos / std::to_string(k);
        testing::init_repo(repo);
        commit_file(repo, "dir/f.txt", "1\n");
        git(repo, {"checkout", "-q", "-b", "next"});
        testing::write(repo / "dir/f.txt", "2\n");
        testing::write(repo / "new/n.txt", "new\n");
        git(repo, {"add", "-A"});
        git(repo, {"commit", "-q", "-m", "next"});
        const std::string tip = rev(repo, "HEAD");
        git(repo, {"checkout", "-q", "--detach"});
        const fs::path wt = tmp / ("apart" + std::to_string(k));
        git(repo, {"worktree", "add", "-q", wt.string(), "main"});
        const bool killed = killed_at(k, [&] { merge(repo); });
        std::vector<std::string> points;
        work::watch_advance([&](std::string_view p) { points.emplace_back(p); });
        const git::MergeOutcome outcome = merge(repo);
        work::watch_advance({});
        EXPECT_TRUE(std::holds_alternative<git::Landed>(outcome) || std::holds_alternative<git::AlreadyIn>(outcome));
        // At k = 0 the first pass dies at its very first point, so this one has the writing of
        // dir/f.txt still ahead of it and must report both attempts. For a later `k` part of that
        // may be done already.
        if (k == 0) {
            // A temporary in the git directory first, then, the rename refused, one beside the path.
            EXPECT_EQ(std::count(points.begin(), points.end(), "temp dir/f.txt"), 2);
        }
        EXPECT_EQ(rev(repo, "main"), tip);
        // With --ignored, a leftover temporary would be listed even if an ignore rule covered its
        // name.
        EXPECT_EQ(git(wt, {"status", "--porcelain", "--untracked-files=all", "--ignored"}), "");
        EXPECT_EQ(testing::read(wt / "new/n.txt"), "new\n");
        EXPECT_EQ(entries_named(repo / ".git/worktrees" / wt.filename(), "tolvo-advance"), std::vector<std::string>{});
        if (!killed) break;  // past the last point
    }
}

}  // namespace
}  // namespace tolvo
