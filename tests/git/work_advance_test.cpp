#include "git/work_advance.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "git/work_fixture.hpp"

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
        b = commit_file(r, "top.txt", "top\n");
        git(r, {"checkout", "-q", "main"});
    }
    std::optional<work::AdvanceRefusal> advance(const std::string& msg = "tolvo: merge next") {
        return work::advance_checkout(r, "main", hex_oid(a), hex_oid(b), msg);
    }
};

TEST_F(Advance, RewritesTheChangedPathsAndMovesTheBranch) {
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
    EXPECT_EQ(git(r, {"status", "--porcelain"}), "M  keep.txt\n");
}

TEST_F(Advance, EqualTreesMoveOnlyTheRef) {
    git(r, {"checkout", "-q", "-b", "same", b});
    const std::string c = b;
    std::string d = git(r, {"commit-tree", "-p", c, "-m", "empty", c + "^{tree}"});
    d.pop_back();
    testing::write(r / "top.txt", "dirty\n");
    ASSERT_FALSE(work::advance_checkout(r, "same", hex_oid(c), hex_oid(d), "m"));
    EXPECT_EQ(testing::read(r / "top.txt"), "dirty\n");

    fs::path bare = tmp / "bare.git";
    git(tmp.path(), {"clone", "-q", "--bare", r.string(), bare.string()});
    git(bare, {"symbolic-ref", "HEAD", "refs/heads/same"});
    git(bare, {"update-ref", "refs/heads/same", c});
    ASSERT_FALSE(work::advance_checkout(bare, "same", hex_oid(c), hex_oid(d), "m"));
    EXPECT_EQ(rev(bare, "same"), d);
    git(bare, {"symbolic-ref", "HEAD", "refs/heads/main"});
    EXPECT_EQ(message_of([&] { work::advance_checkout(bare, "main", hex_oid(a), hex_oid(b), "m"); }),
              "a bare repository has no checkout to advance");
}

TEST_F(Advance, Refusals) {
    const std::string where = r.string();
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside);
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string message;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {"detached",
         [&] {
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
             fs::create_directories(r / ".git/rebase-merge");
             testing::write(r / ".git/BISECT_LOG", "");
         },
         where + " has a rebase in progress", "finish or abort it first"},
        {"merge", [&] { testing::write(r / ".git/MERGE_HEAD", a + "\n"); }, where + " has a merge in progress",
         "finish or abort it first"},
        {"local changes",
         [&] {
             testing::write(r / "dir/f.txt", "mine\n");
             testing::write(r / "old/only.txt", "mine too\n");
         },
         where + " has uncommitted changes the update would overwrite: dir/f.txt, old/only.txt",
         "commit or stash them, then retry"},
        {"staged change",
         [&] {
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
        fs::remove(r / ".git/index.lock");
        git(r, {"checkout", "-q", "-f", "main"});
        git(r, {"clean", "-q", "-fdx"});
        fs::remove_all(r / ".git/rebase-merge");
        fs::remove(r / ".git/BISECT_LOG");
        fs::remove(r / ".git/MERGE_HEAD");
        c.setup();
        const std::string head_before = rev(r, "HEAD");
        auto refusal = advance();
        ASSERT_TRUE(refusal);
        if (!c.message.empty()) {
            EXPECT_EQ(refusal->message, c.message);
        }
        EXPECT_EQ(refusal->hint, c.hint);
        EXPECT_EQ(rev(r, "main"), a);
        EXPECT_EQ(rev(r, "HEAD"), head_before);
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
    EXPECT_EQ(git(r, {"status", "--porcelain"}), "?? old/\n");

    // A tracked directory that becomes a file: not in the way while it holds only tracked
    // files, in the way once it holds the person's own.
    git(r, {"checkout", "-q", "-b", "flat", a});
    git(r, {"rm", "-q", "-r", "dir"});
    const std::string flat = commit_file(r, "dir", "now a file\n");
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
    std::string g1 = commit_file(r, "dir/f[1].txt", "x\n");
    std::string g2 = commit_file(r, "dir/f[1].txt", "y\n");
    git(r, {"checkout", "-q", "--detach", g1});
    git(r, {"update-ref", "refs/heads/glob", g1});
    git(r, {"checkout", "-q", "glob"});
    testing::write(r / "dir/f[1].txt", "mine\n");
    auto refusal = work::advance_checkout(r, "glob", hex_oid(g1), hex_oid(g2), "m");
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->message.find("dir/f[1].txt"), std::string::npos);

    git(r, {"checkout", "-q", "-f", "main"});
    ASSERT_FALSE(advance());
    EXPECT_EQ(testing::read(r / "dir/new.txt"), "new\n");
}

TEST_F(Advance, FacadeParsesBothTips) {
    EXPECT_EQ(message_of([&] { work::advance_checkout(r, "main", "", b, "m"); }), "`` is not a sha");
    EXPECT_EQ(message_of([&] { work::advance_checkout(r, "main", a, b.substr(1), "m"); }),
              "`" + b.substr(1) + "` is not a sha");
    EXPECT_FALSE(work::advance_checkout(r, "main", a, b, "m"));
}

}  // namespace
}  // namespace tolvo
