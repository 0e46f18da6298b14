// Landing a branch on the default branch and the merge of two commits in the object store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "git/merge.hpp"
#include "git/liberror.hpp"
#include "git/setup.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::git_line;
using testing::rev;

using testing::message_of;

// Every test starts with one commit on `main`, kept in `base`. Its three-line file lets two
// branches edit the same line for a conflict, or different files for a clean merge.
class GitMerge : public testing::GitTest {
protected:
    void SetUp() override {
        r = repo_with_commit("r", "shared.txt", "line 1\nline 2\nline 3\n");
        base = rev(r, "HEAD");
    }
    fs::path r;
    std::string base;

    // A `tolvo` branch off `from` with `files` committed on it; HEAD goes back to main.
    std::string branch_with(const std::string& from, const std::vector<std::pair<std::string, std::string>>& files) {
        // `-B` creates the branch or resets an existing one, so a test can call this twice and get
        // a new `tolvo` each time.
        git(r, {"checkout", "-q", "-B", "tolvo", from});
        for (const auto& [p, c] : files) testing::write(r / p, c);
        git(r, {"add", "-A"});
        git(r, {"commit", "-q", "-m", "run work"});
        std::string tip = rev(r, "HEAD");
        // Without going back, `tolvo` would stay checked out, and the commits a test makes next
        // would land on it instead of on `main`.
        git(r, {"checkout", "-q", "main"});
        return tip;
    }
};

// ---- merge_tree --------------------------------------------------------------------------

TEST_F(GitMerge, MergeTreeAnswers) {
    // The two sides touch different files, so the merge is clean and `shared.txt` must come out
    // with their text.
    std::string theirs = branch_with(base, {{"new.txt", "n\n"}, {"shared.txt", "line 1\nline 2\nline 3 theirs\n"}});
    std::string ours = commit_file(r, "other.txt", "o\n");
    auto clean = git::merge_tree(r, "Merge branch 'tolvo'\n", ours, theirs);
    ASSERT_TRUE(clean.merged);
    // The parent order carries meaning: ours is first, so `git log --first-parent` keeps following
    // the default branch.
    EXPECT_EQ(git_line(r, {"log", "-1", "--format=%P", clean.merged->hex()}), ours + " " + theirs);
    // The message is stored as given; the second newline is the one `git log` prints after the
    // body.
    EXPECT_EQ(git(r, {"log", "-1", "--format=%B", clean.merged->hex()}), "Merge branch 'tolvo'\n\n");
    EXPECT_EQ(git(r, {"show", clean.merged->hex() + ":shared.txt"}), "line 1\nline 2\nline 3 theirs\n");
    EXPECT_EQ(rev(r, "main"), ours);  // no ref moved

    std::string conflicting = branch_with(base, {{"shared.txt", "line 1\nTHEIRS\nline 3\n"}, {"b.txt", "t\n"}});
    testing::write(r / "b.txt", "o\n");
    std::string ours2 = commit_file(r, "shared.txt", "line 1\nOURS\nline 3\n");
    // The style changes how conflict markers are written, not which paths conflict, so the sorted
    // list has to be the same for all three.
    for (const char* style : {"merge", "diff3", "zdiff3"}) {
        git(r, {"config", "merge.conflictStyle", style});
        auto out = git::merge_tree(r, "m", ours2, conflicting);
        EXPECT_FALSE(out.merged) << style;
        EXPECT_EQ(out.conflicts, (std::vector<std::string>{"b.txt", "shared.txt"})) << style;
    }
    // An unknown style is an error, not a silent fall back to the default. It is unset again below
    // so that the later messages are about their own causes.
    git(r, {"config", "merge.conflictStyle", "fancy"});
    EXPECT_THROW(git::merge_tree(r, "m", ours2, conflicting), Error);
    git(r, {"config", "--unset", "merge.conflictStyle"});

    // An abbreviated id is refused even though it would name an existing commit; callers have to
    // pass the full one.
    EXPECT_EQ(message_of([&] { git::merge_tree(r, "m", ours.substr(0, 12), theirs); }),
              "`" + ours.substr(0, 12) + "` is not a sha");
    // Emptying the user config takes the author identity away, and a merge commit cannot be
    // written without one. This check comes last because later commits in the test would fail as
    // well.
    testing::write(tmp / ".gitconfig", "");
    EXPECT_EQ(message_of([&] { git::merge_tree(r, "m", ours, theirs); }),
              "no author identity: set user.name and user.email");
}

