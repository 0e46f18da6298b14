// What a remote says when it refuses a push, through real git-receive-pack behind git daemon,
// git http-backend and the stand-in ssh: hooks that decline, a branch checked out there, a
// reference-transaction hook that aborts, a hook that talks past the bound; and a remote that
// reports and hangs up before it has the whole pack.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "git/handle.hpp"
#include "git/oid.hpp"
#include "git/pktline.hpp"
#include "git/push.hpp"
#include "git/push_report.hpp"
#include "git/repo.hpp"
#include "git_fixture.hpp"
#include "support/servers.hpp"

namespace tolvo::testing {
namespace {

namespace fs = std::filesystem;
using git::Oid;
using namespace git::push;

enum class Through { GitDaemon, Http, Ssh };

/// How a remote refuses: what is set up in it, and what the error must say.
struct Refusal {
    std::string name;
    bool bare = true;    ///< false: a repository with a work tree, the pushed branch checked out
    std::string hook;    ///< the name of the hook to install; empty for none
    std::string script;  ///< its sh text
    std::string error;   ///< the whole error, when the transport does not matter
    std::string has;     ///< else: a part of it
};

void install_hook(const fs::path& git_dir, const std::string& name, const std::string& script) {
    write(git_dir / "hooks" / name, "#!/bin/sh\n" + script);
    fs::permissions(git_dir / "hooks" / name, fs::perms::owner_all);
}

/// A long line's first kept bytes, as the error carries them.
std::string chatty_line(int i) { return ("line " + std::to_string(i) + " " + std::string(1500, 'x')).substr(0, 1000); }

std::vector<Refusal> refusals() {
    std::string chatty;
    for (int i = 10; i < 30; ++i) chatty += "; remote: " + chatty_line(i);
    return {
        {"pre-receive", true, "pre-receive",
         "echo 'policy: pushes to tolvo need a review'\necho 'policy: ask in #infra' >&2\nexit 1\n",
         "refs/heads/tolvo: rejected (pre-receive hook declined); remote: policy: pushes to tolvo need a review; "
         "remote: policy: ask in #infra",
         ""},
        {"update", true, "update", "echo \"update: $1 is frozen\" >&2\nexit 1\n",
         "refs/heads/tolvo: rejected (hook declined); remote: update: refs/heads/tolvo is frozen; remote: error: "
         "hook declined to update refs/heads/tolvo",
         ""},
        {"checked-out", false, "", "", "",
         "refs/heads/tolvo: rejected (branch is currently checked out); remote: error: refusing to update checked out "
         "branch: refs/heads/tolvo; remote: error: By default, updating the current branch in a non-bare repository"},
        // A hook that talks past the bound: its last twenty lines, each cut at 1000 bytes.
        {"chatty", true, "pre-receive",
         "x=$(printf '%01500d' 0 | tr 0 x)\n"
         "i=0\n"
         "while [ $i -lt 30 ]; do echo \"line $i $x\"; i=$((i+1)); done\n"
         "exit 1\n",
         "refs/heads/tolvo: rejected (pre-receive hook declined)" + chatty, ""},
    };
}

class PushRefusals : public GitTest, public ::testing::WithParamInterface<Through> {
protected:
    void SetUp() override {
        git::init();
        fs::create_directories(tmp / "root");
        init_repo(tmp / "local");
        tip = *Oid::parse(commit_file(tmp / "local", "a.txt", "the run's work\n"));
        switch (GetParam()) {
        case Through::GitDaemon: server = start_git_daemon(tmp / "root"); break;
        case Through::Http: server = start_http_server(tmp / "root"); break;
        case Through::Ssh: path = std::make_unique<ScopedEnv>("PATH", path_with_first(fakes_dir())); break;
        }
        if (GetParam() != Through::Ssh) {
            ASSERT_TRUE(server);
        }
    }

    /// A remote under root that takes pushes over every transport and indexes every pack.
    fs::path remote(const std::string& name, bool bare) {
        const fs::path dir = tmp / "root" / name;
        if (bare) {
            git(tmp / "root", {"init", "-q", "--bare", "-b", "main", name});
        } else {
            init_repo(dir, "tolvo");
            commit_file(dir, "README", "checked out here\n");
        }
        for (const char* key : {"daemon.receivepack", "http.receivepack"}) git(dir, {"config", key, "true"});
        git(dir, {"config", "receive.unpackLimit", "1"});
        return dir;
    }

    std::string url(const std::string& name) const {
        switch (GetParam()) {
        case Through::GitDaemon: return "git://127.0.0.1:" + std::to_string(server->port()) + "/" + name;
        case Through::Http: return "http://127.0.0.1:" + std::to_string(server->port()) + "/" + name;
        case Through::Ssh: break;
        }
        return "example.invalid:" + (tmp / "root" / name).string();
    }

