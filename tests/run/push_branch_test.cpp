#include "run/push_branch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "run/state.hpp"
#include "config/workspace.hpp"
#include "git_fixture.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using testing::has;

/// A run of "web" in its own home; its work checkout is made by the test.
struct RunHome : testing::GitSandbox {
    fs::path home = tmp.path() / "home";
    fs::path run_dir = home / "runs" / "0123456789abcdef";
    std::unique_ptr<RunState> state;

    explicit RunHome(RunOptions options = {}) {
        Workspace ws;
        ws.home = home;
        RunRecord rec = RunRecord::create("0123456789abcdef", "web", options.mode, "", "true", "sonnet");
        state = std::make_unique<RunState>(std::move(options), "web", ws, std::move(rec), run_dir,
                                           Ladder(LadderConfig{}, "unknown", ""));
        fs::create_directories(run_dir);
    }

    RunState& s() { return *state; }
    std::string log() const { return fs::exists(run_dir / "log.txt") ? record::read_log(run_dir) : std::string(); }
};

/// A run whose work checkout is a work checkout of a registered repository "web".
struct PushRun {
    RunHome f;
    fs::path checkout = f.tmp.path() / "web";

    explicit PushRun(RunOptions o = {}) : f(std::move(o)) {
        testing::init_repo(checkout);
        testing::commit_file(checkout, "README.md", "hello\n");
        f.s().workspace.registry.repos["web"] = RepoEntry{checkout.string()};
        fs::remove_all(f.s().work_dir);
        testing::git(f.tmp.path(), {"clone", "-q", "-b", "main", checkout.string(), f.s().work_dir.string()});
        testing::git(f.s().work_dir, {"switch", "-q", "-c", "tolvo"});
        f.s().base = testing::rev(f.s().work_dir, "HEAD");
    }

    void commit(const std::string& name) { testing::commit_file(f.s().work_dir, name, name + "\n"); }
};

TEST(PushBranch, NoCommitsNoPush) {
    RunOptions o;
    o.push_remote = "/nowhere";
    PushRun r(o);
    run::push_branch(r.f.s());
    EXPECT_EQ(r.f.s().commits, 0u);
    EXPECT_FALSE(r.f.s().pushed);
    EXPECT_EQ(r.f.log(), "");
}

TEST(PushBranch, PublishesIntoTheCheckoutAndPushesToALocalRemote) {
    PushRun r;
    const fs::path bare = r.f.tmp.path() / "remote.git";
    testing::git(r.f.tmp.path(), {"init", "-q", "--bare", bare.string()});
    r.f.s().options.push_remote = bare.string();
    r.commit("a.txt");
    r.commit("b.txt");
    run::push_branch(r.f.s());
    const std::string tip = testing::rev(r.f.s().work_dir, "HEAD");
    EXPECT_EQ(r.f.s().commits, 2u);
    EXPECT_TRUE(r.f.s().pushed);
    EXPECT_TRUE(r.f.s().record.remote_pushed);
    EXPECT_EQ(testing::rev(r.checkout, "refs/heads/tolvo"), tip);
    EXPECT_EQ(testing::rev(bare, "refs/heads/tolvo"), tip);
    const std::string log = r.f.log();
    EXPECT_TRUE(has(log, "] pushed tolvo (2 commits)\n")) << log;
    EXPECT_TRUE(has(log, "] pushed tolvo to " + bare.string() + "\n")) << log;
    EXPECT_EQ(r.f.s().record.remote_branch, std::nullopt);
}

