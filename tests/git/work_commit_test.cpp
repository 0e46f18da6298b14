/*
 * Drives commits of a real worktree through `work::commit_all` and `work::Sweep`, and lets the git
 * command judge the commit, index and reflog they write. A test builds a repository, edits its
 * worktree, commits, then reads back trees, messages and status. `commit_all` looks for changes
 * and commits them in one call, while a `Sweep` scans when it is constructed and commits that
 * finding later. An empty result from `commit_all` means there was nothing to commit.
 */
#include "git/work_commit.hpp"

#include <gtest/gtest.h>

#include "git/oid.hpp"
#include "git/work.hpp"
#include "git/work_fixture.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
namespace work = git::work;
using testing::commit_file;
using testing::git;
using testing::git_line;
using testing::GitWork;
using testing::message_of;
using testing::rev;

// The tree id the index file of `checkout` records for its top directory (the index's
// cache of directory trees, which lets the next commit reuse every untouched subtree):
// "invalid" when the record is stale, "none" when the index carries no such record.
std::string cached_top_tree(const fs::path& checkout) {
    const std::string index = testing::read(checkout / ".git/index");
    const std::size_t at = index.find("TREE");
    // The record opens with a 4-byte signature and a 4-byte size, then the top directory's empty
    // path, closed by a NUL. With `TREE` at offset 100 the NUL is at 108 and the entry count
    // starts at 109; the size is checked first so that byte 108 can be read.
    if (at == std::string::npos || index.size() < at + 9 || index[at + 8] != '\0') return "none";
    const std::size_t nl = index.find('\n', at + 9);
    if (nl == std::string::npos) return "none";
    // An entry count of -1 marks a stale record, and no object id follows it, so the bytes after
    // the newline must not be taken for one.
    if (index.compare(at + 9, 2, "-1") == 0) return "invalid";
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Twenty raw bytes become 40 hex digits, 0x4b giving `4` then `b`, which can be compared with
    // the ids git prints.
    for (std::size_t i = nl + 1; i < nl + 21 && i < index.size(); ++i) {
        const auto b = static_cast<unsigned char>(index[i]);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// One commit has to gather edits, a deletion, a mode change, a link, new nested files and two
// states of the index, while an ignored file stays out. The ls-tree listing below is the full
// expected tree, so a missed or surplus path fails it.
TEST_F(GitWork, CommitAllTakesEveryKindOfChange) {
    fs::path src = source();
    commit_file(src, "script.sh", "echo hi\n");
    commit_file(src, "gone.txt", "bye\n");
    commit_file(src, "staged.txt", "old\n");
    fs::path w = tmp / "w";
    git::Oid start = work::make_work_checkout(src, w, "tolvo", "HEAD");

    testing::write(w / ".gitignore", "*.log\n");
    testing::write(w / "README", "changed\n");
    fs::remove(w / "gone.txt");
    fs::permissions(w / "script.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("dir/a.txt", w / "link");
    testing::write(w / "new/deep/file.txt", "new\n");
    testing::write(w / "new/debug.log", "ignored\n");
    testing::write(w / "staged.txt", "staged\n");
    git(w, {"add", "staged.txt"});
    testing::write(w / "intent.txt", "intended\n");
    // `add -N` records the path without staging its content, so a commit made from the index alone
    // would miss the text; it has to be read from the worktree.
    git(w, {"add", "-N", "intent.txt"});

    auto id = work::commit_all(w, "tolvo: iteration 1\n\nTolvo-Run: 0123456789abcdef\n");
    ASSERT_TRUE(id);
    EXPECT_EQ(rev(w, "HEAD"), id->hex());
    EXPECT_EQ(rev(w, "HEAD^"), start.hex());
    // The log output adds a newline after the body, hence two at the end where the message has
    // one.
    EXPECT_EQ(git(w, {"log", "-1", "--format=%B"}), "tolvo: iteration 1\n\nTolvo-Run: 0123456789abcdef\n\n");
    EXPECT_EQ(git_line(w, {"log", "-1", "--format=%an <%ae>|%cn"}), "morv <morv@tolvo.invalid>|morv");
    EXPECT_EQ(
        git(w, {"ls-tree", "-r", "--format=%(objectmode) %(path)", "HEAD"}),
        "100644 .gitignore\n100644 README\n100644 dir/a.txt\n100644 intent.txt\n120000 link\n100644 new/deep/file.txt\n"
        "100755 script.sh\n100644 staged.txt\n");
    EXPECT_EQ(git(w, {"cat-file", "-p", "HEAD:link"}), "dir/a.txt");
    EXPECT_EQ(git(w, {"cat-file", "-p", "HEAD:staged.txt"}), "staged\n");
    EXPECT_EQ(git(w, {"cat-file", "-p", "HEAD:intent.txt"}), "intended\n");
    // The reflog entry carries just the subject, the first line of the message, after `commit: `.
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

    work::Sweep sweep(w);
    // The list is in path order and holds differences from HEAD: staged.txt is in it although
    // index and worktree agree.
    EXPECT_EQ(sweep.changed(), (std::vector<std::string>{"README", "gone.txt", "new/n.txt", "staged.txt"}));
    // What comes after the scan waits for the next one.
    testing::write(w / "late.txt", "late\n");
    ASSERT_TRUE(sweep.commit("swept"));
    EXPECT_EQ(git(w, {"ls-tree", "-r", "--name-only", "HEAD"}), "README\ndir/a.txt\nnew/n.txt\nstaged.txt\n");
    // Git reports late.txt and nothing else, so the commit also brought the index up to date for
    // the four swept paths.
    EXPECT_EQ(git(w, {"status", "--porcelain"}), "?? late.txt\n");
    EXPECT_EQ(work::Sweep(w).changed(), std::vector<std::string>{"late.txt"});
}

TEST_F(GitWork, TheIndexRecordsTheTreeOfEveryDirectory) {
    fs::path src = source();
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "tolvo", "HEAD");
    EXPECT_EQ(cached_top_tree(w), rev(w, "HEAD^{tree}"));
    // The entries keep what the checkout saw of each written file, so that the first scan
    // compares status data instead of hashing every file again.
    EXPECT_NE(git(w, {"ls-files", "--debug", "dir/a.txt"}).find("size: 2\t"), std::string::npos);
    testing::write(w / "dir/a.txt", "edited\n");
    ASSERT_TRUE(work::commit_all(w, "one"));
    EXPECT_EQ(cached_top_tree(w), rev(w, "HEAD^{tree}"));
    // A staged change the worktree agrees with is committed from the index alone.
    testing::write(w / "dir/b.txt", "b\n");
    git(w, {"add", "dir/b.txt"});
    // Staging dir/b.txt makes the records of `dir` and of the top directory stale, since both
    // trees will change. The commit below therefore has to renew them, not merely keep them.
    EXPECT_EQ(cached_top_tree(w), "invalid");
    ASSERT_TRUE(work::commit_all(w, "two"));
    EXPECT_EQ(git(w, {"show", "--name-only", "--format=", "HEAD"}), "dir/b.txt\n");
    EXPECT_EQ(cached_top_tree(w), rev(w, "HEAD^{tree}"));
    EXPECT_EQ(git(w, {"status", "--porcelain"}), "");
}

TEST_F(GitWork, CommitAllOfAnUnchangedWorktreeDoesNothing) {
    fs::path src = source();
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "tolvo", "HEAD");
    // The index time and the reflog are taken before the call, to show that an empty result also
    // means nothing was written.
    const auto index_time = fs::last_write_time(w / ".git/index");
    const std::string reflog = git(w, {"reflog", "show", "refs/heads/tolvo"});
    EXPECT_FALSE(work::commit_all(w / "dir", "nothing"));  // any directory inside the worktree
    EXPECT_EQ(git(w, {"reflog", "show", "refs/heads/tolvo"}), reflog);
    EXPECT_EQ(fs::last_write_time(w / ".git/index"), index_time);
}

TEST_F(GitWork, CommitAllInARepositoryWithoutCommits) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    // A branch without commits is the exception to the rule that no change means no commit: even
    // without files a first commit is made. It has no parent and holds the empty tree, whose
    // well-known SHA-1 id is compared below.
    auto empty = work::commit_all(r, "first");
    ASSERT_TRUE(empty);
    EXPECT_EQ(git_line(r, {"log", "--format=%P|%s"}), "|first");
    EXPECT_EQ(git_line(r, {"rev-parse", "HEAD^{tree}"}), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    EXPECT_EQ(git_line(r, {"reflog", "show", "--format=%gs", "refs/heads/main"}), "commit (initial): first");
}

// The setting hides untracked files from status, and `commit_all` follows it: the tracked `a` is
// committed with its edit while the new `b` stays out.
TEST_F(GitWork, CommitAllHonoursShowUntrackedFilesNo) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    commit_file(r, "a", "1");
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
    // `HEAD~1` is the commit that holds `base`, so both branches change `f` from the same start
    // and the merge has to stop with a conflict.
    git(r, {"checkout", "-q", "-b", "side", "HEAD~1"});
    commit_file(r, "f", "side\n");
    git(r, {"checkout", "-q", "main"});
    commit_file(r, "f", "main\n");
    EXPECT_FALSE(testing::git_result(r, {"merge", "-q", "side"}).exit.success());
    testing::write(r / "f", "resolved\n");
    ASSERT_TRUE(work::commit_all(r, "resolve"));
    EXPECT_EQ(git(r, {"cat-file", "-p", "HEAD:f"}), "resolved\n");
    // The conflict left several versions of `f` in the index; an empty list means the commit
    // replaced them with one resolved entry.
    EXPECT_EQ(git(r, {"ls-files", "-u"}), "");
}

