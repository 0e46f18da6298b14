// The run branch's push end to end: real git-receive-pack behind git daemon, git
// http-backend and the stand-in ssh; local paths published into instead.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "git/handle.hpp"
#include "git/oid.hpp"
#include "git/push.hpp"
#include "git/push_transport.hpp"
#include "git/repo.hpp"
#include "git/work.hpp"
#include "git/work_publish.hpp"
#include "git_fixture.hpp"
#include "json.hpp"
#include "run/push.hpp"
#include "support/fake_ollama.hpp"
#include "git/transport.hpp"
#include "support/run_tolvo.hpp"
#include "support/servers.hpp"

namespace tolvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "s3cret-token";
// Also the suffix of the branch a diverted run is pushed to, here tolvo-0123456789abcdef.
constexpr const char* kPushRunId = "0123456789abcdef";

// Lays out three repositories for a push: src, the registered checkout; work, a checkout of it on
// branch tolvo with one new commit; and a bare remote that holds main but not yet tolvo. The
// subclasses add a way to reach the remote.
class RunPush : public GitTest {
protected:
    void SetUp() override {
        ::unsetenv("GH_TOKEN");  // not among the variables the scrub knows
        git::init();
        // The limit is shared by the whole process, so it is set here and again in TearDown; one
        // test lowers it to a second.
        git::transport::set_idle_limit(60s);
        init_repo(tmp / "src");
        commit_file(tmp / "src", "README", "hello\n");
        fs::create_directories(tmp / "root");
        git(tmp / "root", {"init", "-q", "--bare", "-b", "main", "remote.git"});
        // Both servers refuse pushes unless the repository opts in.
        git(remote(), {"config", "daemon.receivepack", "true"});
        git(remote(), {"config", "http.receivepack", "true"});
        // Plain git seeds main, which leaves tolvo as the branch the code under test has to
        // create.
        git(tmp / "src", {"push", "-q", (tmp / "root/remote.git").string(), "main"});
        git::work::make_work_checkout(tmp / "src", tmp / "work", "tolvo", "main");
        tip = commit_file(tmp / "work", "feature.txt", "the run's change\n", "the run");
        // The run's publish brings the tip into the registered checkout before any remote push.
        git(tmp / "src", {"fetch", "-q", (tmp / "work").string(), "tolvo"});
    }
    void TearDown() override {
        git::transport::set_idle_limit(60s);
        ::unsetenv("GH_TOKEN");
    }

    fs::path remote() const { return tmp / "root/remote.git"; }

    /// The remote's refs/heads/tolvo, and a clean fsck of the whole remote.
    void expect_remote_holds_tip() {
        // rev gives an empty string for a ref that does not exist, so a push that created nothing
        // fails this comparison too.
        EXPECT_EQ(rev(remote(), "refs/heads/tolvo"), tip);
        auto fsck = git_result(remote(), {"fsck", "--strict", "--no-dangling"});
        EXPECT_TRUE(fsck.exit.success()) << fsck.out << fsck.err;
        EXPECT_EQ(fsck.err.find("error"), std::string::npos) << fsck.err;
    }

    // Installs a hook that turns down the whole push. What it writes to stderr travels back to the
    // client and is expected in the error text.
    void reject_everything() {
        write(remote() / "hooks/pre-receive", "#!/bin/sh\necho 'not today' >&2\nexit 1\n");
        // Git ignores a hook that is not executable, and the push would then go through.
        fs::permissions(remote() / "hooks/pre-receive", fs::perms::owner_all);
    }

    /// The fakes' `ssh` first on PATH, recording its arguments and environment here.
    std::unique_ptr<ScopedEnv> use_fake_ssh() {
        ::setenv("TOLVO_FAKE_SSH_LOG", (tmp / "ssh-args.log").c_str(), 1);
        ::setenv("TOLVO_FAKE_SSH_ENV", (tmp / "ssh-env.log").c_str(), 1);
        // The caller has to keep the returned object alive while the fake ssh is needed, because
        // the changed PATH lasts as long as it does.
        return std::make_unique<ScopedEnv>("PATH", path_with_first(fakes_dir()));
    }

    std::string ssh_args() const { return read(tmp / "ssh-args.log"); }

    /// The run branch of the work checkout pushed to `url`, `src` being the registered checkout.
    run::RemotePushed push_to(const std::string& url, const std::string& branch = "tolvo") const {
        // Both checkouts are passed because they have different parts: the commit comes from work,
        // while the record of where the remote branch was last seen is kept in src.
        return run::push_remote(tmp / "work", tmp / "src", url, branch, kPushRunId);
    }

    // Id of the run's commit in work; a child of main, and what the remote branch should point to
    // after a successful push.
    std::string tip;
};

