// Work checkouts, commits of a worktree, publishing a run branch, advancing a checked-out
// branch and the TODO.md closing commit, on repositories built with the real git command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "git/handle.hpp"
#include "git/liberror.hpp"
#include "git/oid.hpp"
#include "git/repo.hpp"
#include "git/setup.hpp"
#include "git/work.hpp"
#include "git/work_advance.hpp"
#include "git/work_commit.hpp"
#include "git/work_paths.hpp"
#include "git/work_publish.hpp"
#include "git/work_todo.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"
#include "todo.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
namespace work = git::work;
using testing::commit_file;
using testing::git;
using testing::git_line;
using testing::rev;

// Fixture for tests that pair a source repository with a checkout made from it. Each test drives
// the library under `work::` and then reads the outcome back with the real git command, so a wrong
// object, ref or index entry can't be hidden by the library misreading its own output.
class GitWork : public testing::GitTest {
protected:
    // A registered checkout with a main and a feature branch.
    fs::path source() {
        // Two commits result: the first holds only README, the second adds dir/a.txt. Tests rely
        // on this when they start from HEAD~1 and expect dir/a.txt to be absent.
        fs::path s = repo_with_commit("src", "README", "hello\n");
        commit_file(s, "dir/a.txt", "a\n");
        // The branch is created but not checked out, which leaves it free for `git worktree add`;
        // git refuses a branch that another worktree already has checked out.
        git(s, {"branch", "feature"});
        return s;
    }
};

using testing::message_of;

// Needs a complete object id: the parse result is dereferenced without a check, so an empty
// string, such as `rev` yields for a missing ref, must not reach it.
git::Oid hex_oid(const std::string& hex) { return *git::Oid::parse(hex); }