    /// The push of `tip` to refs/heads/tolvo of the remote `name`, as one text: its outcome
    /// lines, or its error.
    std::string push_to(const std::string& name) {
        git::Repository repo = git::open(tmp / "local");
        try {
            return outcome_lines(push(repo.get(), url(name), {{"refs/heads/tolvo", tip, Lease::none()}}));
        } catch (const Error& e) {
            return e.message();
        }
    }

    Oid tip;
    std::unique_ptr<Server> server;
    std::unique_ptr<ScopedEnv> path;
};

TEST_P(PushRefusals, EveryRefusalCarriesTheRemotesOwnWords) {
    for (const Refusal& r : refusals()) {
        const fs::path dir = remote(r.name, r.bare);
        const fs::path git_dir = r.bare ? dir : dir / ".git";
        if (!r.hook.empty()) install_hook(git_dir, r.hook, r.script);
        const std::string before = rev(dir, "refs/heads/tolvo");
        const std::string said = push_to(r.name);
        // A long text shown whole would bury the failure: its start and its length tell enough.
        const std::string shown = said.substr(0, 400) + "… (" + std::to_string(said.size()) + " bytes)";
        if (r.error.empty()) {
            EXPECT_NE(said.find(r.has), std::string::npos) << r.name << ": " << shown;
        } else {
            EXPECT_TRUE(said == r.error) << r.name << ": " << shown;
        }
        EXPECT_EQ(rev(dir, "refs/heads/tolvo"), before) << r.name;
    }
}

TEST_P(PushRefusals, AnAbortedRefTransactionIsNoReportNotAFailedUnpack) {
    // git-receive-pack dies when the hook aborts the transaction: no report comes, and the
    // hook's words go where its standard error goes (the daemon's log, the web server's; over
    // ssh, ssh's own error output).
    const fs::path dir = remote("frozen.git", true);
    install_hook(dir, "reference-transaction",
                 "[ \"$1\" = prepared ] || exit 0\necho 'policy: refs are frozen'\nexit 1\n");
    const std::string said = push_to("frozen.git");
    if (GetParam() == Through::Ssh) {
        EXPECT_TRUE(said.starts_with("the remote gave no report on the push; ssh -o BatchMode=yes failed (exit "))
            << said;
        EXPECT_NE(said.find("policy: refs are frozen"), std::string::npos) << said;
    } else {
        EXPECT_EQ(said, "the remote gave no report on the push");
    }
    EXPECT_EQ(rev(dir, "refs/heads/tolvo"), "");
}

std::string through_name(const ::testing::TestParamInfo<Through>& p) {
    switch (p.param) {
    case Through::GitDaemon: return "GitDaemon";
    case Through::Http: return "HttpBackend";
    case Through::Ssh: return "Ssh";
    }
    return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Transports, PushRefusals, ::testing::Values(Through::GitDaemon, Through::Http, Through::Ssh),
                         through_name);

// ---- a remote that reports before it has the whole pack ------------------------------------------

using PushHangUp = GitTest;

TEST_F(PushHangUp, ARefusalReportedBeforeTheHangUpIsTheOutcome) {
    // A remote (an ssh command standing in for one) that advertises, reports "unpack ok" and a
    // refusal with its words, and goes without reading: the push meets a closed connection
    // while most of a 4 MiB pack is still to be sent, and the report decides all the same.
    git::init();
    init_repo(tmp / "local");
    std::mt19937 rnd(7);
    std::string noise(4u << 20, '\0');
    for (char& c : noise) c = static_cast<char>(rnd());
    const Oid tip = *Oid::parse(commit_file(tmp / "local", "noise.bin", noise));

    namespace pktline = git::pktline;
    std::string report = pktline::encode("unpack ok\n") + pktline::encode("ng refs/heads/tolvo hook declined\n");
    report += pktline::kFlush;
    std::string answer = pktline::encode(std::string(40, '0') + " capabilities^{}" + std::string(1, '\0') +
                                         "report-status side-band-64k\n");
    answer += pktline::kFlush;
    answer += pktline::encode("\2policy: no pushes today\n") + pktline::encode("\1" + report);
    answer += pktline::kFlush;
    write(tmp / "answer", answer);
    write(tmp / "remote.sh", "#!/bin/sh\nexec cat '" + (tmp / "answer").string() + "'\n");
    fs::permissions(tmp / "remote.sh", fs::perms::owner_all);
    git(tmp / "local", {"config", "core.sshCommand", (tmp / "remote.sh").string()});

    git::Repository repo = git::open(tmp / "local");
    const auto outcomes = push(repo.get(), "example.invalid:x.git", {{"refs/heads/tolvo", tip, Lease::none()}});
    EXPECT_EQ(outcome_lines(outcomes), "refs/heads/tolvo: rejected (hook declined); remote: policy: no pushes today");
}

}  // namespace
}  // namespace tolvo::testing