// ---- the same push over each transport -----------------------------------------------------

enum class Transport { Daemon, Http, SshUrl, ScpLike };

// Runs one set of tests against the same bare repository over four transports, so the outcome
// texts must not depend on how the remote is reached.
class RunPushOver : public RunPush, public ::testing::WithParamInterface<Transport> {
protected:
    void SetUp() override {
        // The base goes first: it creates the remote that the servers started below serve.
        RunPush::SetUp();
        switch (GetParam()) {
        case Transport::Daemon:
            server = start_git_daemon(tmp / "root");
            // A failed assertion in SetUp ends it here and the test body is skipped, so the null
            // server is not asked for its port.
            ASSERT_TRUE(server);
            url = "git://127.0.0.1:" + std::to_string(server->port()) + "/remote.git";
            break;
        case Transport::Http:
            server = start_http_server(tmp / "root", {{"TOLVO_FAKE_HTTP_AUTH", std::string("x-access-token:") + kToken},
                                                      {"TOLVO_FAKE_HTTP_LOG", (tmp / "http.log").string()}});
            ASSERT_TRUE(server);
            url = "http://127.0.0.1:" + std::to_string(server->port()) + "/remote.git";
            ::setenv("TOLVO_GIT_TOKEN", kToken, 1);
            break;
        case Transport::SshUrl:
            path = use_fake_ssh();
            // The remote's path is absolute and so supplies the slash after the host. Names under
            // .invalid are reserved and do not resolve, so a real ssh started by mistake could not
            // reach anything.
            url = "ssh://git@example.invalid" + remote().string();
            break;
        case Transport::ScpLike:
            path = use_fake_ssh();
            // The colon ahead of the first slash is what marks this as the scp-like form. There is
            // no user part here, unlike the ssh URL above.
            url = "example.invalid:" + remote().string();
            break;
        }
    }

    std::unique_ptr<Server> server;
    std::unique_ptr<ScopedEnv> path;
    std::string url;
};

// Pushes twice with nothing changed in between. The first push creates the branch and records it
// in src; the second must notice that the remote already holds the tip.
TEST_P(RunPushOver, PushesTheRunBranchThenFindsItUpToDate) {
    EXPECT_EQ(push_to(url).outcome, "refs/heads/tolvo: updated");
    expect_remote_holds_tip();
    // The checkout has seen the branch there now: the next run's lease.
    EXPECT_EQ(rev(tmp / "src", "refs/tolvo/upstream/tolvo"), tip);
    const bool over_ssh = GetParam() == Transport::SshUrl || GetParam() == Transport::ScpLike;
    // Set after the first push, so that the stdin log holds the second session alone.
    std::optional<ScopedEnv> wire;
    if (over_ssh) wire.emplace("TOLVO_FAKE_SSH_STDIN", (tmp / "ssh-stdin.log").string());
    EXPECT_EQ(push_to(url).outcome, "refs/heads/tolvo: up to date");
    expect_remote_holds_tip();
    if (over_ssh) {
        // Nothing to send: the request is one flush packet, with no command and no pack.
        EXPECT_EQ(read(tmp / "ssh-stdin.log"), "0000");
    }

    if (GetParam() == Transport::Http) {
        // One advertisement and one request for the first push; the second sends nothing.
        const std::string auth = " auth=Basic eC1hY2Nlc3MtdG9rZW46czNjcmV0LXRva2Vu\n";
        // The login is on the very first GET, so the token is offered at once and not after a 401.
        // A request without one would be logged as auth=-.
        EXPECT_EQ(read(tmp / "http.log"), "GET /remote.git/info/refs?service=git-receive-pack" + auth +
                                              "POST /remote.git/git-receive-pack" + auth +
                                              "GET /remote.git/info/refs?service=git-receive-pack" + auth);
    }
    if (GetParam() == Transport::SshUrl) {
        const std::string once = "---\n-o\nBatchMode=yes\ngit@example.invalid\ngit-receive-pack '" + remote().string() +
                                 "'\n";
        // The block appears twice, once for each push: one ssh process does both the advertisement
        // and the update. BatchMode=yes keeps ssh from stopping to ask for a password.
        EXPECT_EQ(ssh_args(), once + once);
        EXPECT_EQ(read(tmp / "ssh-env.log").find("TOKEN"), std::string::npos);
    }
}

TEST_P(RunPushOver, ARemoteRejectionIsTheStepsFailure) {
    reject_everything();
    // The error joins the remote's verdict on the ref with the hook's own words. A rejected update
    // therefore throws, and does not come back as an outcome for the caller to inspect.
    EXPECT_EQ(message_of([&] { push_to(url); }),
              "refs/heads/tolvo: rejected (pre-receive hook declined); remote: not today");
    EXPECT_EQ(rev(remote(), "refs/heads/tolvo"), "");
}