// Tests the owner's execute bit only. A path that cannot be examined counts as not executable
// instead of failing the test.
bool executable(const fs::path& p) {
    struct stat st {};
    // stat follows symbolic links, so for a link this reports on the target.
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

// The tree id the index file of `checkout` records for its top directory (the index's
// cache of directory trees, which lets the next commit reuse every untouched subtree):
// "invalid" when the record is stale, "none" when the index carries no such record.
std::string cached_top_tree(const fs::path& checkout) {
    // Reads the index as raw bytes. `checkout` must have a real .git directory here, since a
    // linked worktree has a .git file instead.
    const std::string index = testing::read(checkout / ".git/index");
    // Layout from `at`: 4 bytes of signature, 4 bytes of length, then the top entry with its
    // NUL-ended path, entry count, space, subtree count, newline and raw id. The first match is
    // taken, so no path in the index may contain these four letters.
    const std::size_t at = index.find("TREE");
    // The top directory's path is empty, so its NUL comes directly after the 8 header bytes. With
    // the signature at 100, the NUL is at 108 and the entry count starts at 109.
    if (at == std::string::npos || index.size() < at + 9 || index[at + 8] != '\0') return "none";
    // The search begins after the NUL, so the newline found is the one closing the two counts. The
    // raw id follows it and may itself contain newline bytes.
    const std::size_t nl = index.find('\n', at + 9);
    if (nl == std::string::npos) return "none";
    // An entry count of -1 marks a stale record, and then no id follows it. This must be tested
    // before the id is read, or bytes of the next entry would be taken for one.
    if (index.compare(at + 9, 2, "-1") == 0) return "invalid";
    static const char* hex = "0123456789abcdef";
    std::string out;
    // A SHA-1 id is 20 raw bytes. The second bound stops at the end of a truncated index, giving a
    // shorter string that no comparison with a full id will match.
    for (std::size_t i = nl + 1; i < nl + 21 && i < index.size(); ++i) {
        // The cast matters: a plain char may be signed, and a byte such as 0xe2 would then shift
        // to a negative array index. As unsigned it splits into 14 and 2, which gives "e2".
        const auto b = static_cast<unsigned char>(index[i]);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// ---- work checkouts ----------------------------------------------------------------------

TEST_F(GitWork, WorkCheckoutBorrowsObjectsAndStartsOnItsBranch) {
    fs::path src = source();
    // The parents runs/1 do not exist yet, so the call has to create them.
    fs::path dst = tmp / "runs/1/work";
    git::Oid start = work::make_work_checkout(src, dst, "tolvo", "refs/heads/main");
    EXPECT_EQ(start.hex(), rev(src, "main"));

    // The path is absolute and canonical and ends with a newline. It names the object store of the
    // source, through which the checkout finds every object it did not copy.
    EXPECT_EQ(testing::read(dst / ".git/objects/info/alternates"), fs::canonical(src / ".git").string() + "/objects\n");
    // count-objects counts loose objects in the checkout's own store and leaves borrowed ones out,
    // so zero shows that nothing was copied or newly written.
    EXPECT_NE(git(dst, {"count-objects", "-v"}).find("count: 0\n"), std::string::npos);
    // The identity is in the checkout's configuration, and later commits made there carry it as
    // author and committer.
    EXPECT_EQ(git_line(dst, {"config", "user.name"}), "morv");
    EXPECT_EQ(git_line(dst, {"config", "user.email"}), work::work_identity().email);
    EXPECT_EQ(git_line(dst, {"config", "remote.origin.url"}), src.string());
    EXPECT_EQ(git_line(dst, {"config", "remote.origin.fetch"}), "+refs/heads/*:refs/remotes/origin/*");
    // `git config` exits with an error for a key that is not set, so this shows the work branch
    // has no upstream.
    EXPECT_FALSE(testing::git_result(dst, {"config", "branch.tolvo.remote"}).exit.success());
    // `rev` gives an empty string for a ref that does not exist.
    EXPECT_EQ(rev(dst, "refs/remotes/origin/HEAD"), "");

    // HEAD has to name the branch, not be detached at the commit, or later commits would leave the
    // branch behind.
    EXPECT_EQ(git_line(dst, {"symbolic-ref", "HEAD"}), "refs/heads/tolvo");
    EXPECT_EQ(rev(dst, "refs/heads/tolvo"), start.hex());
    EXPECT_EQ(rev(dst, "refs/remotes/origin/main"), start.hex());
    // Branches of the source arrive as remote-tracking refs, under the same mapping as the fetch
    // line configured above.
    EXPECT_EQ(rev(dst, "refs/remotes/origin/feature"), rev(src, "feature"));
    // The reflog repeats the revision as the caller wrote it, not the id it resolved to; the tag
    // test below gets "v1" in the same place.
    EXPECT_EQ(git_line(dst, {"reflog", "show", "--format=%gs", "refs/heads/tolvo"}),
              "branch: Created from refs/heads/main");
    EXPECT_EQ(testing::read(dst / "dir/a.txt"), "a\n");
    // Empty porcelain output means that HEAD, the index and the worktree agree and that nothing is
    // untracked.
    EXPECT_EQ(git(dst, {"status", "--porcelain"}), "");
}

TEST_F(GitWork, WorkCheckoutStartRevisions) {
    fs::path src = source();
    // An annotated tag is an object of its own, so the start revision must be followed from the
    // tag to its commit. The tag sits on the first commit, which is why dir/a.txt must be missing
    // below.
    git(src, {"tag", "-a", "-m", "release", "v1", "HEAD~1"});
    git::Oid at_tag = work::make_work_checkout(src, tmp / "t", "tolvo", "v1");
    EXPECT_EQ(at_tag.hex(), rev(src, "HEAD~1"));
    EXPECT_FALSE(fs::exists(tmp / "t/dir/a.txt"));
    EXPECT_EQ(git_line(tmp / "t", {"reflog", "show", "--format=%gs", "refs/heads/tolvo"}), "branch: Created from v1");

    const std::string unresolved = message_of([&] { work::make_work_checkout(src, tmp / "n", "tolvo", "nope"); });
    // Only the part before the first ": " is compared, which keeps the library's own wording of
    // the cause out of the test.
    EXPECT_EQ(unresolved.substr(0, unresolved.find(": ")), "`nope` does not resolve in " + src.string());
    // A revision that does not resolve leaves no half-made directory, so the same destination can
    // be used again.
    EXPECT_FALSE(fs::exists(tmp / "n"));

    // A destination that is a repository already: nothing else is written there.
    testing::init_repo(tmp / "taken");
    EXPECT_THROW(work::make_work_checkout(src, tmp / "taken", "tolvo", "HEAD"), Error);
    EXPECT_FALSE(fs::exists(tmp / "taken/.git/objects/info/alternates"));
}

TEST_F(GitWork, AFailedCheckoutStaysLibgit2sErrorUnderTheStep) {
    fs::path src = source();
    // A file name past the file system's 255 bytes: a tree can hold it, no directory can.
    const std::string blob = git_line(src, {"hash-object", "-w", "README"});
    // --cacheinfo puts the entry straight into the index, with README's blob as content, so no
    // file of that name has to exist on disk.
    git(src, {"update-index", "--add", "--cacheinfo", "100644," + blob + "," + std::string(300, 'n')});
    const std::string tree = git_line(src, {"write-tree"});
    // commit-tree moves no ref. The commit is reachable from no branch, so its id is passed as the
    // start revision.
    const std::string commit = git_line(src, {"commit-tree", tree, "-p", "HEAD", "-m", "long name"});
    try {
        work::make_work_checkout(src, tmp / "w", "tolvo", commit);
        ADD_FAILURE() << "a file name no directory can hold was checked out";
    } catch (const git::LibError& e) {
        // The chain has exactly two links: the step that was under way, then the library's own
        // text. Catching LibError also shows that adding the step kept the error's type and code.
        ASSERT_EQ(e.chain().size(), 2u) << e.message();
        EXPECT_EQ(e.chain()[0], "checking out " + commit);
        EXPECT_EQ(e.chain()[1].front(), '[') << e.message();
        EXPECT_EQ(e.chain()[1].back(), ']') << e.message();
        // libgit2 reports failures as negative codes and uses zero for success.
        EXPECT_LT(e.code(), 0);
    }
}

TEST_F(GitWork, WorkCheckoutOfALinkedWorktreeUsesTheSharedObjects) {
    fs::path src = source();
    // In a linked worktree .git is a file pointing into the main repository, and the objects stay
    // there. An alternates path built from the worktree's own location would name a directory that
    // does not exist.
    git(src, {"worktree", "add", "-q", (tmp / "linked").string(), "feature"});
    work::make_work_checkout(tmp / "linked", tmp / "w", "tolvo", "HEAD");
    EXPECT_EQ(testing::read(tmp / "w/.git/objects/info/alternates"),
              fs::canonical(src / ".git").string() + "/objects\n");
    // HEAD was resolved in the linked worktree, where it stands on `feature`.
    EXPECT_EQ(rev(tmp / "w", "tolvo"), rev(src, "feature"));
}

TEST_F(GitWork, SiblingCheckoutTakesTheCommittedStateOfItsBranch) {
    fs::path sib = tmp / "sib";
    testing::init_repo(sib, "trunk");
    std::string tip = commit_file(sib, "f", "committed\n");
    // The edit is left uncommitted, so the clone must show the old content: it comes from the
    // commit, not from the sibling's files.
    testing::write(sib / "f", "edited\n");
    work::clone_sibling(sib, tmp / "s1");
    EXPECT_EQ(git_line(tmp / "s1", {"symbolic-ref", "HEAD"}), "refs/heads/trunk");
    EXPECT_EQ(testing::read(tmp / "s1/f"), "committed\n");

    // With HEAD detached there is no branch name to take over. The clone then uses `main`, a name
    // this sibling does not have, and starts it at the commit HEAD stands on.
    git(sib, {"checkout", "-q", "--detach"});
    work::clone_sibling(sib, tmp / "s2");
    EXPECT_EQ(git_line(tmp / "s2", {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(rev(tmp / "s2", "main"), tip);
}

// ---- commit_all --------------------------------------------------------------------------

TEST_F(GitWork, CommitAllTakesEveryKindOfChange) {
    fs::path src = source();
    commit_file(src, "script.sh", "echo hi\n");
    commit_file(src, "gone.txt", "bye\n");
    commit_file(src, "staged.txt", "old\n");
    fs::path w = tmp / "w";
    git::Oid start = work::make_work_checkout(src, w, "tolvo", "HEAD");

    // The ignore rule is itself an uncommitted file, so it has to take effect in the scan that
    // also picks it up. It keeps new/debug.log out of the commit.
    testing::write(w / ".gitignore", "*.log\n");
    testing::write(w / "README", "changed\n");
    fs::remove(w / "gone.txt");
    fs::permissions(w / "script.sh", fs::perms::owner_exec, fs::perm_options::add);
    // The link must be stored as a link, mode 120000 with its target text as the blob, and not as
    // a copy of the file it points to.
    fs::create_symlink("dir/a.txt", w / "link");
    testing::write(w / "new/deep/file.txt", "new\n");
    testing::write(w / "new/debug.log", "ignored\n");
    testing::write(w / "staged.txt", "staged\n");
    // Already staged and equal to the worktree, so comparing the worktree with the index alone
    // would not show this file as changed.
    git(w, {"add", "staged.txt"});
    testing::write(w / "intent.txt", "intended\n");
    // `add -N` records the path without its content. The commit has to read the file itself;
    // taking the index entry as it stands would lose the text.
    git(w, {"add", "-N", "intent.txt"});

    // The message has a subject and a trailer. The checks below expect the commit to keep it
    // unchanged and the reflog to take the subject line only.
    auto id = work::commit_all(w, "tolvo: iteration 1\n\nTolvo-Run: 0123456789abcdef\n");
    ASSERT_TRUE(id);
    EXPECT_EQ(rev(w, "HEAD"), id->hex());
    EXPECT_EQ(rev(w, "HEAD^"), start.hex());
    // Two newlines end the output: one belongs to the message, the other is added by `git log`
    // after each entry.
    EXPECT_EQ(git(w, {"log", "-1", "--format=%B"}), "tolvo: iteration 1\n\nTolvo-Run: 0123456789abcdef\n\n");
    EXPECT_EQ(git_line(w, {"log", "-1", "--format=%an <%ae>|%cn"}), "morv <morv@tolvo.invalid>|morv");
    // gone.txt and new/debug.log are absent, script.sh has become 100755 and the link is 120000,
    // so one listing covers removal, ignoring, mode and link.
    EXPECT_EQ(
        git(w, {"ls-tree", "-r", "--format=%(objectmode) %(path)", "HEAD"}),
        "100644 .gitignore\n100644 README\n100644 dir/a.txt\n100644 intent.txt\n120000 link\n100644 new/deep/file.txt\n"
        "100755 script.sh\n100644 staged.txt\n");
    EXPECT_EQ(git(w, {"cat-file", "-p", "HEAD:link"}), "dir/a.txt");
    EXPECT_EQ(git(w, {"cat-file", "-p", "HEAD:staged.txt"}), "staged\n");
    EXPECT_EQ(git(w, {"cat-file", "-p", "HEAD:intent.txt"}), "intended\n");
    EXPECT_EQ(git_line(w, {"reflog", "show", "-1", "--format=%gs", "refs/heads/tolvo"}), "commit: tolvo: iteration 1");
    EXPECT_EQ(git(w, {"status", "--porcelain"}), "");  // the index equals the new tree
}

TEST_F(GitWork, ASweepCommitsWhatItsOneScanFound) {
    fs::path src = source();
    commit_file(src, "gone.txt", "bye\n");
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "tolvo", "HEAD");
    testing::write(w / "README", "changed\n");
    fs::remove(w / "gone.txt");
    testing::write(w / "new/n.txt", "new\n");
    testing::write(w / "staged.txt", "staged\n");
    git(w, {"add", "staged.txt"});  // staged, and the worktree agrees with the index

    // The constructor does the scan; `changed` and `commit` below both work from that one result.
    work::Sweep sweep(w);
    // Paths come sorted, and a file in a new directory is listed by its full path rather than as
    // "new/". The removed file and the staged one count as changes too.
    EXPECT_EQ(sweep.changed(), (std::vector<std::string>{"README", "gone.txt", "new/n.txt", "staged.txt"}));
    // What comes after the scan waits for the next one.
    testing::write(w / "late.txt", "late\n");
    ASSERT_TRUE(sweep.commit("swept"));
    EXPECT_EQ(git(w, {"ls-tree", "-r", "--name-only", "HEAD"}), "README\ndir/a.txt\nnew/n.txt\nstaged.txt\n");
    EXPECT_EQ(git(w, {"status", "--porcelain"}), "?? late.txt\n");
    // A fresh Sweep scans again and finds only the file the first one left out, which shows that
    // the commit brought the index up to date for the rest.
    EXPECT_EQ(work::Sweep(w).changed(), std::vector<std::string>{"late.txt"});
}

TEST_F(GitWork, TheIndexRecordsTheTreeOfEveryDirectory) {
    fs::path src = source();
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "tolvo", "HEAD");
    // The checkout must leave a valid record for the top tree, so that even the first commit can
    // reuse the subtrees it did not touch.
    EXPECT_EQ(cached_top_tree(w), rev(w, "HEAD^{tree}"));
    // The entries keep what the checkout saw of each written file, so that the first scan
    // compares status data instead of hashing every file again.
    EXPECT_NE(git(w, {"ls-files", "--debug", "dir/a.txt"}).find("size: 2\t"), std::string::npos);
    testing::write(w / "dir/a.txt", "edited\n");
    ASSERT_TRUE(work::commit_all(w, "one"));
    // After the commit the record must name the new tree, not stay stale or keep the old id.
    EXPECT_EQ(cached_top_tree(w), rev(w, "HEAD^{tree}"));
    // A staged change the worktree agrees with is committed from the index alone.
    testing::write(w / "dir/b.txt", "b\n");
    // Staging with git marks the records of dir/ and of the top directory as stale, so the commit
    // below starts from an index without a usable top tree.
    git(w, {"add", "dir/b.txt"});
    EXPECT_EQ(cached_top_tree(w), "invalid");
    ASSERT_TRUE(work::commit_all(w, "two"));
    // The second commit differs from the first by this file alone, so rebuilding the stale trees
    // changed no other path.
    EXPECT_EQ(git(w, {"show", "--name-only", "--format=", "HEAD"}), "dir/b.txt\n");
    EXPECT_EQ(cached_top_tree(w), rev(w, "HEAD^{tree}"));
    EXPECT_EQ(git(w, {"status", "--porcelain"}), "");
}

TEST_F(GitWork, CommitAllOfAnUnchangedWorktreeDoesNothing) {
    fs::path src = source();
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "tolvo", "HEAD");
    // The timestamp shows whether the index was rewritten. Comparing its content would miss a
    // rewrite that produced the same bytes.
    const auto index_time = fs::last_write_time(w / ".git/index");
    const std::string reflog = git(w, {"reflog", "show", "refs/heads/tolvo"});
    EXPECT_FALSE(work::commit_all(w / "dir", "nothing"));  // any directory inside the worktree
    EXPECT_EQ(git(w, {"reflog", "show", "refs/heads/tolvo"}), reflog);
    EXPECT_EQ(fs::last_write_time(w / ".git/index"), index_time);
}

TEST_F(GitWork, CommitAllInARepositoryWithoutCommits) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    // With no HEAD there is no tree to compare with, so even an empty worktree produces a commit.
    // This differs from the unchanged worktree above, where nothing is returned.
    auto empty = work::commit_all(r, "first");
    ASSERT_TRUE(empty);
    // %P prints the parents, so the empty part before the bar shows a root commit.
    EXPECT_EQ(git_line(r, {"log", "--format=%P|%s"}), "|first");
    // This is the well-known id of git's empty tree.
    EXPECT_EQ(git_line(r, {"rev-parse", "HEAD^{tree}"}), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    EXPECT_EQ(git_line(r, {"reflog", "show", "--format=%gs", "refs/heads/main"}), "commit (initial): first");
}

TEST_F(GitWork, CommitAllHonoursShowUntrackedFilesNo) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    commit_file(r, "a", "1");
    // The setting hides untracked files from the scan: the edit to `a` is committed, while the new
    // file `b` stays out.
    git(r, {"config", "status.showUntrackedFiles", "no"});
    testing::write(r / "a", "2");
    testing::write(r / "b", "new");
    ASSERT_TRUE(work::commit_all(r, "m"));
    EXPECT_EQ(git(r, {"ls-tree", "-r", "--name-only", "HEAD"}), "a\n");
}

TEST_F(GitWork, CommitAllTakesTheWorktreeSideOfAConflict) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    commit_file(r, "f", "base\n");
    commit_file(r, "other", "x\n");
    // `side` starts at the commit that has only `f`, so both branches change the same line of `f`
    // and the merge must conflict.
    git(r, {"checkout", "-q", "-b", "side", "HEAD~1"});
    commit_file(r, "f", "side\n");
    git(r, {"checkout", "-q", "main"});
    commit_file(r, "f", "main\n");
    // The failure is wanted. It leaves `f` in the index as separate conflict stages instead of one
    // ordinary entry.
    EXPECT_FALSE(testing::git_result(r, {"merge", "-q", "side"}).exit.success());
    testing::write(r / "f", "resolved\n");
    ASSERT_TRUE(work::commit_all(r, "resolve"));
    EXPECT_EQ(git(r, {"cat-file", "-p", "HEAD:f"}), "resolved\n");
    // `ls-files -u` lists unmerged entries. No output means that the stages were replaced by the
    // one resolved entry.
    EXPECT_EQ(git(r, {"ls-files", "-u"}), "");
}

TEST_F(GitWork, CommitIdentityComesFromConfigurationOrEnvironment) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    // Emptying this file leaves no identity in any configuration, so the calls below depend on the
    // environment alone.
    testing::write(tmp / ".gitconfig", "");
    testing::write(r / "f", "1");
    // The author is checked before the committer. Once the author variables are set, the same call
    // fails on the committer instead.
    EXPECT_EQ(message_of([&] { work::commit_all(r, "m"); }), "Author identity is not configured");
    ::setenv("GIT_AUTHOR_NAME", "Env Author", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "author@example.com", 1);
    EXPECT_EQ(message_of([&] { work::commit_all(r, "m"); }), "Committer identity is not configured");
    ::setenv("GIT_COMMITTER_NAME", "Env Committer", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "committer@example.com", 1);
    ::setenv("GIT_AUTHOR_DATE", "@1700000000 +0200", 1);
    ::setenv("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z", 1);
    // The two dates use different notations on purpose: raw seconds with an offset for the author,
    // ISO 8601 in UTC for the committer.
    ASSERT_TRUE(work::commit_all(r, "m"));
    // 1700000000 is 22:13:20 UTC on 14 November 2023, so at +0200 it prints as 00:13:20 on the
    // 15th. The committer's 03:04:05Z comes out as 1704164645.
    EXPECT_EQ(git_line(r, {"log", "-1", "--format=%an <%ae> %at %ai|%cn <%ce> %ct"}),
              "Env Author <author@example.com> 1700000000 2023-11-15 00:13:20 +0200|"
              "Env Committer <committer@example.com> 1704164645");
    ::setenv("GIT_AUTHOR_DATE", "yesterday-ish", 1);
    // A new change is needed here, since an unchanged worktree gives commit_all nothing to commit.
    testing::write(r / "f", "2");
    // A date that cannot be read is an error; it is not replaced by the current time.
    EXPECT_THROW(work::commit_all(r, "m"), Error);
}

