// Sync of a registered checkout from its remote: the decision table, the tracking refs, the
// reflog messages, the retries of passing network failures and the status lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "git/sync.hpp"
#include "git/work_advance.hpp"
#include "git_fixture.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"
#include "transient.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::commit_file;
using testing::git;
using testing::git_line;
using testing::message_of;
using testing::rev;

// One entry per retry, each the pause before it: three zeros allow four attempts without slowing
// the tests.
constexpr std::chrono::milliseconds kNoWait[] = {0ms, 0ms, 0ms};

// An upstream work repository, the bare remote it pushes to, and a checkout cloned from it.
class GitSync : public testing::GitTest {
protected:
    // remote is cloned from up only after the base commit exists, so co starts with main at base
    // and remote as its origin. up gets its own origin last because remote did not exist before.
    void SetUp() override {
        up = tmp / "up";
        remote = tmp / "remote.git";
        co = tmp / "co";
        testing::init_repo(up);
        base = commit_file(up, "a.txt", "one\n", "base");
        git(tmp.path(), {"clone", "-q", "--bare", up.string(), remote.string()});
        git(tmp.path(), {"clone", "-q", remote.string(), co.string()});
        git(up, {"remote", "add", "origin", remote.string()});
    }

    // A new commit on the remote's main.
    std::string upstream_commit(const std::string& content) {
        std::string tip = commit_file(up, "a.txt", content, "upstream");
        git(up, {"push", "-q", "origin", "main"});
        return tip;
    }

    fs::path up, remote, co;
    std::string base;
};

TEST_F(GitSync, UpToDateWritesNothing) {
    git::SyncReport r = git::sync(co, remote.string(), kNoWait);
    EXPECT_EQ(r.branch, "main");
    EXPECT_EQ(r.before, base);
    EXPECT_EQ(r.after, base);
    EXPECT_EQ(r.fetched, base);
    EXPECT_EQ(git::sync_status_line(r), "up to date");
}

TEST_F(GitSync, BehindAndCheckedOutAdvancesTheWorktree) {
    const std::string tip = upstream_commit("two\n");
    git::SyncReport r = git::sync(co, " " + remote.string() + "\n", kNoWait);  // trimmed to origin's URL
    EXPECT_EQ(r.after, tip);
    // checkout names the worktree that was advanced; the next test, where main is not checked out,
    // expects it empty.
    EXPECT_EQ(r.checkout, fs::canonical(co));
    EXPECT_EQ(testing::read(co / "a.txt"), "two\n");
    EXPECT_EQ(rev(co, "refs/remotes/origin/main"), tip);
    // The reflog message tells the two ways apart: this one for an advance with the worktree, a
    // bare `tolvo: sync` when only the ref moves.
    EXPECT_EQ(git_line(co, {"reflog", "show", "-1", "--format=%gs", "refs/heads/main"}), "tolvo: sync (fast-forward)");
    EXPECT_EQ(git::sync_status_line(r), base.substr(0, 8) + ".." + tip.substr(0, 8));
}

TEST_F(GitSync, BehindAndNotCheckedOutMovesTheRef) {
    // main is no longer checked out, so its ref can move while a.txt keeps the content of side.
    git(co, {"switch", "-q", "-c", "side"});
    const std::string tip = upstream_commit("two\n");
    git::SyncReport r = git::sync(co, remote.string(), kNoWait);
    EXPECT_EQ(rev(co, "refs/heads/main"), tip);
    EXPECT_FALSE(r.checkout);
    EXPECT_EQ(git_line(co, {"reflog", "show", "-1", "--format=%gs", "refs/heads/main"}), "tolvo: sync");
    EXPECT_EQ(testing::read(co / "a.txt"), "one\n");
}

TEST_F(GitSync, AnEditInTheWayBlocksAndStaysIntact) {
    upstream_commit("two\n");
    // Edits the same file the upstream commit changes, so advancing would overwrite it. The fetch
    // itself still happens, but branch and file must stay as they were.
    testing::write(co / "a.txt", "my edit\n");
    git::SyncReport r = git::sync(co, remote.string(), kNoWait);
    ASSERT_TRUE(r.blocked);
    EXPECT_EQ(r.after, base);
    EXPECT_EQ(rev(co, "refs/heads/main"), base);
    EXPECT_EQ(testing::read(co / "a.txt"), "my edit\n");
    EXPECT_EQ(git::sync_status_line(r), "BEHIND 1 — fetched; you are 1 behind — commit or stash, then retry");
}