// ---- merge -------------------------------------------------------------------------------

TEST_F(GitMerge, AlreadyInLeavesEverythingAlone) {
    git(r, {"branch", "tolvo"});
    const std::string reflog = git(r, {"reflog", "show", "main"});
    // Both branches point at `base`, so there is nothing to land and the answer carries the
    // target's tip.
    auto same = git::merge(r, "tolvo");
    ASSERT_TRUE(std::holds_alternative<git::AlreadyIn>(same));
    EXPECT_EQ(std::get<git::AlreadyIn>(same).tip, base);

    std::string ahead = commit_file(r, "more.txt", "m\n");
    // Now `main` is one commit ahead and `tolvo` is its ancestor. The tip reported is that of
    // `main`, not of the branch that was offered.
    auto behind = git::merge(r, "tolvo", "main");
    ASSERT_TRUE(std::holds_alternative<git::AlreadyIn>(behind));
    EXPECT_EQ(std::get<git::AlreadyIn>(behind).tip, ahead);
    (void)reflog;
}

TEST_F(GitMerge, FastForwardOfARefNobodyHasCheckedOut) {
    std::string tip = branch_with(base, {{"new.txt", "n\n"}});
    // Detaching HEAD leaves `main` checked out nowhere, so the ref can move without touching any
    // files, and `checkout` in the result stays empty.
    git(r, {"checkout", "-q", "--detach"});
    auto out = git::merge(r, "tolvo");
    ASSERT_TRUE(std::holds_alternative<git::Landed>(out));
    const auto& landed = std::get<git::Landed>(out);
    EXPECT_EQ(landed.old_tip, base);
    // A fast-forward makes no new commit: the new tip is exactly the branch's own.
    EXPECT_EQ(landed.new_tip, tip);
    EXPECT_FALSE(landed.checkout);
    EXPECT_EQ(rev(r, "main"), tip);
    EXPECT_EQ(git_line(r, {"reflog", "show", "-1", "--format=%gs", "main"}), "tolvo: fast-forward to tolvo");
}