TEST_P(RunPushOver, AMovedRemoteRefIsReplacedFromItsAdvertisedValue) {
    // The remote has a tolvo branch elsewhere (an earlier run's, which the checkout saw): the
    // update carries its old value and replaces it.
    git(tmp / "src", {"push", "-q", remote().string(), "main:refs/heads/tolvo"});
    // Makes src's record agree with the remote. Without it the branch would count as never seen
    // and the run would be sent to its aside branch instead.
    git(tmp / "src", {"update-ref", "refs/tolvo/upstream/tolvo", "main"});
    EXPECT_EQ(push_to(url).outcome, "refs/heads/tolvo: updated");
    expect_remote_holds_tip();
}

INSTANTIATE_TEST_SUITE_P(Transports, RunPushOver,
                         ::testing::Values(Transport::Daemon, Transport::Http, Transport::SshUrl, Transport::ScpLike),
                         [](const ::testing::TestParamInfo<Transport>& param_info) {
                             // Names each case in the test listing; gtest accepts letters, digits
                             // and underscores here.
                             switch (param_info.param) {
                             case Transport::Daemon: return "GitDaemon";
                             case Transport::Http: return "HttpBackend";
                             case Transport::SshUrl: return "SshUrl";
                             case Transport::ScpLike: return "ScpLike";
                             }
                             // Reached for a value outside the enum; a function that returns a
                             // string still has to end in a return.
                             return "unknown";
                         });

// ---- the push client's own refusals and the lease ------------------------------------------

TEST_F(RunPush, APushToALocalPathIsRefusedByTheClient) {
    git::Repository repo = git::open(tmp / "work");
    // Lease::none() sets no condition on the remote's value, so the refusal below can only be
    // about the address.
    git::push::RefUpdate update{"refs/heads/tolvo", *git::Oid::parse(tip), git::push::Lease::none()};
    // A plain path, a file URL and a drive-letter path. The last would otherwise read as the
    // scp-like form with a host named C.
    for (std::string url : {remote().string(), "file://" + remote().string(), std::string("C:/repo")}) {
        EXPECT_EQ(message_of([&] { git::push::push(repo.get(), url, {update}); }),
                  url + " is a local path — publish to it (`work::publish`), not push");
    }
    EXPECT_EQ(rev(remote(), "refs/heads/tolvo"), "");
}

TEST_F(RunPush, AddressesThatAreNotGitUrlsAreRefusedBeforeConnecting) {
    git::Repository repo = git::open(tmp / "work");
    struct Case {
        std::string url;
        std::string error;
    };
    // The update list passed with these is empty, so the address is checked even when there is
    // nothing to send. The last case also shows that a password is masked as *** before the URL is
    // put into an error message.
    for (const Case& c : std::vector<Case>{
             {"ftp://host/x.git", "`ftp://host/x.git` is not a git URL: unsupported scheme `ftp`"},
             {"git://host", "`git://host` is not a git URL: no repository path"},
             {"git://host:x9/r", "`git://host:x9/r` is not a git URL: port `x9` is not a number"},
             {"https://user:pw@[::1/x", "`https://user:***@[::1/x` is not a git URL: it does not parse"},
         }) {
        EXPECT_EQ(message_of([&] { git::push::push(repo.get(), c.url, {}); }), c.error) << c.url;
    }
    // An ssh host that ssh would read as an option never reaches ssh.
    std::string error = message_of([&] { git::push::push(repo.get(), "-oProxyCommand=touch:x", {}); });
    // rfind from position 0 tests for a prefix; the reason after the colon is left open.
    EXPECT_EQ(error.rfind("`-oProxyCommand=touch:x` is not a git URL: ", 0), 0u) << error;
}

// Breaks a lease in both directions: main exists though the lease says absent, and tolvo is absent
// though the lease expects main's commit. At this level a stale lease is an outcome with the
// remote's present value, not an exception.
TEST_F(RunPush, StaleLeasesSendNothing) {
    auto daemon = start_git_daemon(tmp / "root");
    ASSERT_TRUE(daemon);
    git::Repository repo = git::open(tmp / "work");
    git::Oid main = *git::Oid::parse(rev(remote(), "refs/heads/main"));
    using git::push::Lease;
    auto outcomes = git::push::push(repo.get(), "git://127.0.0.1:" + std::to_string(daemon->port()) + "/remote.git",
                                    {{"refs/heads/main", *git::Oid::parse(tip), Lease::absent()},
                                     {"refs/heads/tolvo", *git::Oid::parse(tip), Lease::equals(main)}});
    EXPECT_EQ(git::push::outcome_lines(outcomes), "refs/heads/main: stale lease (remote now " + main.hex() +
                                                      "); refs/heads/tolvo: stale lease (remote now absent)");
    EXPECT_EQ(rev(remote(), "refs/heads/tolvo"), "");
}