TEST(PushBranch, WorkOnTheRemoteBranchThatTheCheckoutHasNotSeenStays) {
    PushRun r;
    const fs::path bare = r.f.tmp.path() / "remote.git";
    testing::git(r.f.tmp.path(), {"init", "-q", "--bare", bare.string()});
    // Someone else's branch there, never fetched into the checkout.
    const std::string theirs = testing::commit_file(r.checkout, "theirs.txt", "theirs\n");
    testing::git(r.checkout, {"push", "-q", bare.string(), "HEAD:refs/heads/tolvo"});
    r.f.s().options.push_remote = bare.string();
    r.commit("a.txt");
    run::push_branch(r.f.s());
    const std::string tip = testing::rev(r.f.s().work_dir, "HEAD");
    const std::string aside = "tolvo-0123456789abcdef";
    EXPECT_TRUE(r.f.s().record.remote_pushed);
    EXPECT_EQ(r.f.s().record.remote_branch, aside);
    EXPECT_EQ(testing::rev(bare, "refs/heads/tolvo"), theirs);
    EXPECT_EQ(testing::rev(bare, "refs/heads/" + aside), tip);
    const std::string log = r.f.log();
    EXPECT_TRUE(has(log, "] the remote's tolvo holds commits this checkout has not seen (it is at " +
                             theirs.substr(0, 8) + ", never fetched here) — left it as it is and pushed this run as " +
                             aside + "; once those commits are dealt with, `git -C " + r.checkout.string() + " fetch " +
                             bare.string() +
                             " +refs/heads/tolvo:refs/tolvo/upstream/tolvo` lets the next run replace it\n"))
        << log;
    EXPECT_TRUE(has(log, "] pushed " + aside + " to " + bare.string() + "\n")) << log;
}

TEST(PushBranch, ARefusedPublishSkipsTheRemote) {
    PushRun r;
    r.f.s().options.push_remote = (r.f.tmp.path() / "never-tried").string();
    testing::git(r.checkout, {"switch", "-q", "-c", "tolvo"});  // the person has the run branch checked out
    r.commit("a.txt");
    run::push_branch(r.f.s());
    EXPECT_FALSE(r.f.s().pushed);
    EXPECT_FALSE(r.f.s().record.remote_pushed);
    const std::string log = r.f.log();
    EXPECT_TRUE(has(log, "] push failed: ")) << log;
    EXPECT_FALSE(has(log, "remote push")) << log;
}

TEST(PushBranch, AForgottenRepositoryIsNotPushed) {
    PushRun r;
    r.f.s().workspace.registry.repos.clear();
    r.commit("a.txt");
    run::push_branch(r.f.s());
    EXPECT_FALSE(r.f.s().pushed);
    EXPECT_TRUE(has(r.f.log(), "] push failed: ")) << r.f.log();
}

TEST(PushRetries, PassingFailuresAreRetriedAfterOneTwoAndFourSeconds) {
    struct Case {
        std::vector<std::string> failures;  // one per attempt before a success; "" never fails
        std::vector<seconds> waits;
        bool pushed;
        std::string logged;
    };
    const Case cases[] = {
        {{}, {}, true, "] pushed tolvo to https://example.com/o/r.git\n"},
        {{"connection reset by peer", "connection reset by peer", "connection reset by peer"},
         {seconds(1), seconds(2), seconds(4)},
         true,
         "] pushed tolvo to https://example.com/o/r.git\n"},
        {{"connection reset by peer", "connection reset by peer", "connection reset by peer",
          "connection reset by peer"},
         {seconds(1), seconds(2), seconds(4)},
         false,
         "] remote push failed: connection reset by peer\n"},
        {{"! [rejected] tolvo (non-fast-forward)"},
         {},
         false,
         "] remote push failed: ! [rejected] tolvo (non-fast-forward)\n"},
    };
    for (const Case& c : cases) {
        RunHome f;
        std::size_t attempt = 0;
        std::vector<seconds> waits;
        run::push_remote_with_retries(
            f.s(), "https://example.com/o/r.git",
            [&] {
                if (attempt < c.failures.size()) throw Error(c.failures[attempt++]);
                ++attempt;
                return run::RemotePushed{"tolvo", "refs/heads/tolvo: updated", std::nullopt};
            },
            [&](seconds d) {
                waits.push_back(d);
                return true;
            });
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(f.s().record.remote_pushed, c.pushed);
        EXPECT_TRUE(has(f.log(), c.logged)) << f.log();
        EXPECT_LE(attempt, 4u);
    }
}

TEST(PushRetries, AStopDuringAWaitEndsTheRetries) {
    RunHome f;
    int attempts = 0;
    run::push_remote_with_retries(
        f.s(), "https://example.com/o/r.git",
        [&]() -> run::RemotePushed {
            ++attempts;
            throw Error("connection reset by peer");
        },
        [](seconds) { return false; });
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(has(f.log(), "] remote push failed: connection reset by peer\n"));
}

}  // namespace
}  // namespace tolvo