// ---- publish -----------------------------------------------------------------------------

TEST_F(GitWork, PublishCopiesTheBranchAndMovesItByCompareAndSwap) {
    fs::path src = source();
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "tolvo", "HEAD");
    testing::write(w / "work.txt", "done\n");
    // The dereference relies on the write just above: commit_all returns no value when nothing
    // changed.
    git::Oid first = *work::commit_all(w, "one");

    // The fourth argument is the value the caller expects the target branch to hold, with nullopt
    // for a branch that does not exist yet. The last one names the target's default branch, which
    // publish refuses to move.
    auto out = work::publish(w, src, "tolvo", std::nullopt, "main");
    EXPECT_EQ(out.kind, work::PublishOutcome::Kind::Published);
    // The new file lies at the top level, so dir/ and the other blobs are the ones the target
    // already has and are not counted.
    EXPECT_EQ(out.copied, 3u);  // commit, root tree, blob
    EXPECT_EQ(rev(src, "refs/heads/tolvo"), first.hex());
    EXPECT_EQ(git_line(src, {"reflog", "show", "--format=%gs", "refs/heads/tolvo"}), "tolvo: publish the run's tolvo");
    // The checkout's own remote-tracking ref is moved as well, so it agrees with the target
    // without a fetch.
    EXPECT_EQ(rev(w, "refs/remotes/origin/tolvo"), first.hex());
    git(src, {"fsck", "--no-dangling", "--connectivity-only"});

    // Already there: up to date, whatever the caller expected; nothing written.
    auto again = work::publish(w, src, "tolvo", hex_oid(rev(src, "main")), "main");
    EXPECT_EQ(again.kind, work::PublishOutcome::Kind::UpToDate);
    // Still a single reflog line, so the second call did not even rewrite the ref with the same
    // value.
    EXPECT_EQ(git_line(src, {"reflog", "show", "--format=%gs", "refs/heads/tolvo"}), "tolvo: publish the run's tolvo");

    // Someone moved the target's branch: Stale, and the branch keeps their value.
    testing::write(w / "work.txt", "more\n");
    git::Oid second = *work::commit_all(w, "two");
    // Plays the other writer: the branch goes back to main's tip, which makes the `first` expected
    // below out of date.
    git(src, {"update-ref", "refs/heads/tolvo", rev(src, "main")});
    try {
        work::publish(w, src, "tolvo", first, "main");
        FAIL() << "no Stale";
    } catch (const git::Stale& e) {
        // The exception carries the value found in the ref, so a caller can decide on its next
        // step without reading the ref again.
        EXPECT_EQ(e.now(), hex_oid(rev(src, "main")));
    }
    EXPECT_EQ(rev(src, "refs/heads/tolvo"), rev(src, "main"));

    // A rewritten branch is published when the target still holds the expected value.
    git(w, {"reset", "-q", "--hard", first.hex()});
    testing::write(w / "work.txt", "rewritten\n");
    git::Oid rewritten = *work::commit_all(w, "rewritten");
    // The expectation now matches what the other writer left, so the swap goes through. What
    // counts is the value in the ref, not which commits this worktree published earlier.
    EXPECT_EQ(work::publish(w, src, "tolvo", hex_oid(rev(src, "main")), "main").kind,
              work::PublishOutcome::Kind::Published);
    EXPECT_EQ(rev(src, "refs/heads/tolvo"), rewritten.hex());
    (void)second;
}