// A sync killed anywhere in the advance of its checkout: the next sync finishes that
// advance before it reads the branch, and reports the checkout up to date.
TEST_F(GitSync, AnAdvanceKilledAnywhereIsFinishedByTheNextSync) {
    testing::write(up / "b/c.txt", "new folder\n");
    const std::string tip = upstream_commit("two\n");
    // k is the number of points passed before the kill, each tried on a fresh copy of the stale
    // checkout. There is no fixed end: the loop stops at the first k the advance does not reach,
    // so added points are covered without a change here.
    for (std::size_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        const fs::path copy = tmp / ("co" + std::to_string(k));
        fs::copy(co, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // The watcher is set and the kill raised in the child, so the test process survives to run
        // the next sync itself.
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::size_t seen = 0;
            git::work::watch_advance([&](std::string_view) {
                // With k = 0 the first point kills, with k = 2 the third. SIGKILL cannot be
                // caught, so no destructor or handler gets to tidy up.
                if (seen++ == k) ::raise(SIGKILL);
            });
            // _exit skips the exit handlers inherited from the test process, and the child never
            // returns into gtest; status 3 stands for an exception.
            try {
                git::sync(copy, remote.string(), kNoWait);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // A child that was not killed must have finished its sync; otherwise an early error would
        // pass for the end of the points.
        if (!killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const git::SyncReport r = git::sync(copy, remote.string(), kNoWait);
        EXPECT_EQ(git::sync_status_line(r), "up to date");
        EXPECT_EQ(rev(copy, "refs/heads/main"), tip);
        EXPECT_EQ(testing::read(copy / "a.txt"), "two\n");
        EXPECT_EQ(git(copy, {"status", "--porcelain", "--untracked-files=all"}), "");
        // Nothing of the killed run may remain: git refuses to update the index while index.lock
        // exists.
        EXPECT_FALSE(fs::exists(copy / ".git/tolvo-advance"));
        EXPECT_FALSE(fs::exists(copy / ".git/index.lock"));
        if (!killed) break;  // past the advance's last point
    }
}

TEST_F(GitSync, AheadAndDivergedAreLeftAlone) {
    const std::string mine = commit_file(co, "b.txt", "mine\n", "mine");
    git::SyncReport ahead = git::sync(co, remote.string(), kNoWait);
    EXPECT_EQ(git::sync_status_line(ahead), "ahead 1 — push it yourself");
    upstream_commit("two\n");
    git::SyncReport diverged = git::sync(co, remote.string(), kNoWait);
    EXPECT_EQ(git::sync_status_line(diverged), "DIVERGED 1 ahead, 1 behind — yours to merge");
    EXPECT_EQ(rev(co, "refs/heads/main"), mine);
}

TEST_F(GitSync, AnUnknownUrlGoesToTheUpstreamRefFastForwardOnly) {
    // With no remote of that URL left, the fetched tip is kept under refs/tolvo/upstream instead
    // of refs/remotes.
    git(co, {"remote", "remove", "origin"});
    git::SyncReport r = git::sync(co, remote.string(), kNoWait);
    EXPECT_EQ(rev(co, "refs/tolvo/upstream/main"), base);
    EXPECT_EQ(git::sync_status_line(r), "up to date");
    // The remote's main is rewritten: not a fast-forward of what was fetched before.
    git(up, {"commit", "-q", "--amend", "-m", "rewritten"});
    git(up, {"push", "-q", "--force", "origin", "main"});
    // The upstream ref still holds the old commit, which is no ancestor of the amended one, so
    // sync throws and names both refs.
    EXPECT_EQ(message_of([&] { git::sync(co, remote.string(), kNoWait); }),
              "fetching main from " + remote.string() +
                  ": ! [rejected] refs/heads/main -> refs/tolvo/upstream/main (non-fast-forward)");
}

TEST_F(GitSync, AMissingLocalBranchIsUpToDateAndNotCreated) {
    git(co, {"switch", "-q", "--orphan", "fresh"});
    git(co, {"branch", "-q", "-D", "main"});
    git::SyncReport r = git::sync(co, remote.string(), kNoWait);
    EXPECT_EQ(r.before, "");
    EXPECT_EQ(git::sync_status_line(r), "up to date");
    EXPECT_EQ(rev(co, "refs/heads/main"), "");
}

TEST_F(GitSync, PassingNetworkFailuresAreRetriedThreeTimes) {
    const testing::ScopedEnv path("PATH", testing::path_with_first(testing::fakes_dir()));
    ::setenv("TOLVO_FAKE_SSH_LOG", (tmp / "ssh.log").c_str(), 1);
    const std::string url = "ssh://fakehost" + remote.string();
    // Counts the `---` lines in the log, one for each ssh run, and removes the log, so a call
    // reports only the runs since the previous one.
    auto attempts = [&] {
        std::ifstream in(tmp / "ssh.log");
        std::string log(std::istreambuf_iterator<char>(in), {});
        fs::remove(tmp / "ssh.log");
        std::size_t n = 0;
        for (std::size_t at = log.find("---\n"); at != std::string::npos; at = log.find("---\n", at + 1)) ++n;
        return n;
    };
    ::setenv("TOLVO_FAKE_SSH_MODE", "fail", 1);
    EXPECT_EQ(message_of([&] { git::sync(co, url, kNoWait); }),
              "fetching main from " + url +
                  ": ssh -o BatchMode=yes failed (exit status 255): ssh: connect to host example.invalid port 22: "
                  "Connection reset by peer");
    // The first try plus three retries. The denied login below is not a passing failure and gets a
    // single try.
    EXPECT_EQ(attempts(), 4u);

    ::setenv("TOLVO_FAKE_SSH_MODE", "deny", 1);
    EXPECT_NE(message_of([&] { git::sync(co, url, kNoWait); }).find("Permission denied"), std::string::npos);
    EXPECT_EQ(attempts(), 1u);

    ::unsetenv("TOLVO_FAKE_SSH_MODE");
    EXPECT_EQ(git::sync_status_line(git::sync(co, url, kNoWait)), "up to date");
    // The ssh URL leads to the same repository but does not equal origin's URL, so the tip goes to
    // the upstream ref.
    EXPECT_EQ(rev(co, "refs/tolvo/upstream/main"), base);
}

TEST_F(GitSync, RemotesListEveryUrlInConfigurationOrder) {
    testing::write(tmp / ".gitconfig",
                   testing::read(tmp / ".gitconfig") + "[remote \"global\"]\n\turl = https://example.com/g.git\n");
    git(co, {"config", "--add", "remote.origin.url", "https://example.com/second.git"});
    // A remote without a URL is left out, as is the nameless section added below, while the second
    // URL on origin becomes an entry of its own.
    git(co, {"config", "remote.nourl.fetch", "+refs/heads/*:refs/remotes/nourl/*"});
    testing::write(co / ".git" / "config", testing::read(co / ".git" / "config") + "[remote]\n\turl = skipped\n");
    const std::vector<git::RemoteEntry> want = {
        {"global", "https://example.com/g.git"},
        {"origin", remote.string()},
        {"origin", "https://example.com/second.git"},
    };
    EXPECT_EQ(git::remotes(co), want);
    EXPECT_EQ(git::remote_with_url(want, " https://example.com/second.git "), std::optional<git::RemoteEntry>(want[2]));
    EXPECT_EQ(git::remote_with_url(want, "https://example.com/none.git"), std::nullopt);
}

TEST(SyncStatusLine, FirstMatchWins) {
    auto report = [](std::uint32_t ahead, std::uint32_t behind, std::string before, std::string after) {
        git::SyncReport r;
        r.ahead = ahead;
        r.behind = behind;
        r.before = std::move(before);
        r.after = std::move(after);
        return r;
    };
    const std::string a(40, 'a'), b(40, 'b');
    // A block is checked before the counts and the ids. Only the second text of the pair reaches
    // the line, after the number of commits behind.
    git::SyncReport blocked = report(0, 2, a, a);
    blocked.blocked = std::make_pair("refusal", "fetched; you are 2 behind — commit or stash, then retry");
    EXPECT_EQ(git::sync_status_line(blocked), "BEHIND 2 — fetched; you are 2 behind — commit or stash, then retry");
    EXPECT_EQ(git::sync_status_line(report(0, 0, a, a)), "up to date");
    // The tip did not move and has no commits of its own, which reads as up to date whatever the
    // behind count; a missing local branch ends here too.
    EXPECT_EQ(git::sync_status_line(report(0, 3, a, a)), "up to date");
    EXPECT_EQ(git::sync_status_line(report(0, 3, a, b)), "aaaaaaaa..bbbbbbbb");
    EXPECT_EQ(git::sync_status_line(report(2, 0, a, a)), "ahead 2 — push it yourself");
    EXPECT_EQ(git::sync_status_line(report(2, 5, a, a)), "DIVERGED 2 ahead, 5 behind — yours to merge");
}

TEST(TransientFailure, KnownPhrasesInAnyCase) {
    EXPECT_TRUE(transient::is_transient_failure("fetching main: Connection RESET by peer"));
    EXPECT_TRUE(transient::is_transient_failure("ssh timed out: nothing received for 60 seconds"));
    EXPECT_TRUE(transient::is_transient_failure("HTTP 503 from server"));
    // Refusals that a repeat would not change must not match, or sync would retry them in vain.
    EXPECT_FALSE(transient::is_transient_failure("Permission denied (publickey)."));
    EXPECT_FALSE(transient::is_transient_failure("! [rejected] a -> b (non-fast-forward)"));
}

}  // namespace
}  // namespace tolvo
