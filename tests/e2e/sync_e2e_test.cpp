// `tolvo sync` as a person runs it: registered checkouts that are behind, blocked, diverged,
// without a remote, and an unknown name.
#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::rev;

// Builds real git repositories in a temporary directory, runs `tolvo sync` or `tolvo add` on them,
// and checks exit codes, exact output and the checkouts left behind. `repo` has to come first for
// a name, since it creates the `up-` work repository and the bare remote that `push_upstream`
// commits and pushes to. A push moves only the remote, so the registered checkout falls behind
// until a sync fetches. The ssh test does without both helpers and lets `tolvo add` make the
// checkout.
class SyncE2E : public testing::TolvoGitTest {
protected:
    // A bare remote `name`.git with one commit, its work repository, and a registered checkout
    // cloned from it; returns the first commit.
    std::string repo(const std::string& name, bool with_origin = true) {
        const fs::path up = tmp / ("up-" + name);
        testing::init_repo(up);
        std::string first = commit_file(up, "a.txt", "one\n", "first");
        git(tmp.path(), {"clone", "-q", "--bare", up.string(), (tmp / (name + ".git")).string()});
        // The work repository gets its remote only now because the bare clone was made from it;
        // `push_upstream` relies on this `origin`.
        git(up, {"remote", "add", "origin", (tmp / (name + ".git")).string()});
        git(tmp.path(), {"clone", "-q", (tmp / (name + ".git")).string(), (tmp / name).string()});
        // Removed after the clone, so the checkout keeps its commit and files and lacks nothing
        // but the remote.
        if (!with_origin) git(tmp / name, {"remote", "remove", "origin"});
        registry += "\n[repos." + name + "]\npath = \"" + (tmp / name).string() + "\"\n";
        // The file is written whole on each call, with `root` first: in TOML a key after a
        // `[repos.…]` header would belong to that table.
        testing::write(home / "repos.toml", "root = \"" + (tmp / "root").string() + "\"\n" + registry);
        return first;
    }

    std::string push_upstream(const std::string& name, const std::string& content) {
        const fs::path up = tmp / ("up-" + name);
        std::string tip = commit_file(up, "a.txt", content, "upstream");
        git(up, {"push", "-q", "origin", "main"});
        return tip;
    }

    // The `[repos.…]` tables of the repositories made so far in this test; without it a second
    // `repo` call would drop the first from `repos.toml`.
    std::string registry;
};