TEST_F(GitWork, PublishKeepsReplacedWorkUnderItsRunsName) {
    fs::path src = source();
    const std::string main_tip = rev(src, "main");
    // The first run's work waits for review on `tolvo`.
    fs::path w1 = tmp / "w1";
    work::make_work_checkout(src, w1, "tolvo", "refs/heads/main");
    testing::write(w1 / "one.txt", "1\n");
    // The Tolvo-Run trailer in this message later supplies the name under which the commit is
    // kept.
    git::Oid first = *work::commit_all(w1, "one\n\nTolvo-Run: 00000000000000a1\nTolvo-Task: 0001\n");
    // The final `true` asks for replaced work to be kept. Nothing is kept here because the branch
    // did not exist before.
    EXPECT_FALSE(work::publish(w1, src, "tolvo", std::nullopt, "main", true).kept);

    // A second run starts from main again: its branch lacks the first run's commit.
    fs::path w2 = tmp / "w2";
    work::make_work_checkout(src, w2, "tolvo", "refs/heads/main");
    testing::write(w2 / "two.txt", "2\n");
    git::Oid second = *work::commit_all(w2, "two\n\nTolvo-Run: 00000000000000b2\n");
    // The expected value is right, but `first` is not an ancestor of the new tip. Without a second
    // name the swap would leave it on no branch.
    auto out = work::publish(w2, src, "tolvo", first, "main", true);
    EXPECT_EQ(out.kind, work::PublishOutcome::Kind::Published);
    EXPECT_EQ(out.kept, "tolvo-00000000000000a1");
    EXPECT_EQ(rev(src, "refs/heads/tolvo-00000000000000a1"), first.hex());
    EXPECT_EQ(rev(src, "refs/heads/tolvo"), second.hex());
    EXPECT_EQ(git_line(src, {"reflog", "show", "--format=%gs", "refs/heads/tolvo-00000000000000a1"}),
              "tolvo: keep the replaced tolvo");

    // A branch that grows from the published tip replaces nothing worth keeping.
    testing::write(w2 / "two.txt", "2b\n");
    // `grown` has `second` as its parent, so moving the branch forward loses no commit.
    git::Oid grown = *work::commit_all(w2, "more");
    EXPECT_FALSE(work::publish(w2, src, "tolvo", second, "main", true).kept);

    // A name that holds other work is never moved: the next free one is taken.
    fs::path w3 = tmp / "w3";
    work::make_work_checkout(src, w3, "tolvo", "refs/heads/main");
    testing::write(w3 / "three.txt", "3\n");
    git::Oid third = *work::commit_all(w3, "three");
    // Takes the name the next publish would choose and points it at unrelated work.
    git(src, {"branch", "tolvo-00000000000000b2", main_tip});
    out = work::publish(w3, src, "tolvo", grown, "main", true);
    // `grown` has no trailer of its own; the run id comes from its parent `second`, so the search
    // goes back through the replaced commits. That name is taken, which leads to the suffix -2.
    EXPECT_EQ(out.kept, "tolvo-00000000000000b2-2");
    EXPECT_EQ(rev(src, "refs/heads/tolvo-00000000000000b2"), main_tip);
    EXPECT_EQ(rev(src, "refs/heads/tolvo-00000000000000b2-2"), grown.hex());

    // Work without a run trailer is kept under its commit; without `keep` nothing is kept.
    git(w1, {"reset", "-q", "--hard", main_tip});
    testing::write(w1 / "four.txt", "4\n");
    git::Oid fourth = *work::commit_all(w1, "four");
    // `third` and the commits below it have no run trailer, so the name falls back to the first 12
    // hex digits of the replaced commit.
    EXPECT_EQ(work::publish(w1, src, "tolvo", third, "main", true).kept, "tolvo-" + third.hex().substr(0, 12));
    git(w2, {"reset", "-q", "--hard", main_tip});
    testing::write(w2 / "five.txt", "5\n");
    work::commit_all(w2, "five");
    // The keep argument defaults to false, so `fourth` is replaced without a branch being made for
    // it.
    EXPECT_FALSE(work::publish(w2, src, "tolvo", fourth, "main").kept);
    // The complete list shows that nothing beyond the expected names was created; in particular,
    // there is no entry for `fourth`.
    EXPECT_EQ(git_line(src, {"for-each-ref", "--format=%(refname:short)", "refs/heads/tolvo-*"}),
              "tolvo-00000000000000a1\ntolvo-00000000000000b2\ntolvo-00000000000000b2-2\ntolvo-" +
                  third.hex().substr(0, 12));
}