// Sends two new refs to the same commit in one call. One carries a default lease and the other
// demands that the ref be absent; both conditions hold, and the outcomes keep the order of the
// updates.
TEST_F(RunPush, TwoCommandsGoOutTogetherWithOneOutcomeEach) {
    auto daemon = start_git_daemon(tmp / "root");
    ASSERT_TRUE(daemon);
    git::Repository repo = git::open(tmp / "work");
    git::Oid id = *git::Oid::parse(tip);
    auto outcomes = git::push::push(repo.get(), "git://127.0.0.1:" + std::to_string(daemon->port()) + "/remote.git",
                                    {{"refs/heads/a", id, {}}, {"refs/heads/b", id, git::push::Lease::absent()}});
    EXPECT_EQ(git::push::outcome_lines(outcomes), "refs/heads/a: updated; refs/heads/b: updated");
    EXPECT_EQ(rev(remote(), "refs/heads/b"), tip);
}

// ---- the lease on where the checkout last saw the branch -------------------------------------

enum class Where { GitDaemon, LocalPath };

// Repeats the lease rules for a network remote and for a local path. The two take different
// routes, push and publish, but must leave the same refs behind.
class RunPushLease : public RunPush, public ::testing::WithParamInterface<Where> {
protected:
    void SetUp() override {
        RunPush::SetUp();
        if (GetParam() == Where::LocalPath) {
            // No server is needed, so server stays null.
            url = remote().string();
            return;
        }
        server = start_git_daemon(tmp / "root");
        ASSERT_TRUE(server);
        url = "git://127.0.0.1:" + std::to_string(server->port()) + "/remote.git";
    }

    /// A commit on `parent` made elsewhere, as a person's or an earlier run's.
    std::string commit_on(const std::string& parent, const std::string& message) {
        // commit-tree writes a commit with main's files and moves no branch. It lands in src's
        // object store, and the tests later push it from work, which can read those objects.
        return git_line(tmp / "src", {"commit-tree", "main^{tree}", "-p", parent, "-m", message});
    }

    std::unique_ptr<Server> server;
    std::string url;
};

