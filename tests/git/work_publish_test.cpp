/*
 * Publishes a branch from a work checkout into a target repository and inspects the target with
 * git. `publish` copies the objects the target lacks and then moves the branch if it still has the
 * value the caller expects, with `nullopt` for a branch that does not exist yet. The outcome tells
 * whether anything moved, how many objects were copied and under which name replaced work was
 * kept. The tests chain these calls, so the tip of one publish is the expected value of the next.
 */
#include "git/work_publish.hpp"

#include <gtest/gtest.h>

#include "git/liberror.hpp"
#include "git/oid.hpp"
#include "git/work.hpp"
#include "git/work_commit.hpp"
#include "git/work_fixture.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
namespace work = git::work;
using testing::git;
using testing::git_line;
using testing::GitWork;
using testing::hex_oid;
using testing::message_of;
using testing::rev;

TEST_F(GitWork, PublishCopiesTheBranchAndMovesItByCompareAndSwap) {
    fs::path src = source();
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "tolvo", "HEAD");
    testing::write(w / "work.txt", "done\n");
    git::Oid first = *work::commit_all(w, "one");

    auto out = work::publish(w, src, "tolvo", std::nullopt, "main");
    EXPECT_EQ(out.kind, work::PublishOutcome::Kind::Published);
    // README and `dir` are already in the target, so their blobs and the subtree are not counted.
    EXPECT_EQ(out.copied, 3u);  // commit, root tree, blob
    EXPECT_EQ(rev(src, "refs/heads/tolvo"), first.hex());
    EXPECT_EQ(git_line(src, {"reflog", "show", "--format=%gs", "refs/heads/tolvo"}), "tolvo: publish the run's tolvo");
    // The work checkout also records what it published, in its remote-tracking ref.
    EXPECT_EQ(rev(w, "refs/remotes/origin/tolvo"), first.hex());
    // Reports an error if anything reachable from the target's branches is absent, which would
    // happen if the ref moved before its objects had been copied.
    git(src, {"fsck", "--no-dangling", "--connectivity-only"});

    // Already there: up to date, whatever the caller expected; nothing written.
    auto again = work::publish(w, src, "tolvo", hex_oid(rev(src, "main")), "main");
    EXPECT_EQ(again.kind, work::PublishOutcome::Kind::UpToDate);
    EXPECT_EQ(git_line(src, {"reflog", "show", "--format=%gs", "refs/heads/tolvo"}), "tolvo: publish the run's tolvo");

    // Someone moved the target's branch: Stale, and the branch keeps their value.
    testing::write(w / "work.txt", "more\n");
    git::Oid second = *work::commit_all(w, "two");
    // Moves the branch behind the publisher's back, so that the expected `first` no longer
    // matches.
    git(src, {"update-ref", "refs/heads/tolvo", rev(src, "main")});
    try {
        work::publish(w, src, "tolvo", first, "main");
        FAIL() << "no Stale";
    } catch (const git::Stale& e) {
        // The exception carries the value found in the target, which a caller can use to decide on
        // another attempt.
        EXPECT_EQ(e.now(), hex_oid(rev(src, "main")));
    }
    EXPECT_EQ(rev(src, "refs/heads/tolvo"), rev(src, "main"));

    // A rewritten branch is published when the target still holds the expected value.
    git(w, {"reset", "-q", "--hard", first.hex()});
    testing::write(w / "work.txt", "rewritten\n");
    git::Oid rewritten = *work::commit_all(w, "rewritten");
    // main is what the update above left in the branch, so it is the value to expect here.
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
    // The `Tolvo-Run` trailer is what later names the kept branch; the subject and the task line
    // play no part in that name.
    git::Oid first = *work::commit_all(w1, "one\n\nTolvo-Run: 00000000000000a1\nTolvo-Task: 0001\n");
    // With no earlier branch in the target there is nothing to replace, so `keep` has no effect.
    EXPECT_FALSE(work::publish(w1, src, "tolvo", std::nullopt, "main", true).kept);

    // A second run starts from main again: its branch lacks the first run's commit.
    fs::path w2 = tmp / "w2";
    work::make_work_checkout(src, w2, "tolvo", "refs/heads/main");
    testing::write(w2 / "two.txt", "2\n");
    git::Oid second = *work::commit_all(w2, "two\n\nTolvo-Run: 00000000000000b2\n");
    // `first` is the value expected and also the work about to be lost, because `second` does not
    // descend from it.
    auto out = work::publish(w2, src, "tolvo", first, "main", true);
    EXPECT_EQ(out.kind, work::PublishOutcome::Kind::Published);
    // The name joins the branch with the run id of the replaced commit, a1, not with that of the
    // run now publishing, b2.
    EXPECT_EQ(out.kept, "tolvo-00000000000000a1");
    EXPECT_EQ(rev(src, "refs/heads/tolvo-00000000000000a1"), first.hex());
    EXPECT_EQ(rev(src, "refs/heads/tolvo"), second.hex());
    EXPECT_EQ(git_line(src, {"reflog", "show", "--format=%gs", "refs/heads/tolvo-00000000000000a1"}),
              "tolvo: keep the replaced tolvo");

    // A branch that grows from the published tip replaces nothing worth keeping.
    testing::write(w2 / "two.txt", "2b\n");
    git::Oid grown = *work::commit_all(w2, "more");
    // `second` is an ancestor of `grown`, so its commits stay reachable from the branch after the
    // move.
    EXPECT_FALSE(work::publish(w2, src, "tolvo", second, "main", true).kept);

    // A name that holds other work is never moved: the next free one is taken.
    fs::path w3 = tmp / "w3";
    work::make_work_checkout(src, w3, "tolvo", "refs/heads/main");
    testing::write(w3 / "three.txt", "3\n");
    git::Oid third = *work::commit_all(w3, "three");
    // Occupies the name that the next replacement would take, with a commit unrelated to that
    // work.
    git(src, {"branch", "tolvo-00000000000000b2", main_tip});
    out = work::publish(w3, src, "tolvo", grown, "main", true);
    // The replaced tip `grown` has no trailer itself; the run id b2 comes from `second` below it.
    // As that name is occupied, the suffix `-2` is added.
    EXPECT_EQ(out.kept, "tolvo-00000000000000b2-2");
    EXPECT_EQ(rev(src, "refs/heads/tolvo-00000000000000b2"), main_tip);
    EXPECT_EQ(rev(src, "refs/heads/tolvo-00000000000000b2-2"), grown.hex());

    // Work without a run trailer is kept under its commit; without `keep` nothing is kept.
    git(w1, {"reset", "-q", "--hard", main_tip});
    testing::write(w1 / "four.txt", "4\n");
    git::Oid fourth = *work::commit_all(w1, "four");
    // `third` carries no run trailer, so the first 12 hex digits of its own id complete the name.
    EXPECT_EQ(work::publish(w1, src, "tolvo", third, "main", true).kept, "tolvo-" + third.hex().substr(0, 12));
    git(w2, {"reset", "-q", "--hard", main_tip});
    testing::write(w2 / "five.txt", "5\n");
    work::commit_all(w2, "five");
    EXPECT_FALSE(work::publish(w2, src, "tolvo", fourth, "main").kept);
    // Four kept names are listed and none of them is for `fourth`, which was replaced without
    // `keep`.
    EXPECT_EQ(git_line(src, {"for-each-ref", "--format=%(refname:short)", "refs/heads/tolvo-*"}),
              "tolvo-00000000000000a1\ntolvo-00000000000000b2\ntolvo-00000000000000b2-2\ntolvo-" +
                  third.hex().substr(0, 12));
}