TEST_F(GitWork, PublishRefusals) {
    fs::path src = source();
    // The worktree path does not exist, yet the message is about the default branch, so that
    // refusal comes before any repository is opened.
    EXPECT_EQ(message_of([&] { work::publish(tmp / "does-not-exist", src, "main", std::nullopt, "main"); }),
              "refusing to publish onto the default branch `main`");
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "feature", "HEAD");
    EXPECT_EQ(message_of([&] { work::publish(w, tmp / "linked", "feature", std::nullopt, "main"); }).empty(), false);
    git(src, {"worktree", "add", "-q", (tmp / "linked").string(), "feature"});
    // The empty default-branch name gets past the first refusal, so the test reaches the next one.
    // Moving a branch that is checked out would leave that checkout's files and index behind its
    // HEAD.
    EXPECT_EQ(message_of([&] { work::publish(w, src, "feature", std::nullopt, ""); }),
              "`feature` is checked out at " + fs::canonical(tmp / "linked").string() +
                  " — switch away from it and the next run will publish");
    // message_of returns "(no error)" when nothing is thrown, so this asks only for some error,
    // without fixing its wording, when the worktree lacks the branch.
    EXPECT_NE(message_of([&] { work::publish(w, src, "nope", std::nullopt, ""); }), "(no error)");
}

// ---- advance_checkout --------------------------------------------------------------------

class Advance : public GitWork {
protected:
    // The checkout under test. After SetUp it stands clean on main.
    fs::path r;
    // `a` is the tip of main and `b` the tip of next, one commit further on. Both are hex ids, and
    // they are the old and new tips `advance` passes on.
    std::string a, b;
    void SetUp() override {
        // The base fixture must be set up first, because `tmp` is used on the next line.
        GitWork::SetUp();
        r = tmp / "r";
        testing::init_repo(r);
        commit_file(r, "keep.txt", "keep\n");
        commit_file(r, "old/only.txt", "old\n");
        a = commit_file(r, "dir/f.txt", "1\n");
        git(r, {"checkout", "-q", "-b", "next"});
        // Together with the lines below this gives the update one change of each kind: a directory
        // that disappears, an edit, new files, a new directory with an executable, and a link.
        // keep.txt stays the same on both sides.
        git(r, {"rm", "-q", "-r", "old"});
        testing::write(r / "dir/f.txt", "2\n");
        testing::write(r / "dir/new.txt", "new\n");
        testing::write(r / "bin/run.sh", "#!/bin/sh\n");
        fs::permissions(r / "bin/run.sh", fs::perms::owner_exec, fs::perm_options::add);
        fs::create_symlink("../keep.txt", r / "dir/link");
        // This commit takes in all the pending changes above, not only top.txt, so `b` is a single
        // step from `a`.
        b = commit_file(r, "top.txt", "top\n");
        // Puts the files back to the state of `a`. The tests need to start there, since advancing
        // refuses a checkout that is not on main at `a`.
        git(r, {"checkout", "-q", "main"});
    }
    // An empty result means the checkout was advanced; a value explains why it was refused. That
    // is why success reads as ASSERT_FALSE(advance()) below.
    std::optional<work::AdvanceRefusal> advance(const std::string& msg = "tolvo: merge next") {
        return work::advance_checkout(r, "main", hex_oid(a), hex_oid(b), msg);
    }
};