TEST_F(GitMerge, FastForwardAdvancesTheCheckout) {
    std::string tip = branch_with(base, {{"bin/run.sh", "#!/bin/sh\n"}});
    // Back on `tolvo` to add what plain text files do not cover, an executable bit and a symlink.
    // `tip` is taken again because the branch moves on by one commit.
    git(r, {"checkout", "-q", "tolvo"});
    fs::permissions(r / "bin/run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("shared.txt", r / "link");
    tip = commit_file(r, "x.txt", "x\n");
    git(r, {"checkout", "-q", "main"});

    auto out = git::merge(r, "tolvo");
    ASSERT_TRUE(std::holds_alternative<git::Landed>(out));
    // The path is reported in resolved form, so the expected value is made canonical too.
    EXPECT_EQ(std::get<git::Landed>(out).checkout, fs::canonical(r));
    EXPECT_EQ(rev(r, "main"), tip);
    EXPECT_EQ(git_line(r, {"reflog", "show", "-1", "--format=%gs", "main"}), "tolvo: fast-forward to tolvo");
    // An empty status means the index and the files both match the new tip. Moving the ref alone
    // would make the landed files show up as staged deletions.
    EXPECT_EQ(git(r, {"status", "--porcelain"}), "");
    struct stat st {};
    // `stat` follows symlinks, which is fine for a regular file; the link itself is checked
    // separately below.
    ASSERT_EQ(::stat((r / "bin/run.sh").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_TRUE(fs::is_symlink(r / "link"));

    // Landing the same branch again finds it already contained, so a repeated call does no harm.
    auto again = git::merge(r, "tolvo");
    EXPECT_TRUE(std::holds_alternative<git::AlreadyIn>(again));
}

TEST_F(GitMerge, DivergedHistoriesGetAMergeCommit) {
    std::string theirs = branch_with(base, {{"new.txt", "n\n"}});
    // A commit on `main` after the branch point rules out a fast-forward.
    std::string ours = commit_file(r, "other.txt", "o\n");
    auto out = git::merge(r, "tolvo");
    ASSERT_TRUE(std::holds_alternative<git::Landed>(out));
    const auto& landed = std::get<git::Landed>(out);
    EXPECT_EQ(landed.old_tip, ours);
    // The merge commit's id is not known in advance, so the reported tip is compared with where
    // `main` now stands.
    EXPECT_EQ(rev(r, "main"), landed.new_tip);
    EXPECT_EQ(git_line(r, {"log", "-1", "--format=%P|%s", "main"}), ours + " " + theirs + "|Merge branch 'tolvo'");
    EXPECT_EQ(git_line(r, {"reflog", "show", "-1", "--format=%gs", "main"}), "tolvo: merge tolvo");
    // The checkout follows the merge as well: their file is on disk and the status is empty.
    EXPECT_EQ(testing::read(r / "new.txt"), "n\n");
    EXPECT_EQ(git(r, {"status", "--porcelain"}), "");
}

TEST_F(GitMerge, RefusalsAndErrorsMoveNothing) {
    const std::string where = r.string();
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string message;  // of the refusal, or of the error when `error`
        std::string hint;
        bool error = false;
    };
    // Refusals come back as a value with a message and a hint; a missing branch or unrelated
    // histories throw. The setups run inside the loop, after the reset, so each may assume that
    // both branches are at `base`.
    const std::vector<Case> cases = {
        {"conflict",
         [&] {
             branch_with(base, {{"shared.txt", "line 1\nTHEIRS\nline 3\n"}});
             commit_file(r, "shared.txt", "line 1\nOURS\nline 3\n");
         },
         "merging `tolvo` into `main` conflicts", "conflicting: shared.txt"},
        {"merge in progress",
         [&] {
             branch_with(base, {{"new.txt", "n\n"}});
             commit_file(r, "other.txt", "o\n");
             // The presence of `MERGE_HEAD` is how git marks an unfinished merge, so writing the
             // file is enough to imitate one.
             testing::write(r / ".git/MERGE_HEAD", base + "\n");
         },
         where + " has a merge in progress", "finish or abort it first"},
        {"bisect on a fast-forward",
         [&] {
             // `main` has not moved, so no merge commit would be needed, and the operation in
             // progress still has to stop the update.
             branch_with(base, {{"new.txt", "n\n"}});
             testing::write(r / ".git/BISECT_LOG", "");
         },
         where + " has a bisect in progress", "finish or abort it first"},
        {"uncommitted change in the way",
         [&] {
             // The branch changes the same file that has an uncommitted edit, so updating the
             // checkout would lose that edit.
             branch_with(base, {{"shared.txt", "changed\n"}});
             testing::write(r / "shared.txt", "local edit\n");
         },
         where + " has uncommitted changes the update would overwrite: shared.txt", "commit or stash them, then retry"},
        {"missing branch",
         [&] {
             git(r, {"branch", "-D", "tolvo"});
         },
         "no branch `tolvo` in " + where, "", true},
        {"unrelated histories",
         [&] {
             // An orphan branch starts without a parent, so the two histories share no commit and
             // there is no base to merge from.
             git(r, {"branch", "-D", "tolvo"});
             git(r, {"checkout", "-q", "--orphan", "tolvo"});
             git(r, {"rm", "-q", "-rf", "."});
             commit_file(r, "alien.txt", "a\n");
             git(r, {"checkout", "-q", "main"});
         },
         "merging tolvo into main", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `main` is checked out before `tolvo` is moved, because git refuses to force a branch
        // that is checked out. `-f` discards edits left by the previous case.
        git(r, {"checkout", "-q", "-f", "main"});
        git(r, {"reset", "-q", "--hard", base});
        git(r, {"branch", "-f", "tolvo", base});
        git(r, {"clean", "-q", "-fdx"});
        fs::remove(r / ".git/MERGE_HEAD");
        fs::remove(r / ".git/BISECT_LOG");
        c.setup();
        // Taken after the setup, so the commits and local edits it made are part of the state that
        // must not change.
        const std::string main_before = rev(r, "main");
        const std::string files_before = git(r, {"status", "--porcelain"});
        if (c.error) {
            const std::string msg = message_of([&] { git::merge(r, "tolvo"); });
            // Only the beginning is compared for errors, since further text may follow the
            // context.
            EXPECT_EQ(msg.substr(0, c.message.size()), c.message);
        } else {
            auto out = git::merge(r, "tolvo");
            ASSERT_TRUE(std::holds_alternative<git::Refused>(out));
            EXPECT_EQ(std::get<git::Refused>(out).message, c.message);
            EXPECT_EQ(std::get<git::Refused>(out).hint, c.hint);
        }
        EXPECT_EQ(rev(r, "main"), main_before);
        // Comparing the status with the earlier one, not with an empty string, lets the local edit
        // of the uncommitted-change case count as preserved.
        EXPECT_EQ(git(r, {"status", "--porcelain"}), files_before);
        if (std::string(c.name) == "missing branch") git(r, {"branch", "tolvo", base});
    }
}

TEST_F(GitMerge, UnbornTargetTakesTheBranch) {
    fs::path fresh = tmp / "fresh";
    testing::init_repo(fresh);
    // The first commit of this repository goes on `tolvo`, so `main` has no commit at all yet.
    git(fresh, {"checkout", "-q", "-b", "tolvo"});
    std::string tip = commit_file(fresh, "f.txt", "f\n");
    fs::remove(fresh / "f.txt");
    // `--orphan` makes HEAD point at a branch without commits but keeps the index and the files.
    // Both are cleared next, so that the landing starts from an empty tree.
    git(fresh, {"checkout", "-q", "--orphan", "main"});
    git(fresh, {"rm", "-q", "-rf", "--cached", "."});
    fs::remove(fresh / "f.txt");

    auto out = git::merge(fresh, "tolvo", "main");
    ASSERT_TRUE(std::holds_alternative<git::Landed>(out));
    // An empty string stands for "no previous tip", because an unborn branch has no commit to
    // name.
    EXPECT_EQ(std::get<git::Landed>(out).old_tip, "");
    EXPECT_EQ(std::get<git::Landed>(out).checkout, fs::canonical(fresh));
    EXPECT_EQ(rev(fresh, "main"), tip);
    // The file was removed above, so its presence shows that the landing wrote the branch's files
    // out.
    EXPECT_EQ(testing::read(fresh / "f.txt"), "f\n");
    EXPECT_EQ(git(fresh, {"status", "--porcelain"}), "");
}

TEST_F(GitMerge, TargetInALinkedWorktreeIsAdvancedThere) {
    std::string tip = branch_with(base, {{"new.txt", "n\n"}});
    git(r, {"branch", "release", base});
    // `release` is checked out in a second worktree while `r` itself stays on `main`.
    git(r, {"worktree", "add", "-q", (tmp / "rel").string(), "release"});
    auto out = git::merge(r, "tolvo", "release");
    ASSERT_TRUE(std::holds_alternative<git::Landed>(out));
    // The merge is asked for in `r`, but the files to update are in the worktree that holds the
    // target, so that is the checkout reported and the place where the new file appears.
    EXPECT_EQ(std::get<git::Landed>(out).checkout, fs::canonical(tmp / "rel"));
    EXPECT_EQ(testing::read(tmp / "rel/new.txt"), "n\n");
    EXPECT_EQ(rev(r, "release"), tip);
}

}  // namespace
}  // namespace tolvo