TEST_F(GitWork, PublishRefusals) {
    fs::path src = source();
    // The work checkout does not exist, yet the message is about the default branch, so that
    // refusal comes before the directory is opened.
    EXPECT_EQ(message_of([&] { work::publish(tmp / "does-not-exist", src, "main", std::nullopt, "main"); }),
              "refusing to publish onto the default branch `main`");
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "feature", "HEAD");
    EXPECT_EQ(message_of([&] { work::publish(w, tmp / "linked", "feature", std::nullopt, "main"); }).empty(), false);
    // A second worktree now has `feature` checked out. Moving the branch would leave that
    // worktree's files and index behind its HEAD, so the publish is refused.
    git(src, {"worktree", "add", "-q", (tmp / "linked").string(), "feature"});
    // An empty default branch name switches off the first refusal, which leaves the checked-out
    // branch as the reason. The path is made canonical because the message shows it with links
    // resolved.
    EXPECT_EQ(message_of([&] { work::publish(w, src, "feature", std::nullopt, ""); }),
              "`feature` is checked out at " + fs::canonical(tmp / "linked").string() +
                  " — switch away from it and the next run will publish");
    // `message_of` returns `(no error)` when nothing was thrown, so this asks for some failure
    // when the work checkout has no such branch.
    EXPECT_NE(message_of([&] { work::publish(w, src, "nope", std::nullopt, ""); }), "(no error)");
}