// The tree diff names exactly the paths the walk over two whole path maps names, in the
// same order, for every kind of change: edits, additions, removals, a mode change, a file
// that becomes a link, a file that becomes a directory and back, a submodule entry, and
// subtrees that stay the same.
TEST_F(GitWork, ChangedPathsMatchThePathMapWalk) {
    const fs::path s = tmp / "diff";
    testing::init_repo(s);
    testing::write(s / "same/deep/x.txt", "x\n");
    testing::write(s / "a", "file\n");
    // Chosen for its place in the order: '-' sorts before '/', so "a-b" comes after a file "a" but
    // before "a/b". A diff that visits trees entry by entry has to get this right when `a` changes
    // between file and directory.
    testing::write(s / "a-b", "dash\n");
    testing::write(s / "mode.sh", "#!/bin/sh\n");
    testing::write(s / "kind", "file\n");
    testing::write(s / "gone/y.txt", "y\n");
    testing::write(s / "dir/edit.txt", "1\n");
    std::vector<std::string> commits{commit_file(s, "top", "1\n")};
    fs::remove(s / "a");
    testing::write(s / "a/b", "now a directory\n");
    fs::permissions(s / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::remove(s / "kind");
    fs::create_symlink("a-b", s / "kind");
    fs::remove_all(s / "gone");
    testing::write(s / "gone", "now a file\n");
    testing::write(s / "dir/edit.txt", "2\n");
    testing::write(s / "top", "2\n");
    git(s, {"add", "-A"});
    // Mode 160000 records a submodule, and any commit id will do for it. It is added after `add
    // -A`, which would otherwise drop the entry because no sub/ exists in the worktree.
    git(s, {"update-index", "--add", "--cacheinfo", "160000," + commits[0] + ",sub"});
    git(s, {"commit", "-q", "-m", "two"});
    commits.push_back(rev(s, "HEAD"));
    git(s, {"rm", "-q", "--cached", "sub"});
    // `a` is a directory at this point and has to go before a file of that name can be written.
    fs::remove_all(s / "a");
    testing::write(s / "a", "a file again\n");
    commits.push_back(commit_file(s, "new/file.txt", "n\n"));

    git::Repository repo = git::open(s);
    // The reference result: list every path of both trees and walk the two maps together. No
    // starting commit stands for an empty tree.
    const auto walk = [&](const std::optional<git::Oid>& from, const git::Oid& to) {
        const work::PathMap old_map = from ? work::tree_paths(repo.get(), *from) : work::PathMap{};
        const work::PathMap new_map = work::tree_paths(repo.get(), to);
        std::vector<std::string> out;
        work::ChangeCursor cursor;
        while (auto p = work::next_changed_path(old_map, new_map, cursor)) out.push_back(*p);
        // Sorting and removing duplicates reduces the walk to a plain ordered set. `diffed` is
        // left as it comes, so the comparison also requires it to be sorted and free of repeats.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    const auto diffed = [&](const std::optional<git::Oid>& from, const git::Oid& to) {
        std::vector<std::string> out;
        for (const work::PathChange& c : work::changed_paths(repo.get(), from, to)) out.push_back(c.path);
        return out;
    };
    // Four starting points, the empty tree and three commits, against three ends give 12 pairs.
    // Among them are reversed steps and a commit compared with itself, where both lists must be
    // empty.
    std::vector<std::optional<git::Oid>> froms{std::nullopt};
    for (const auto& c : commits) froms.push_back(hex_oid(c));
    for (const auto& from : froms) {
        for (const auto& to : commits) {
            EXPECT_EQ(diffed(from, hex_oid(to)), walk(from, hex_oid(to)))
                << (from ? from->hex() : "(empty)") << " -> " << to;
        }
    }
    // Guards the loop above, which would also pass if both methods found nothing at all.
    EXPECT_FALSE(diffed(hex_oid(commits[0]), hex_oid(commits[1])).empty());
    const auto changes = work::changed_paths(repo.get(), hex_oid(commits[0]), hex_oid(commits[1]));
    const auto mode = std::find_if(changes.begin(), changes.end(),
                                   [](const work::PathChange& c) { return c.path == "mode.sh"; });
    ASSERT_NE(mode, changes.end());
    // A change of mode alone must be reported too, with the old and new modes on its two sides.
    EXPECT_EQ(mode->before->mode, 0100644u);
    EXPECT_EQ(mode->after->mode, 0100755u);
}

TEST_F(Advance, RewritesTheChangedPathsAndMovesTheBranch) {
    // keep.txt is the same in `a` and `b`, so a staged edit to it is not in the way and must
    // survive the update.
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
    // "M" in the first column means staged. As this is the only line, the index entries of all the
    // updated paths match the new commit.
    EXPECT_EQ(git(r, {"status", "--porcelain"}), "M  keep.txt\n");
}

TEST_F(Advance, EqualTreesMoveOnlyTheRef) {
    git(r, {"checkout", "-q", "-b", "same", b});
    const std::string c = b;
    // Builds a commit with the tree of `c` and `c` as its parent, so moving to it changes no file.
    // The newline git prints after the id is removed next.
    std::string d = git(r, {"commit-tree", "-p", c, "-m", "empty", c + "^{tree}"});
    d.pop_back();
    // Leaves a local change in a tracked file. With no path to update there is nothing it could
    // block, so the call below must succeed and leave the edit alone.
    testing::write(r / "top.txt", "dirty\n");
    ASSERT_FALSE(work::advance_checkout(r, "same", hex_oid(c), hex_oid(d), "m"));
    EXPECT_EQ(testing::read(r / "top.txt"), "dirty\n");

    fs::path bare = tmp / "bare.git";
    git(tmp.path(), {"clone", "-q", "--bare", r.string(), bare.string()});
    git(bare, {"symbolic-ref", "HEAD", "refs/heads/same"});
    // The clone copied `same` after it had advanced to `d`, so it is set back to `c` for the bare
    // case to have a move to make.
    git(bare, {"update-ref", "refs/heads/same", c});
    ASSERT_FALSE(work::advance_checkout(bare, "same", hex_oid(c), hex_oid(d), "m"));
    EXPECT_EQ(rev(bare, "same"), d);
    // HEAD is put on main at `a`, so the only thing left to object to is that files would have to
    // change where no worktree exists.
    git(bare, {"symbolic-ref", "HEAD", "refs/heads/main"});
    EXPECT_EQ(message_of([&] { work::advance_checkout(bare, "main", hex_oid(a), hex_oid(b), "m"); }),
              "a bare repository has no checkout to advance");
}

TEST_F(Advance, Refusals) {
    const std::string where = r.string();
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside);
    // `setup` brings the clean checkout into the state to be refused. An empty `message` means
    // that only the hint is compared, because the text then comes from the library.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string message;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {"detached",
         [&] {
             // HEAD is still at commit `a` here, so having the right commit is not enough; the
             // branch has to be checked out as well.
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
             // Signs of two unfinished operations are present at once, which settles which one is
             // reported: the rebase.
             fs::create_directories(r / ".git/rebase-merge");
             testing::write(r / ".git/BISECT_LOG", "");
         },
         where + " has a rebase in progress", "finish or abort it first"},
        {"merge", [&] { testing::write(r / ".git/MERGE_HEAD", a + "\n"); }, where + " has a merge in progress",
         "finish or abort it first"},
        {"local changes",
         [&] {
             // Both files are touched by the update, one edited and one removed, so both must be
             // named, in path order.
             testing::write(r / "dir/f.txt", "mine\n");
             testing::write(r / "old/only.txt", "mine too\n");
         },
         where + " has uncommitted changes the update would overwrite: dir/f.txt, old/only.txt",
         "commit or stash them, then retry"},
        {"staged change",
         [&] {
             // The changed text is only in the index, as the worktree file is put back to what `a`
             // holds. Comparing files with the commit alone would miss it.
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
        // The lock has to go first, since git cannot update the index while it exists and the
        // checkout on the next line would fail.
        fs::remove(r / ".git/index.lock");
        git(r, {"checkout", "-q", "-f", "main"});
        // Removes untracked files and directories, ignored ones included, such as the blocking
        // `bin` and top.txt/. It does not reach into .git, so the markers of unfinished operations
        // are removed by hand below.
        git(r, {"clean", "-q", "-fdx"});
        fs::remove_all(r / ".git/rebase-merge");
        fs::remove(r / ".git/BISECT_LOG");
        fs::remove(r / ".git/MERGE_HEAD");
        c.setup();
        // Taken after the setup, because in the "other branch" case HEAD is not at `a`. A refusal
        // must leave it wherever it was.
        const std::string head_before = rev(r, "HEAD");
        auto refusal = advance();
        ASSERT_TRUE(refusal);
        if (!c.message.empty()) {
            EXPECT_EQ(refusal->message, c.message);
        }
        EXPECT_EQ(refusal->hint, c.hint);
        EXPECT_EQ(rev(r, "main"), a);
        EXPECT_EQ(rev(r, "HEAD"), head_before);
        // Garbage in the index would stop git at the next reset, whereas a missing index is simply
        // rebuilt by `checkout -f`.
        if (std::string(c.name) == "broken index") fs::remove(r / ".git/index");
    }
    // The update wants to create bin/run.sh, and `bin` was a link to this directory in one case. A
    // file in here would mean that the link had been followed.
    EXPECT_TRUE(fs::is_empty(outside));  // nothing was written through the link
}

