/*
 * Copies real repositories with make_work_checkout and clone_sibling, then reads the copies back
 * through the git command, so libgit2's work is judged by a second implementation. The tests put
 * sources and destinations side by side under `tmp`. A returned start id is compared with what
 * `git rev-parse` gives in the source, and a refused call must throw without having written where
 * it should not.
 */
#include "git/work.hpp"

#include <gtest/gtest.h>

#include "git/liberror.hpp"
#include "git/oid.hpp"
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

TEST_F(GitWork, WorkCheckoutBorrowsObjectsAndStartsOnItsBranch) {
    fs::path src = source();
    fs::path dst = tmp / "runs/1/work";
    git::Oid start = work::make_work_checkout(src, dst, "tolvo", "refs/heads/main");
    EXPECT_EQ(start.hex(), rev(src, "main"));

    // The borrowed object directory is written as an absolute path with links resolved, hence
    // fs::canonical on the expected side.
    EXPECT_EQ(testing::read(dst / ".git/objects/info/alternates"), fs::canonical(src / ".git").string() + "/objects\n");
    EXPECT_NE(git(dst, {"count-objects", "-v"}).find("count: 0\n"), std::string::npos);
    EXPECT_EQ(git_line(dst, {"config", "user.name"}), "morv");
    EXPECT_EQ(git_line(dst, {"config", "user.email"}), work::work_identity().email);
    EXPECT_EQ(git_line(dst, {"config", "remote.origin.url"}), src.string());
    EXPECT_EQ(git_line(dst, {"config", "remote.origin.fetch"}), "+refs/heads/*:refs/remotes/origin/*");
    // git_result is needed here because `git config` exits with an error for an unset key, which
    // git() would count as a test failure. The new branch has no upstream.
    EXPECT_FALSE(testing::git_result(dst, {"config", "branch.tolvo.remote"}).exit.success());
    // rev returns an empty string for a name that does not resolve, so this states that the ref is
    // absent.
    EXPECT_EQ(rev(dst, "refs/remotes/origin/HEAD"), "");

    EXPECT_EQ(git_line(dst, {"symbolic-ref", "HEAD"}), "refs/heads/tolvo");
    EXPECT_EQ(rev(dst, "refs/heads/tolvo"), start.hex());
    EXPECT_EQ(rev(dst, "refs/remotes/origin/main"), start.hex());
    EXPECT_EQ(rev(dst, "refs/remotes/origin/feature"), rev(src, "feature"));
    // The reflog quotes the revision as the caller spelled it, not the id it resolved to.
    EXPECT_EQ(git_line(dst, {"reflog", "show", "--format=%gs", "refs/heads/tolvo"}),
              "branch: Created from refs/heads/main");
    EXPECT_EQ(testing::read(dst / "dir/a.txt"), "a\n");
    // Empty output needs HEAD, index and worktree to agree; files written without a matching index
    // would be listed here.
    EXPECT_EQ(git(dst, {"status", "--porcelain"}), "");
}

TEST_F(GitWork, WorkCheckoutStartRevisions) {
    fs::path src = source();
    // An annotated tag is an object with an id of its own, so the equality below holds only if the
    // start is peeled to the commit.
    git(src, {"tag", "-a", "-m", "release", "v1", "HEAD~1"});
    git::Oid at_tag = work::make_work_checkout(src, tmp / "t", "tolvo", "v1");
    EXPECT_EQ(at_tag.hex(), rev(src, "HEAD~1"));
    EXPECT_FALSE(fs::exists(tmp / "t/dir/a.txt"));
    EXPECT_EQ(git_line(tmp / "t", {"reflog", "show", "--format=%gs", "refs/heads/tolvo"}), "branch: Created from v1");

    const std::string unresolved = message_of([&] { work::make_work_checkout(src, tmp / "n", "tolvo", "nope"); });
    // Only the text before the first ": " is fixed; what follows it is left open.
    EXPECT_EQ(unresolved.substr(0, unresolved.find(": ")), "`nope` does not resolve in " + src.string());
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
    // --cacheinfo adds the entry to the index without a file in the worktree. write-tree and
    // commit-tree then make a commit that no branch points to, so the checkout is asked for by id.
    git(src, {"update-index", "--add", "--cacheinfo", "100644," + blob + "," + std::string(300, 'n')});
    const std::string tree = git_line(src, {"write-tree"});
    const std::string commit = git_line(src, {"commit-tree", tree, "-p", "HEAD", "-m", "long name"});
    try {
        work::make_work_checkout(src, tmp / "w", "tolvo", commit);
        ADD_FAILURE() << "a file name no directory can hold was checked out";
    } catch (const git::LibError& e) {
        // The indexes below need both entries, so a wrong size ends the test here. The failed step
        // comes first, then libgit2's own error in brackets.
        ASSERT_EQ(e.chain().size(), 2u) << e.message();
        EXPECT_EQ(e.chain()[0], "checking out " + commit);
        EXPECT_EQ(e.chain()[1].front(), '[') << e.message();
        EXPECT_EQ(e.chain()[1].back(), ']') << e.message();
        EXPECT_LT(e.code(), 0);
    }
}

TEST_F(GitWork, WorkCheckoutOfALinkedWorktreeUsesTheSharedObjects) {
    fs::path src = source();
    // In a linked worktree `.git` is a file, and the objects stay in the main repository. HEAD is
    // the worktree's own, so "HEAD" below means `feature`.
    git(src, {"worktree", "add", "-q", (tmp / "linked").string(), "feature"});
    work::make_work_checkout(tmp / "linked", tmp / "w", "tolvo", "HEAD");
    EXPECT_EQ(testing::read(tmp / "w/.git/objects/info/alternates"),
              fs::canonical(src / ".git").string() + "/objects\n");
    EXPECT_EQ(rev(tmp / "w", "tolvo"), rev(src, "feature"));
}

TEST_F(GitWork, SiblingCheckoutTakesTheCommittedStateOfItsBranch) {
    fs::path sib = tmp / "sib";
    testing::init_repo(sib, "trunk");
    std::string tip = commit_file(sib, "f", "committed\n");
    testing::write(sib / "f", "edited\n");
    work::clone_sibling(sib, tmp / "s1");
    EXPECT_EQ(git_line(tmp / "s1", {"symbolic-ref", "HEAD"}), "refs/heads/trunk");
    EXPECT_EQ(testing::read(tmp / "s1/f"), "committed\n");

    // A detached HEAD names no branch to follow: the clone lands on `main` at the same commit,
    // although the source has only `trunk`.
    git(sib, {"checkout", "-q", "--detach"});
    work::clone_sibling(sib, tmp / "s2");
    EXPECT_EQ(git_line(tmp / "s2", {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(rev(tmp / "s2", "main"), tip);
}

}  // namespace
}  // namespace tolvo