TEST_F(GitWork, CommitIdentityComesFromConfigurationOrEnvironment) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    // Emptying the configuration leaves the environment as the source of the identity. The
    // variables are set in stages, which shows that a missing author is reported before a missing
    // committer.
    testing::write(tmp / ".gitconfig", "");
    testing::write(r / "f", "1");
    EXPECT_EQ(message_of([&] { work::commit_all(r, "m"); }), "Author identity is not configured");
    ::setenv("GIT_AUTHOR_NAME", "Env Author", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "author@example.com", 1);
    EXPECT_EQ(message_of([&] { work::commit_all(r, "m"); }), "Committer identity is not configured");
    ::setenv("GIT_COMMITTER_NAME", "Env Committer", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "committer@example.com", 1);
    ::setenv("GIT_AUTHOR_DATE", "@1700000000 +0200", 1);
    ::setenv("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z", 1);
    ASSERT_TRUE(work::commit_all(r, "m"));
    // The offset moves the printed clock and not the instant: 22:13:20 UTC plus two hours reads
    // 00:13:20 on the next day, while `%at` stays 1700000000.
    EXPECT_EQ(git_line(r, {"log", "-1", "--format=%an <%ae> %at %ai|%cn <%ce> %ct"}),
              "Env Author <author@example.com> 1700000000 2023-11-15 00:13:20 +0200|"
              "Env Committer <committer@example.com> 1704164645");
    ::setenv("GIT_AUTHOR_DATE", "yesterday-ish", 1);
    // A new edit gives the commit something to do, so the throw comes from the unreadable date,
    // which is refused instead of being replaced by the current time.
    testing::write(r / "f", "2");
    EXPECT_THROW(work::commit_all(r, "m"), Error);
}

}  // namespace
}  // namespace tolvo