TEST_F(Advance, TrackedDirectoriesMayGoButUntrackedFilesStay) {
    // The update removes old/ (its only tracked file): an untracked file there survives.
    testing::write(r / "old/mine.txt", "mine\n");
    ASSERT_FALSE(advance());
    EXPECT_EQ(testing::read(r / "old/mine.txt"), "mine\n");
    EXPECT_FALSE(fs::exists(r / "old/only.txt"));
    EXPECT_EQ(git(r, {"status", "--porcelain"}), "?? old/\n");

    // A tracked directory that becomes a file: not in the way while it holds only tracked
    // files, in the way once it holds the person's own.
    git(r, {"checkout", "-q", "-b", "flat", a});
    // Removing the tracked files also removes the directory, which makes room for a file of the
    // same name.
    git(r, {"rm", "-q", "-r", "dir"});
    const std::string flat = commit_file(r, "dir", "now a file\n");
    for (const bool with_own_file : {true, false}) {
        SCOPED_TRACE(with_own_file);
        // -B sets `side` back to `a` for each round and -f discards leftovers in tracked files, so
        // both rounds start from the same commit.
        git(r, {"checkout", "-q", "-f", "-B", "side", a});
        if (with_own_file) testing::write(r / "dir/mine.txt", "mine\n");
        auto refusal = work::advance_checkout(r, "side", hex_oid(a), hex_oid(flat), "m");
        if (with_own_file) {
            ASSERT_TRUE(refusal);
            EXPECT_EQ(refusal->message, (r / "dir").string() + " would be overwritten by the update");
            EXPECT_EQ(testing::read(r / "dir/mine.txt"), "mine\n");
            EXPECT_EQ(rev(r, "side"), a);
            // Checkout leaves untracked files in place, so without this the file would still block
            // the second round.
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
    // Read as a glob, this name matches dir/f1.txt and not itself. A lookup that treats paths as
    // patterns would find no local change and overwrite the person's edit.
    std::string g1 = commit_file(r, "dir/f[1].txt", "x\n");
    std::string g2 = commit_file(r, "dir/f[1].txt", "y\n");
    // HEAD is detached before the branch is moved back to `g1`; moving the checked-out branch
    // directly would leave the files at `g2` and show them as changes.
    git(r, {"checkout", "-q", "--detach", g1});
    git(r, {"update-ref", "refs/heads/glob", g1});
    git(r, {"checkout", "-q", "glob"});
    testing::write(r / "dir/f[1].txt", "mine\n");
    auto refusal = work::advance_checkout(r, "glob", hex_oid(g1), hex_oid(g2), "m");
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->message.find("dir/f[1].txt"), std::string::npos);

    // -f discards the edit made above, so main is clean for the ordinary update that follows.
    git(r, {"checkout", "-q", "-f", "main"});
    ASSERT_FALSE(advance());
    EXPECT_EQ(testing::read(r / "dir/new.txt"), "new\n");
}

TEST_F(Advance, FacadeParsesBothTips) {
    // These calls pass the tips as text. The old tip is parsed first, and an empty one is refused
    // rather than taken as "no commit".
    EXPECT_EQ(message_of([&] { work::advance_checkout(r, "main", "", b, "m"); }), "`` is not a sha");
    // Only 39 digits remain after substr(1); a shortened id is not accepted or looked up.
    EXPECT_EQ(message_of([&] { work::advance_checkout(r, "main", a, b.substr(1), "m"); }),
              "`" + b.substr(1) + "` is not a sha");
    EXPECT_FALSE(work::advance_checkout(r, "main", a, b, "m"));
}

// ---- the TODO.md closing commit ----------------------------------------------------------

TEST_F(GitWork, CloseTodoItemDecisions) {
    const std::string item = "- Fix the login `[auto]`";
    // The key is computed from the item's line and is what close_todo_item uses to find the item,
    // both in the base commit and on the branch.
    const std::string key = todo::item_key(item);
    const std::string shipped = "- 2026-01-02 · Fix the login · run 0123456789abcdef";
    const std::string listed = "# Work\n\n## Open\n\n" + item + "\n- Other\n";
    const std::string without = "# Work\n\n## Open\n\n- Other\n";
    // When `note` is empty the call must make no commit, and `result` is then not compared.
    struct Case {
        const char* name;
        std::optional<std::string> base_text;  // TODO.md at the run's base
        std::optional<std::string> head_text;  // TODO.md on the run branch
        std::optional<std::string> note;
        std::string result;  // TODO.md afterwards on the branch
    };
    const std::vector<Case> cases = {
        {"still listed", listed, listed, "removed the item",
         "# Work\n\n## Open\n\n- Other\n\n## Shipped\n\n" + shipped + "\n"},
        {"model removed it", listed, without, "the model had removed the item; added its Shipped line",
         "# Work\n\n## Open\n\n- Other\n\n## Shipped\n\n" + shipped + "\n"},
        {"never listed", without, without, std::nullopt, without},
        {"file deleted on the branch", listed, std::nullopt, std::nullopt, ""},
        {"invalid UTF-8 comes back replaced", listed + "- bad \xff byte\n", listed + "- bad \xff byte\n",
         "removed the item",
         "# Work\n\n## Open\n\n- Other\n- bad \xEF\xBF\xBD byte\n\n## Shipped\n\n" + shipped + "\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path src = tmp / ("src" + std::to_string(n));
        testing::init_repo(src);
        std::string base = commit_file(src, "TODO.md", *c.base_text);
        // The counter is raised only here, after the source path was built, so each case gets a
        // matching pair such as src0 and w0.
        fs::path w = tmp / ("w" + std::to_string(n++));
        work::make_work_checkout(src, w, "tolvo", "HEAD");
        testing::write(w / "other.txt", "uncommitted\n");
        if (c.head_text) {
            testing::write(w / "TODO.md", *c.head_text);
        } else {
            fs::remove(w / "TODO.md");
        }
        work::commit_all(w, "model work");
        // other.txt is tracked by now, so this is an edit a careless "commit everything" would
        // sweep into the closing commit.
        testing::write(w / "other.txt", "still uncommitted\n");
        const std::string before = rev(w, "HEAD");

        auto note = work::close_todo_item(w, base, key, shipped, "tolvo: ship the item");
        EXPECT_EQ(note, c.note);
        if (c.note) {
            // The closing commit sits directly on the previous tip, so exactly one commit was
            // added.
            EXPECT_EQ(rev(w, "HEAD^"), before);
            EXPECT_EQ(git(w, {"show", "HEAD:TODO.md"}), c.result);
            EXPECT_EQ(git(w, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}), "TODO.md\n");
            EXPECT_EQ(git(w, {"status", "--porcelain"}), " M other.txt\n");
        } else {
            EXPECT_EQ(rev(w, "HEAD"), before);
        }
    }
}

TEST_F(GitWork, CloseTodoItemKeepsAnExecutableMode) {
    fs::path src = tmp / "src";
    testing::init_repo(src);
    const std::string item = "- Ship it `[auto]`";
    testing::write(src / "TODO.md", "## Next up\n" + item + "\n");
    fs::permissions(src / "TODO.md", fs::perms::owner_exec, fs::perm_options::add);
    std::string base = commit_file(src, "x", "x");
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "tolvo", "HEAD");
    // This extra line is in no commit. The expected text further down lacks it: the new content is
    // built from the committed file and then written over the worktree's copy.
    testing::write(w / "TODO.md", "## Next up\n" + item + "\n- edited in the worktree only\n");
    { ASSERT_EQ(work::close_todo_item(w, base, todo::item_key(item), "- shipped", "m"), "removed the item"); }
    EXPECT_EQ(git_line(w, {"ls-tree", "--format=%(objectmode)", "HEAD", "TODO.md"}), "100755");
    // `ls-files -s` begins with the six-digit mode, so this checks that the index kept the execute
    // bit as well as the commit.
    EXPECT_EQ(git(w, {"ls-files", "-s", "TODO.md"}).substr(0, 6), "100755");
    EXPECT_EQ(testing::read(w / "TODO.md"), "## Next up\n\n## Shipped\n\n- shipped\n");
    EXPECT_EQ(git(w, {"status", "--porcelain"}), "");
}