TEST_P(RunPushLease, TheRemoteBranchIsReplacedOnlyWhereTheCheckoutLastSawIt) {
    const std::string aside = std::string("tolvo-") + kPushRunId;
    // Earlier and tip are both children of main, so replacing one with the other is not a
    // fast-forward. A plain push would be refused there; the lease is what permits it.
    const std::string earlier = commit_on("main", "an earlier run");
    const std::string fixup = commit_on(earlier, "a review fix-up");
    // Names in a case stand for these commits; "" for none.
    const auto id = [&](const std::string& name) -> std::string {
        if (name == "earlier") return earlier;
        if (name == "fixup") return fixup;
        if (name == "tip") return tip;
        // The empty name comes back as it is, which matches what rev returns for a missing ref.
        return name;
    };
    struct Case {
        const char* what;
        std::string remote, seen, aside_before;  // the remote's tolvo, the checkout's record of it, the remote's aside
        std::string landed;                      // where the run lands; "" when the push fails
        std::string outcome;                     // over the network, with {earlier}/{fixup} for their ids
    };
    // The rule is whether the remote's value equals src's record. Remote fixup against seen
    // earlier differs, so the run goes to the aside branch. Two mismatches still land on tolvo: a
    // branch deleted on the remote, where a second try has nothing to overwrite, and a branch that
    // already holds the tip.
    const Case cases[] = {
        {"the first push", "", "", "", "tolvo", "refs/heads/tolvo: updated"},
        {"an earlier run's push, seen", "earlier", "earlier", "", "tolvo", "refs/heads/tolvo: updated"},
        {"a fix-up on top of what was seen", "fixup", "earlier", "", aside,
         "refs/heads/tolvo: stale lease (remote now {fixup}); refs/heads/" + aside + ": updated"},
        {"a branch this checkout never fetched", "earlier", "", "", aside,
         "refs/heads/tolvo: stale lease (remote now {earlier}); refs/heads/" + aside + ": updated"},
        {"deleted there since it was seen", "", "earlier", "", "tolvo",
         "refs/heads/tolvo: stale lease (remote now absent); refs/heads/tolvo: updated"},
        {"already holding the run's tip", "tip", "", "", "tolvo", "refs/heads/tolvo: up to date"},
        {"the aside already holding the tip (a retry)", "fixup", "earlier", "tip", aside,
         "refs/heads/tolvo: stale lease (remote now {fixup}); refs/heads/" + aside + ": up to date"},
        {"the aside taken by other work", "fixup", "earlier", "earlier", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one remote and one src, so all four refs are cleared first; a leftover
        // record from the case before would change which way the run goes.
        git(remote(), {"update-ref", "-d", "refs/heads/tolvo"});
        git(remote(), {"update-ref", "-d", "refs/heads/" + aside});
        git(tmp / "src", {"update-ref", "-d", "refs/tolvo/upstream/tolvo"});
        git(tmp / "src", {"update-ref", "-d", "refs/tolvo/upstream/" + aside});
        // The remote must hold the commits it names: they travel with the refs.
        if (!c.remote.empty()) git(tmp / "work", {"push", "-q", remote().string(), id(c.remote) + ":refs/heads/tolvo"});
        if (!c.aside_before.empty()) {
            git(tmp / "work", {"push", "-q", remote().string(), id(c.aside_before) + ":refs/heads/" + aside});
        }
        // Written by hand instead of fetched, so that the record can differ from what the remote
        // holds now.
        if (!c.seen.empty()) git(tmp / "src", {"update-ref", "refs/tolvo/upstream/tolvo", id(c.seen)});

        if (c.landed.empty()) {
            // With tolvo unseen and the aside branch held by a different commit, no name is left
            // to use. The error shortens the aside's commit to 8 digits but gives the tip in full,
            // so the suggested command can be run as it stands.
            EXPECT_EQ(message_of([&] { push_to(url); }),
                      "the remote's tolvo holds commits this checkout has not seen, and its " + aside + " holds " +
                          earlier.substr(0, 8) +
                          " — nothing was moved; push the run under a free name yourself: `git -C " +
                          (tmp / "src").string() + " push " + url + " " + tip + ":refs/heads/<name>`");
            // All three refs are as the case set them up: the failed attempt changed neither the
            // remote nor the record.
            EXPECT_EQ(rev(remote(), "refs/heads/tolvo"), fixup);
            EXPECT_EQ(rev(remote(), "refs/heads/" + aside), earlier);
            EXPECT_EQ(rev(tmp / "src", "refs/tolvo/upstream/tolvo"), earlier);
            continue;
        }
        const run::RemotePushed pushed = push_to(url);
        EXPECT_EQ(pushed.branch, c.landed);
        EXPECT_EQ(rev(remote(), "refs/heads/" + c.landed), tip);
        // The record is kept under the name the run landed on, so an aside branch gets its own and
        // a retry can recognise it.
        EXPECT_EQ(rev(tmp / "src", "refs/tolvo/upstream/" + c.landed), tip);
        if (GetParam() == Where::LocalPath) {
            // Publishing into a local path reports no outcome lines, even when the run was
            // diverted; branch and diverted tell the caller what happened.
            EXPECT_EQ(pushed.outcome, "");
        } else {
            std::string want = c.outcome;
            for (const auto& [name, value] : {std::pair{"{earlier}", earlier}, std::pair{"{fixup}", fixup}}) {
                // Puts the real ids in place of the placeholders. Replacing the first match is
                // enough, since no expected text holds the same placeholder twice.
                if (std::size_t at = want.find(name); at != std::string::npos) want.replace(at, strlen(name), value);
            }
            EXPECT_EQ(pushed.outcome, want);
        }
        if (c.landed == "tolvo") {
            // This includes the deleted branch, whose outcome has two parts although the run ended
            // up under its own name.
            EXPECT_FALSE(pushed.diverted);
            continue;
        }
        // The work someone else put on the remote's tolvo stays, and so does the checkout's
        // record of where it saw it: the next run is diverted too, until that is fetched.
        EXPECT_EQ(rev(remote(), "refs/heads/tolvo"), id(c.remote));
        EXPECT_EQ(rev(tmp / "src", "refs/tolvo/upstream/tolvo"), id(c.seen));
        // Has to stop the test on failure, because the lines below dereference it.
        ASSERT_TRUE(pushed.diverted);
        EXPECT_EQ(pushed.diverted->remote_now.hex(), id(c.remote));
        // last_seen is unset when src had no record, as in the case of the branch that was never
        // fetched; that compares equal to the case's empty name.
        EXPECT_EQ(pushed.diverted->last_seen ? pushed.diverted->last_seen->hex() : "", id(c.seen));
        EXPECT_EQ(pushed.diverted->tracking, "refs/tolvo/upstream/tolvo");
        // With no configured remote for this address, the source to fetch from is the URL itself;
        // the next test gets the remote's name.
        EXPECT_EQ(pushed.diverted->source, url);
    }
}

// When src has a remote with the pushed URL, the lease reads and updates that remote's ordinary
// tracking refs, so a normal git fetch is enough to refresh it.
TEST_P(RunPushLease, AConfiguredRemoteKeepsItsOwnTrackingRefs) {
    git(tmp / "src", {"remote", "add", "up", url});
    const std::string earlier = commit_on("main", "an earlier run");
    git(tmp / "work", {"push", "-q", remote().string(), earlier + ":refs/heads/tolvo"});
    // Remote and record both say earlier, so the first push may replace it.
    git(tmp / "src", {"update-ref", "refs/remotes/up/tolvo", earlier});
    EXPECT_EQ(push_to(url).branch, "tolvo");
    EXPECT_EQ(rev(remote(), "refs/heads/tolvo"), tip);
    EXPECT_EQ(rev(tmp / "src", "refs/remotes/up/tolvo"), tip);
    // The fallback record is not written as well; two records of one branch could disagree.
    EXPECT_EQ(rev(tmp / "src", "refs/tolvo/upstream/tolvo"), "");

    // Someone else's push there, then the next run: diverted, with the fetch that ends it.
    const std::string fixup = commit_on(tip, "a review fix-up");
    git(tmp / "work", {"push", "-q", remote().string(), fixup + ":refs/heads/tolvo"});
    const run::RemotePushed pushed = push_to(url);
    EXPECT_EQ(pushed.branch, std::string("tolvo-") + kPushRunId);
    EXPECT_EQ(rev(remote(), "refs/heads/tolvo"), fixup);
    // The line gives both positions, the branch used instead and the exact fetch that lifts the
    // block. The plus sign in the refspec lets the tracking ref follow even if the remote branch
    // was rewritten.
    EXPECT_EQ(run::diverted_line("tolvo", pushed),
              "the remote's tolvo holds commits this checkout has not seen (it is at " + fixup.substr(0, 8) +
                  ", last seen at " + tip.substr(0, 8) + ") — left it as it is and pushed this run as tolvo-" +
                  kPushRunId + "; once those commits are dealt with, `git -C " + (tmp / "src").string() +
                  " fetch up +refs/heads/tolvo:refs/remotes/up/tolvo` lets the next run replace it");
    // The aside branch is tracked under the same remote as well.
    EXPECT_EQ(rev(tmp / "src", std::string("refs/remotes/up/tolvo-") + kPushRunId), tip);

    // That fetch is what lets a run replace the branch again.
    git(tmp / "src", {"fetch", "-q", "up", "+refs/heads/tolvo:refs/remotes/up/tolvo"});
    // The record now equals the remote's fixup, so the lease holds and tolvo goes back from fixup
    // to its parent, the tip. Fetching counts as having seen the commits, whether or not they were
    // kept.
    EXPECT_EQ(push_to(url).branch, "tolvo");
    EXPECT_EQ(rev(remote(), "refs/heads/tolvo"), tip);
}

INSTANTIATE_TEST_SUITE_P(Remotes, RunPushLease, ::testing::Values(Where::GitDaemon, Where::LocalPath),
                         [](const ::testing::TestParamInfo<Where>& param_info) {
                             return param_info.param == Where::GitDaemon ? "GitDaemon" : "LocalPath";
                         });

// ---- HTTP credentials -------------------------------------------------------------------------

class RunPushHttp : public RunPush {
protected:
    // Sets no token, unlike the HTTP case of the transport tests: each test here chooses where the
    // login comes from, or that there is none.
    void SetUp() override {
        RunPush::SetUp();
        web = start_http_server(tmp / "root", {{"TOLVO_FAKE_HTTP_AUTH", std::string("x-access-token:") + kToken},
                                               {"TOLVO_FAKE_HTTP_REDIRECT_HOST", "127.0.0.1"},
                                               {"TOLVO_FAKE_HTTP_LOG", (tmp / "http.log").string()}});
        ASSERT_TRUE(web);
        url = "http://127.0.0.1:" + std::to_string(web->port()) + "/remote.git";
    }
    void TearDown() override {
        RunPush::TearDown();
        // These are set with plain setenv in use_helper, so the object it returns does not take
        // them back.
        for (const char* name :
             {"TOLVO_FAKE_CREDENTIAL_LOG", "TOLVO_FAKE_CREDENTIAL_USER", "TOLVO_FAKE_CREDENTIAL_PASS"}) {
            ::unsetenv(name);
        }
    }

    /// Configures the fakes' credential helper (found on PATH) to answer with `password`.
    std::unique_ptr<ScopedEnv> use_helper(const std::string& password) {
        // Adds to the existing configuration instead of replacing it. Git runs a helper named
        // tolvotest as git-credential-tolvotest, which is why the fakes directory must be on PATH.
        write(tmp / ".gitconfig", read(tmp / ".gitconfig") + "[credential]\n\thelper = tolvotest\n");
        ::setenv("TOLVO_FAKE_CREDENTIAL_LOG", (tmp / "cred.log").c_str(), 1);
        ::setenv("TOLVO_FAKE_CREDENTIAL_USER", "x-access-token", 1);
        ::setenv("TOLVO_FAKE_CREDENTIAL_PASS", password.c_str(), 1);
        return std::make_unique<ScopedEnv>("PATH", path_with_first(fakes_dir()));
    }

    std::unique_ptr<Server> web;
    std::string url;
};

// With no login from any source the 401 is final, and the message names the URL and both ways to
// supply one.
TEST_F(RunPushHttp, WithoutATokenOrAHelperTheRefusalNamesTheNextStep) {
    EXPECT_EQ(message_of([&] { push_to(url); }),
              "authentication failed for " + url +
                  " (HTTP 401) — set TOLVO_GIT_TOKEN or GH_TOKEN to a token that may push, or configure a git "
                  "credential helper");
}

TEST_F(RunPushHttp, GhTokenServesWhenTolvoGitTokenIsBlank) {
    ::setenv("TOLVO_GIT_TOKEN", "  \n", 1);
    ::setenv("GH_TOKEN", kToken, 1);
    // A token made of blanks counts as unset, so the next variable is tried. Had it been sent, the
    // server would have refused the login.
    EXPECT_EQ(push_to(url).outcome, "refs/heads/tolvo: updated");
    expect_remote_holds_tip();
}

TEST_F(RunPushHttp, WithoutATokenTheCredentialHelperIsAskedOnce) {
    auto path = use_helper(kToken);
    EXPECT_EQ(push_to(url).outcome, "refs/heads/tolvo: updated");
    expect_remote_holds_tip();
    // The log holds a single query although the push makes a GET and a POST, so the login obtained
    // for the first is used again for the second. The host sent to the helper includes the port.
    EXPECT_EQ(read(tmp / "cred.log"),
              "args: get\nprotocol=http\nhost=127.0.0.1:" + std::to_string(web->port()) + "\n\n.\n");
}

TEST_F(RunPushHttp, ARefusedHelperLoginIsNotOfferedTwice) {
    auto path = use_helper("wrong");
    EXPECT_EQ(message_of([&] { push_to(url); }),
              "authentication failed for " + url + " (HTTP 401) — the credential helper's login was refused");
    // The search starts at 1 to step over the query at the very beginning of the log; finding no
    // other shows that the helper was not asked again after the 401.
    EXPECT_EQ(read(tmp / "cred.log").find("args: get", 1), std::string::npos);
}

TEST_F(RunPushHttp, NoLoginFollowsARedirectToAnotherHost) {
    // The server sends whatever does not name 127.0.0.1 there: localhost is another host.
    ::setenv("TOLVO_GIT_TOKEN", kToken, 1);
    const std::string moved = "http://localhost:" + std::to_string(web->port()) + "/remote.git";
    EXPECT_EQ(message_of([&] { push_to(moved); }),
              "authentication failed for " + moved +
                  " (HTTP 401) — credentials are not sent after a redirect to another host");
    // The first request carries the login and the redirected one does not, which is why the second
    // ends in a 401. The error blames the redirect, not the token.
    EXPECT_EQ(read(tmp / "http.log"),
              "GET /remote.git/info/refs?service=git-receive-pack auth=Basic eC1hY2Nlc3MtdG9rZW46czNjcmV0LXRva2Vu\n"
              "GET /remote.git/info/refs?service=git-receive-pack auth=-\n");
    EXPECT_EQ(rev(remote(), "refs/heads/tolvo"), "");
}

TEST_F(RunPushHttp, APushToThisMachineGoesAroundTheProxy) {
    // The proxy would see the token in the clear; it is never asked.
    FakeOllama proxy(tmp / "proxy", json::Value::array());
    // Both spellings of no_proxy are emptied so that an exemption from the surrounding environment
    // cannot make the test pass; going around the proxy must be the client's own choice.
    ScopedEnv http_proxy("http_proxy", proxy.url()), https_proxy("https_proxy", proxy.url()), no_proxy("no_proxy", ""),
        no_proxy_upper("NO_PROXY", "");
    ::setenv("TOLVO_GIT_TOKEN", kToken, 1);
    EXPECT_EQ(push_to(url).outcome, "refs/heads/tolvo: updated");
    expect_remote_holds_tip();
    EXPECT_TRUE(proxy.requests().empty());
}

// ---- deadlines and a failing ssh ---------------------------------------------------------------

/// A listener on 127.0.0.1 that accepts connections (through the backlog) and never answers.
class SilentServer {
public:
    // Close-on-exec keeps programs started during the test from inheriting the listening socket.
    SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then fills the
        // same struct with the port chosen.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

TEST_F(RunPush, SilentPeersEndThePushAtTheIdleLimit) {
    SilentServer silent;
    // Short enough for a quick test; 1000 ms is reported as 1 seconds in the messages below.
    // TearDown puts the longer limit back.
    git::transport::set_idle_limit(1000ms);
    std::string git_url = "git://127.0.0.1:" + std::to_string(silent.port()) + "/remote.git";
    EXPECT_EQ(message_of([&] { push_to(git_url); }), git_url + " timed out: nothing received for 1 seconds");
    std::string http_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/remote.git";
    EXPECT_EQ(message_of([&] { push_to(http_url); }), http_url + " timed out: nothing received for 1 seconds");

    // An ssh that connects and then waits (for a prompt nobody answers) ends the same way.
    auto path = use_fake_ssh();
    ::setenv("TOLVO_FAKE_SSH_MODE", "stall", 1);
    // The message names ssh and not the URL, since the client is waiting on a local process here.
    EXPECT_EQ(message_of([&] { push_to("example.invalid:" + remote().string()); }),
              "ssh timed out: nothing received for 1 seconds");
    ::unsetenv("TOLVO_FAKE_SSH_MODE");
}

TEST_F(RunPush, CoreSshCommandReplacesTheBatchModeDefault) {
    auto path = use_fake_ssh();
    // Set in work, the repository being pushed from. The value holds a program and its own option,
    // so it has to be split into words and cannot be taken as one file name.
    git(tmp / "work", {"config", "core.sshCommand", (fakes_dir() / "ssh").string() + " -o Port=2222"});
    EXPECT_EQ(push_to("ssh://example.invalid" + remote().string()).outcome, "refs/heads/tolvo: updated");
    // The log shows the configured option and no BatchMode: the setting replaces the whole default
    // command and is not added to it.
    EXPECT_EQ(ssh_args(), "---\n-o\nPort=2222\nexample.invalid\ngit-receive-pack '" + remote().string() + "'\n");
    expect_remote_holds_tip();
}

TEST_F(RunPush, AnSshThatFailsToConnectSaysWhy) {
    auto path = use_fake_ssh();
    ::setenv("TOLVO_FAKE_SSH_MODE", "deny", 1);
    // The text is made of the command that ran, its exit status and what ssh wrote to stderr. 255
    // is the status ssh uses for its own errors, as opposed to one from the remote command.
    EXPECT_EQ(message_of([&] { push_to("git@example.invalid:x.git"); }),
              "ssh -o BatchMode=yes failed (exit status 255): git@example.invalid: Permission denied (publickey).");
    ::unsetenv("TOLVO_FAKE_SSH_MODE");
}

// ---- local paths and the branch ------------------------------------------------------------

TEST_F(RunPush, ALocalPathIsPublishedIntoEvenOnItsDefaultBranch) {
    // tolvo is on neither side yet, neither on the remote nor in src's record, so nothing stands
    // in the way.
    EXPECT_EQ(push_to(remote().string()).outcome, "");
    EXPECT_EQ(rev(remote(), "refs/heads/tolvo"), tip);

    // A remote's default branch is not the registered checkout's: publishing onto it is fine
    // (where the checkout last saw it).
    git(tmp / "src", {"update-ref", "refs/tolvo/upstream/main", "main"});
    git::work::make_work_checkout(tmp / "src", tmp / "work2", "main", "main");
    std::string main_tip = commit_file(tmp / "work2", "m.txt", "m\n");
    // Called directly because push_to is tied to the first work checkout. The address is a file
    // URL this time, which is published into just like a bare path.
    EXPECT_EQ(run::push_remote(tmp / "work2", tmp / "src", "file://" + remote().string(), "main", kPushRunId).outcome,
              "");
    EXPECT_EQ(rev(remote(), "refs/heads/main"), main_tip);
}

TEST_F(RunPush, ALocalPathWithTheBranchCheckedOutIsRefused) {
    // The new branch starts at main's commit and is checked out in src, which is then used as the
    // push target. Moving it from outside would leave the files in src behind their own branch.
    git(tmp / "src", {"checkout", "-q", "-b", "tolvo"});
    std::string before = rev(tmp / "src", "refs/heads/tolvo");
    std::string error = message_of([&] { push_to((tmp / "src").string()); });
    EXPECT_NE(error.find("is checked out at"), std::string::npos) << error;
    EXPECT_EQ(rev(tmp / "src", "refs/heads/tolvo"), before);
}

// The branch is looked up in work before the address is used. The message is about the branch and
// not about port 1, so no connection was tried first.
TEST_F(RunPush, AMissingBranchFailsBeforeAnyConnection) {
    EXPECT_EQ(message_of([&] { push_to("git://127.0.0.1:1/x", "nope"); }), "no `nope` in the work checkout");
}

}  // namespace
}  // namespace tolvo::testing