TEST_F(SyncE2E, EachRepositoryGetsALineAndTheTotalsCountThem) {
    const std::string a_old = repo("alpha");
    const std::string a_new = push_upstream("alpha", "two\n");
    repo("beta", false);
    repo("delta");
    push_upstream("delta", "two\n");
    // An uncommitted edit to the very file the upstream commit changes: a fast-forward would
    // overwrite it, so delta must stay behind with the edit intact.
    testing::write(tmp / "delta" / "a.txt", "my edit\n");
    repo("gamma");
    // The two commits touch different files and would merge without conflict, yet one on each side
    // is enough to count as diverged.
    commit_file(tmp / "gamma", "mine.txt", "mine\n", "mine");
    push_upstream("gamma", "theirs\n");

    auto r = tolvo({"sync"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "alpha: " + a_old.substr(0, 8) + ".." + a_new.substr(0, 8) +
                         "\n"
                         "beta: FAILED — no remote (add one with `tolvo add --remote`)\n"
                         "delta: BEHIND 1 — fetched; you are 1 behind — commit or stash, then retry\n"
                         "gamma: DIVERGED 1 ahead, 1 behind — yours to merge\n"
                         "\n"
                         "4 repos · 1 updated · 1 behind · 1 diverged · 1 failed\n");
    // Only beta counts as an error here; delta and gamma are reported on their own lines and in
    // the totals, not in this number.
    EXPECT_EQ(r.err, "error: 1 repositories could not be synced\n");
    EXPECT_EQ(rev(tmp / "alpha", "main"), a_new);
    EXPECT_EQ(testing::read(tmp / "alpha" / "a.txt"), "two\n");
    // The newest reflog entry of `main` shows that the branch moved by a recorded fast-forward.
    EXPECT_EQ(git(tmp / "alpha", {"reflog", "show", "-1", "--format=%gs", "main"}), "tolvo: sync (fast-forward)\n");
    EXPECT_EQ(testing::read(tmp / "delta" / "a.txt"), "my edit\n");

    // Naming one repository leaves the others out of the totals and the exit code, so this
    // succeeds although beta still has no remote.
    auto one = tolvo({"sync", "alpha"});
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(one.out, "alpha: up to date\n\n1 repos · 0 updated · 0 behind · 0 diverged · 0 failed\n");
}

TEST_F(SyncE2E, AFailedFetchIsCountedAndAnUnknownNameStopsThePass) {
    repo("alpha");
    // The checkout still has `origin` configured, so the failure comes from the fetch and not from
    // a missing remote.
    fs::remove_all(tmp / "alpha.git");
    auto r = tolvo({"sync"});
    EXPECT_EQ(r.code, 1);
    // Only the start and the end are compared, because the text between them is the reason the
    // fetch failed.
    EXPECT_TRUE(r.out.starts_with("alpha: FAILED — fetching main from origin: ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n1 repos · 0 updated · 0 behind · 0 diverged · 1 failed\n")) << r.out;

    auto unknown = tolvo({"sync", "nope"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "error: no such repository `nope` — add it with `tolvo add nope`\n");
}

TEST_F(SyncE2E, AddAndSyncOverTheSshProgram) {
    const fs::path up = tmp / "up";
    testing::init_repo(up);
    const std::string first = commit_file(up, "a.txt", "one\n", "first");
    const fs::path bare = tmp / "srv" / "app.git";
    git(tmp.path(), {"clone", "-q", "--bare", up.string(), bare.string()});
    git(up, {"remote", "add", "origin", bare.string()});
    testing::write(home / "repos.toml", "root = \"" + (tmp / "root").string() + "\"\n");
    // The path is absolute and brings its own leading slash, which ends the host part of the URL.
    const std::string url = "ssh://git@fakehost" + bare.string();

    testing::RunOptions o;
    o.env = {{"PATH", testing::path_with_first(testing::fakes_dir())},
             {"TOLVO_FAKE_SSH_LOG", (tmp / "ssh.log").string()},
             {"TOLVO_FAKE_SSH_ENV", (tmp / "ssh.env").string()},
             {"TOLVO_GIT_TOKEN", "never-for-ssh"}};
    auto added = tolvo({"add", "app", "--from", url}, o);
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(rev(tmp / "root" / "app", "main"), first);

    const std::string second = commit_file(up, "a.txt", "two\n", "second");
    git(up, {"push", "-q", "origin", "main"});
    auto synced = tolvo({"sync", "app"}, o);
    EXPECT_EQ(synced.code, 0) << synced.err;
    EXPECT_EQ(synced.out, "app: " + first.substr(0, 8) + ".." + second.substr(0, 8) +
                              "\n\n1 repos · 1 updated · 0 behind · 0 diverged · 0 failed\n");
    EXPECT_EQ(testing::read(tmp / "root" / "app" / "a.txt"), "two\n");

    // Every connection went through the ssh program in batch mode.
    const std::string log = testing::read(tmp / "ssh.log");
    // What the log holds for one connection: a separator, then each argument on its own line.
    const std::string one = "---\n-o\nBatchMode=yes\ngit@fakehost\ngit-upload-pack '" + bare.string() + "'\n";
    std::string want;
    // The number of connections is left open: one expected record is added per separator found, so
    // three separators demand exactly three identical records.
    for (std::size_t at = log.find("---\n"); at != std::string::npos; at = log.find("---\n", at + 1)) want += one;
    EXPECT_GE(want.size(), 2 * one.size());
    EXPECT_EQ(log, want);
    // ssh authenticates with its own keys: the token is kept from it.
    const std::string env = testing::read(tmp / "ssh.env");
    // Proves that the environment was really recorded; an empty file would pass the next check for
    // the wrong reason.
    EXPECT_NE(env.find("TOLVO_FAKE_SSH_LOG="), std::string::npos);
    EXPECT_EQ(env.find("never-for-ssh"), std::string::npos);
}

}  // namespace
}  // namespace tolvo