TEST_F(GitWork, CloseTodoItemNeverWritesThroughALink) {
    fs::path src = tmp / "src";
    testing::init_repo(src);
    const std::string item = "- Ship it `[auto]`";
    std::string base = commit_file(src, "TODO.md", "## Next up\n" + item + "\n");
    testing::write(tmp / "victim.txt", "precious\n");

    // The model committed TODO.md as a link to a file outside the checkout: nothing to close.
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "tolvo", "HEAD");
    fs::remove(w / "TODO.md");
    // The target is absolute and outside the checkout, so writing through the link would change a
    // file that has nothing to do with the repository.
    fs::create_symlink((tmp / "victim.txt").string(), w / "TODO.md");
    ASSERT_TRUE(work::commit_all(w, "model"));
    const std::string head = rev(w, "HEAD");
    EXPECT_EQ(work::close_todo_item(w, base, todo::item_key(item), "- shipped", "m"), std::nullopt);
    EXPECT_EQ(rev(w, "HEAD"), head);

    // A link left uncommitted in the worktree is replaced, not written through.
    fs::path w2 = tmp / "w2";
    work::make_work_checkout(src, w2, "tolvo", "HEAD");
    fs::remove(w2 / "TODO.md");
    fs::create_symlink((tmp / "victim.txt").string(), w2 / "TODO.md");
    // Here the commit still holds the ordinary file, so the item is found and closed; only the
    // worktree has the link.
    EXPECT_EQ(work::close_todo_item(w2, base, todo::item_key(item), "- shipped", "m"), "removed the item");
    // A regular file now stands in the link's place, and the committed mode below is that of a
    // regular file too.
    EXPECT_FALSE(fs::is_symlink(w2 / "TODO.md"));
    EXPECT_EQ(git(w2, {"show", "HEAD:TODO.md"}), "## Next up\n\n## Shipped\n\n- shipped\n");
    EXPECT_EQ(git_line(w2, {"ls-tree", "--format=%(objectmode)", "HEAD", "TODO.md"}), "100644");

    // Covers both halves of the test: neither the committed link nor the uncommitted one was
    // written through.
    EXPECT_EQ(testing::read(tmp / "victim.txt"), "precious\n");
}

}  // namespace
}  // namespace tolvo