TEST_F(GitWork, AnEmptiedTreeIsPublishedWithItsTreeWhereverItGoes) {
    // A run whose model removed every file: its commit names the empty tree, which the target
    // must store, whether the work checkout borrows the target's objects or not.
    enum class Into { Checkout, CheckoutUnderAnotherName, BareRemote };
    int n = 0;
    for (Into into : {Into::Checkout, Into::CheckoutUnderAnotherName, Into::BareRemote}) {
        // Three destinations and two ways of committing give six cases, each with its own numbered
        // directory. The commit is made once by git and once by `commit_all`, since the empty tree
        // may or may not have been written as an object along the way.
        for (bool by_git : {false, true}) {
            const std::string label = std::to_string(static_cast<int>(into)) + (by_git ? " by git" : " swept");
            const fs::path base = tmp / ("case" + std::to_string(++n));
            fs::create_directories(base);
            const fs::path src = base / "src";
            testing::init_repo(src);
            testing::commit_file(src, "README", "hello\n");
            testing::commit_file(src, "dir/a.txt", "a\n");
            const fs::path w = base / "w";
            work::make_work_checkout(src, w, "tolvo", "HEAD");
            git(w, {"rm", "-q", "-r", "-f", "."});
            if (by_git) {
                git(w, {"commit", "-q", "-m", "remove everything"});
            } else {
                ASSERT_TRUE(work::commit_all(w, "remove everything")) << label;
            }
            const std::string tip = rev(w, "HEAD");
            // Git knows the empty tree by its id even where no such object is stored, so resolving
            // it proves little about storage; the fsck of the target below has to show that.
            ASSERT_EQ(rev(w, "HEAD^{tree}"), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");

            fs::path target = src;
            std::string ref = "refs/heads/tolvo";
            work::PublishOutcome out;
            if (into == Into::Checkout) {
                out = work::publish(w, src, "tolvo", std::nullopt, "main");
                // No blob is left to copy, and the older commits are already in the target.
                EXPECT_EQ(out.copied, 2u) << label;  // the commit and the empty tree
            } else if (into == Into::CheckoutUnderAnotherName) {
                ref = "refs/heads/tolvo-run";
                // `publish_as` takes the branch to read and the name to write separately, so the
                // check below looks at `tolvo-run`.
                out = work::publish_as(w, src, "tolvo", "tolvo-run", std::nullopt);
                EXPECT_EQ(out.copied, 2u) << label;
            } else {
                target = base / "remote.git";
                git(base, {"init", "-q", "--bare", target.string()});
                // The bare repository starts empty and needs the older history too, so the copied
                // count of 2 does not apply and is left unchecked.
                out = work::publish(w, target, "tolvo", std::nullopt, "");
                // fsck prints a notice while HEAD points at a branch without commits, and the last
                // check accepts no output, so main is given a commit first.
                git(target, {"update-ref", "refs/heads/main", tip});
            }
            EXPECT_EQ(out.kind, work::PublishOutcome::Kind::Published) << label;
            EXPECT_EQ(rev(target, ref), tip) << label;
            // `git_result` hands back the exit status and both streams, so a failing fsck can be
            // reported with the label of its case.
            const auto fsck = testing::git_result(target, {"fsck", "--full", "--strict"});
            EXPECT_TRUE(fsck.exit.success()) << label << fsck.err;
            EXPECT_EQ(fsck.out + fsck.err, "") << label;
        }
    }
}

}  // namespace
}  // namespace tolvo
