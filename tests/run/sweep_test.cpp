/*
 * Checks how changes left uncommitted in a run's checkout are swept into one commit, and when they
 * are left alone. The rule tests work on plain strings; the others change files in the fixture's
 * repository, call sweep and ask git and the log what happened. The message takes its number from
 * the state's iterations, so a test that checks the message sets that before sweeping.
 */
#include "run/sweep.hpp"

#include <gtest/gtest.h>

#include "run_fixture.hpp"

namespace tolvo {
namespace {

using testing::git;

TEST(SweepRulesTest, TrailersAndMessage) {
    EXPECT_EQ(run::trailer_lines("abc", "12"), "Tolvo-Run: abc\nTolvo-Task: 12\n");
    EXPECT_EQ(run::trailer_lines("abc", ""), "Tolvo-Run: abc\n");
    EXPECT_EQ(run::sweep_message(3, "abc", "12"),
              "tolvo: iteration 3 (swept)\n\nRun abc.\n\nTolvo-Run: abc\nTolvo-Task: 12\n");
    EXPECT_EQ(run::sweep_message(1, "abc", ""), "tolvo: iteration 1 (swept)\n\nRun abc.\n\nTolvo-Run: abc\n");
}

TEST(SweepRulesTest, OnlyTheFourLockfileNamesCount) {
    using V = std::vector<std::string>;
    // An empty list passes as well, so "nothing changed" has to be told apart before this rule is
    // asked; the next test shows that case staying silent.
    EXPECT_TRUE(run::only_lockfiles(V{}));
    // The file name decides, in whatever directory it lies, and the match is exact: "cargo.lock"
    // in lower case does not count.
    EXPECT_TRUE(run::only_lockfiles(V{"Cargo.lock", "sub/uv.lock", "a/b/package-lock.json", "Makefile.py.lock"}));
    EXPECT_FALSE(run::only_lockfiles(V{"Cargo.lock", "src/main.rs"}));
    EXPECT_FALSE(run::only_lockfiles(V{"cargo.lock"}));
    EXPECT_FALSE(run::only_lockfiles(V{"yarn.lock"}));
    EXPECT_FALSE(run::only_lockfiles(V{"Makefile"}));
}

TEST(SweepTest, NothingChangedLeavesNoCommitAndNoLine) {
    testing::RunFixture f;
    const std::string head = testing::rev(f.s().work_dir, "HEAD");
    run::sweep(f.s());
    EXPECT_EQ(testing::rev(f.s().work_dir, "HEAD"), head);
    EXPECT_EQ(f.log(), "");
    EXPECT_EQ(run::commits_ahead(f.s()), 0u);
}

TEST(SweepTest, ALockfileAloneIsLeftUncommitted) {
    testing::RunFixture f;
    const std::string head = testing::rev(f.s().work_dir, "HEAD");
    testing::write(f.s().work_dir / "sub" / "uv.lock", "x\n");
    run::sweep(f.s());
    EXPECT_EQ(testing::rev(f.s().work_dir, "HEAD"), head);
    EXPECT_NE(f.log().find("] nothing swept: the only change is a lockfile the gate refreshed, not the model's work\n"),
              std::string::npos);
    // With a real change beside it, both are committed together.
    testing::write(f.s().work_dir / "src.c", "int x;\n");
    f.s().iterations = 3;
    run::sweep(f.s());
    EXPECT_EQ(git(f.s().work_dir, {"status", "--porcelain"}), "");
    EXPECT_EQ(git(f.s().work_dir, {"show", "--name-only", "--format=", "HEAD"}), "src.c\nsub/uv.lock\n");
    EXPECT_EQ(run::commits_ahead(f.s()), 1u);
}

TEST(SweepTest, TheSweepCommitCarriesTheTrailers) {
    testing::RunFixture f(RunOptions{}, "17");
    testing::write(f.s().work_dir / "a.txt", "a\n");
    f.s().iterations = 3;
    run::sweep(f.s());
    // The message ends in one newline and git log adds another, hence the two at the end.
    EXPECT_EQ(git(f.s().work_dir, {"log", "-1", "--format=%B"}),
              "tolvo: iteration 3 (swept)\n\nRun 0123456789abcdef.\n\nTolvo-Run: 0123456789abcdef\nTolvo-Task: 17\n\n");
}

TEST(SweepTest, CountsCommitsOverTheBaseOnly) {
    testing::RunFixture f;
    testing::commit_file(f.s().work_dir, "b.txt", "b\n");
    testing::commit_file(f.s().work_dir, "c.txt", "c\n");
    EXPECT_EQ(run::commits_ahead(f.s()), 2u);
    // Without a base, or with one that names no commit, the count is 0 and not an error.
    f.s().base.reset();
    EXPECT_EQ(run::commits_ahead(f.s()), 0u);
    f.s().base = std::string(40, 'f');  // does not resolve
    EXPECT_EQ(run::commits_ahead(f.s()), 0u);
}

TEST(SweepTest, AFailedCommitIsLoggedAndTheRunGoesOn) {
    testing::RunFixture f;
    testing::write(f.s().work_dir / "a.txt", "a\n");
    // An author date git cannot read makes the commit fail.
    ::setenv("GIT_AUTHOR_DATE", "not a date", 1);
    // A failed commit must not throw: an exception here would end the test before the log is
    // looked at.
    run::sweep(f.s());
    ::unsetenv("GIT_AUTHOR_DATE");
    EXPECT_NE(f.log().find("] sweep: commit failed: "), std::string::npos) << f.log();
}

}  // namespace
}  // namespace tolvo
