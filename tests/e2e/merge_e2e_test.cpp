// `tolvo merge` as a person runs it: the built binary against a registered checkout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "git_fixture.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"
#include "task.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::git_line;
using testing::rev;

// Builds a small repository, registers it as `app` in a temporary home, and runs the merge command
// on branches made for each test. Tests put commits on `tolvo`, write tasks in review that name a
// branch, and then compare the command's output with the refs, the working files and the task
// states. A task is settled only when a landed commit names it in a `Tolvo-Task` line. The
// successful cases cover a checkout that is updated and a bare move of the ref, while the refused
// ones must leave main and the tasks as they were.
class MergeE2E : public testing::TolvoGitTest {
protected:
    void SetUp() override {
        repo = repo_with_commit("repo", "f.txt", "one\ntwo\nthree\n");
        base = rev(repo, "HEAD");
        // `app` has an explicit path, so it is found without regard to `root`. The last test does
        // the opposite and leaves the path out.
        testing::write(home / "repos.toml",
                       "root = \"" + (tmp / "root").string() + "\"\n\n[repos.app]\npath = \"" + repo.string() + "\"\n");
    }

    // A `tolvo` branch with `files` committed on it (from `from`); HEAD goes back to main.
    std::string run_branch(const std::vector<std::pair<std::string, std::string>>& files, const std::string& from) {
        // `-B` resets an existing `tolvo`, so the helper can be called again for each refusal
        // case.
        git(repo, {"checkout", "-q", "-B", "tolvo", from});
        for (const auto& [p, c] : files) testing::write(repo / p, c);
        // This stages everything in the working tree, so leftovers from an earlier step would end
        // up on the branch. `files` must also change something, because git refuses an empty
        // commit.
        git(repo, {"add", "-A"});
        git(repo, {"commit", "-q", "-m", "run work"});
        std::string tip = rev(repo, "HEAD");
        git(repo, {"checkout", "-q", "main"});
        return tip;
    }

    void task_in_review(const std::string& id, const std::string& branch) {
        Task t = Task::make(id, "review me " + id, "");
        t.status = TaskStatus::Review;
        t.branch = branch;
        taskstore::write_task(home, "app", t);
    }

    std::string status_of(const std::string& id) {
        return std::string(task::to_string(taskstore::find_task(home, "app", id).status));
    }

    fs::path repo;
    std::string base;
};

TEST_F(MergeE2E, FastForwardUpdatesTheCheckoutAndSettlesReviews) {
    git(repo, {"checkout", "-q", "-b", "tolvo"});
    testing::write(repo / "bin/run.sh", "#!/bin/sh\necho run\n");
    fs::permissions(repo / "bin/run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("f.txt", repo / "link");
    // The script and the link are still uncommitted here and have to go in with this commit, or
    // the empty `status` expected after the merge would list them as untracked. The message names
    // tasks 0001 and 0003, but 0003 is put in review only for the second merge.
    std::string tip = commit_file(repo, "f.txt", "one\ntwo\nthree\nfour\n",
                                  "run work\n\nTolvo-Run: 0123456789abcdef\nTolvo-Task: 0001\nTolvo-Task: 0003\n");
    git(repo, {"checkout", "-q", "main"});
    task_in_review("0001", "tolvo");
    task_in_review("0002", "tolvo/other");

    auto r = tolvo({"merge", "app"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "main: " + base.substr(0, 8) + ".." + tip.substr(0, 8) +
                         "  ← tolvo  (your checkout was updated)\n"
                         "it is local: `git -C " +
                         repo.string() +
                         " push` sends it on\n"
                         "task 0001: review → done\n");
    EXPECT_EQ(rev(repo, "main"), tip);
    EXPECT_EQ(git_line(repo, {"reflog", "show", "-1", "--format=%gs", "main"}), "tolvo: fast-forward to tolvo");
    // An empty status means that the index and the files moved along with the ref. The checks
    // after it cover the executable bit and the symlink, which a plain copy of contents would
    // lose.
    EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
    struct stat st {};
    ASSERT_EQ(::stat((repo / "bin/run.sh").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_TRUE(fs::is_symlink(repo / "link"));
    EXPECT_EQ(status_of("0001"), "done");
    EXPECT_EQ(status_of("0002"), "review");

    // The commit naming 0003 is already on main, so this merge has nothing to move, yet it still
    // settles the task and deletes the branch.
    task_in_review("0003", "tolvo");
    auto again = tolvo({"merge", "app", "tolvo", "--delete"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "main already has tolvo\ntask 0003: review → done\ndeleted tolvo\n");
    // `rev` gives an empty string for a ref that does not exist.
    EXPECT_EQ(rev(repo, "refs/heads/tolvo"), "");
}

// A task in review names the branch, but its commits are not on it (they went elsewhere, or
// were replaced): merging the branch does not close it.
TEST_F(MergeE2E, OnlyTasksWhoseCommitsLandedAreDone) {
    git(repo, {"checkout", "-q", "-b", "tolvo"});
    // Only 0002 is both named by a commit and in review on this branch. 0001 has the branch but no
    // commit naming it, and 0003 has neither.
    commit_file(repo, "a.txt", "a\n", "first\n\nTolvo-Run: 00000000000000a1\nTolvo-Task: 0002\n");
    commit_file(repo, "b.txt", "b\n", "second\n\nTolvo-Run: 00000000000000a1\n");
    git(repo, {"checkout", "-q", "main"});
    task_in_review("0001", "tolvo");
    task_in_review("0002", "tolvo");
    task_in_review("0003", "tolvo-00000000000000b2");

    auto r = tolvo({"merge", "app"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(" push` sends it on\ntask 0002: review → done\n")) << r.out;
    EXPECT_EQ(status_of("0001"), "review");
    EXPECT_EQ(status_of("0002"), "done");
    EXPECT_EQ(status_of("0003"), "review");
}

TEST_F(MergeE2E, DivergedHistoriesMakeAMergeCommitAndMoveTheRef) {
    std::string theirs = run_branch({{"new.txt", "n\n"}}, base);
    std::string ours = commit_file(repo, "other.txt", "o\n");
    // With HEAD detached, main is not checked out anywhere, so the merge moves only the ref and
    // the output suggests `switch main`.
    git(repo, {"checkout", "-q", "--detach"});

    auto r = tolvo({"merge", "app"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string merged = rev(repo, "main");
    EXPECT_EQ(r.out, "main: " + ours.substr(0, 8) + ".." + merged.substr(0, 8) + "  ← tolvo  (ref moved — `git -C " +
                         repo.string() + " switch main` to see it)\nit is local: `git -C " + repo.string() +
                         " push` sends it on\n");
    // `%P` lists the parents in order: main's own commit must come first and the merged branch
    // second.
    EXPECT_EQ(git_line(repo, {"log", "-1", "--format=%P|%B", "main"}), ours + " " + theirs + "|Merge branch 'tolvo'");
    EXPECT_EQ(git_line(repo, {"reflog", "show", "-1", "--format=%gs", "main"}), "tolvo: merge tolvo");
}

TEST_F(MergeE2E, RefusalsAndFailuresMoveNothing) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::vector<std::string> args;
        std::string err;
    };
    const std::string where = repo.string();
    const std::vector<Case> cases = {
        {"conflict",
         [&] {
             // Both sides rewrite the second line of the same base file, which git cannot merge by
             // itself.
             run_branch({{"f.txt", "one\nTHEIRS\nthree\n"}}, base);
             commit_file(repo, "f.txt", "one\nOURS\nthree\n");
         },
         {"merge", "app"},
         "error: merging `tolvo` into `main` conflicts — conflicting: f.txt\n"},
        {"uncommitted change",
         [&] {
             run_branch({{"f.txt", "changed\n"}}, base);
             testing::write(repo / "f.txt", "my edit\n");
         },
         {"merge", "app"},
         "error: " + where +
             " has uncommitted changes the update would overwrite: f.txt — commit or stash them, "
             "then retry\n"},
        {"untracked file in the way",
         [&] {
             run_branch({{"new.txt", "n\n"}}, base);
             testing::write(repo / "new.txt", "mine\n");
         },
         {"merge", "app"},
         "error: " + (repo / "new.txt").string() + " would be overwritten by the update — move it aside, then retry\n"},
        {"rebase in progress",
         [&] {
             run_branch({{"new.txt", "n\n"}}, base);
             // An empty directory of this name is enough for the command to report a rebase in
             // progress.
             fs::create_directories(repo / ".git/rebase-merge");
         },
         {"merge", "app"},
         "error: " + where + " has a rebase in progress — finish or abort it first\n"},
        {"missing branch", [] {}, {"merge", "app", "nope"}, "error: no branch `nope` in " + where + "\n"},
        {"unknown repository", [] {}, {"merge", "nope"}, "error: no such repository `nope`\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from `base` with a clean tree. The forced checkout and the reset drop
        // edits and commits, and `clean` drops untracked files. It does not reach inside `.git`,
        // so the rebase directory is removed separately.
        git(repo, {"checkout", "-q", "-f", "main"});
        git(repo, {"reset", "-q", "--hard", base});
        git(repo, {"clean", "-q", "-fdx"});
        fs::remove_all(repo / ".git/rebase-merge");
        task_in_review("0001", "tolvo");
        c.setup();
        // Read after `setup`, because the conflict case commits on main itself.
        const std::string main_before = rev(repo, "main");
        auto r = tolvo(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(rev(repo, "main"), main_before);
        EXPECT_EQ(status_of("0001"), "review");
    }
}

TEST_F(MergeE2E, DeleteKeepsACheckedOutBranchAndTheDefaultBranch) {
    run_branch({{"new.txt", "n\n"}}, base);
    // Git refuses to delete a branch that a linked worktree has checked out. The merge has
    // succeeded by then, so the exit code stays 0 and the refusal is only reported.
    git(repo, {"worktree", "add", "-q", (tmp / "wt").string(), "tolvo"});
    auto r = tolvo({"merge", "app", "tolvo", "--delete"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("kept tolvo: deleting tolvo: cannot delete branch 'tolvo' checked out at '" +
                         fs::canonical(tmp / "wt").string() + "'\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(rev(repo, "refs/heads/tolvo"), "");

    auto m = tolvo({"merge", "app", "main", "--delete"});
    ASSERT_EQ(m.code, 0) << m.err;
    EXPECT_EQ(m.out, "main already has main\nkept main: it is the default branch\n");
    EXPECT_NE(rev(repo, "refs/heads/main"), "");
}

TEST_F(MergeE2E, EmptyDefaultBranchShowsEmpty) {
    fs::path fresh = tmp / "fresh";
    testing::init_repo(fresh);
    git(fresh, {"checkout", "-q", "-b", "tolvo"});
    std::string tip = commit_file(fresh, "a.txt", "a\n");
    // The orphan checkout leaves main without a commit but keeps the index and files of `tolvo`.
    // Both are cleared next, or `a.txt` would stand in the way of the update.
    git(fresh, {"checkout", "-q", "--orphan", "main"});
    git(fresh, {"rm", "-q", "-rf", "--cached", "."});
    fs::remove(fresh / "a.txt");
    git(fresh, {"config", "tolvo.defaultBranch", "main"});
    // This replaces the registration of `app`. `fresh` has no path of its own and is found by its
    // name under `root`.
    testing::write(home / "repos.toml", "root = \"" + tmp.path().string() + "\"\n\n[repos.fresh]\n");

    auto r = tolvo({"merge", "fresh"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "main: (empty).." + tip.substr(0, 8) + "  ← tolvo  (your checkout was updated)");
    EXPECT_EQ(testing::read(fresh / "a.txt"), "a\n");
}

}  // namespace
}  // namespace tolvo
