// Remote locations over every transport: a local path, the ssh program (a stand-in that runs
// the git service here), `git daemon` and `git http-backend` on 127.0.0.1; tokens, credential
// programs, clone, one-ref fetch, the remote's HEAD and the idle limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "git/credential.hpp"
#include "git/gx.hpp"
#include "git/gx_config.hpp"
#include "git/gx_refs.hpp"
#include "git/liberror.hpp"
#include "git/repo.hpp"
#include "git/setup.hpp"
#include "git/net.hpp"
#include "git/transport.hpp"
#include "git_fixture.hpp"
#include "json.hpp"
#include "support/fake_ollama.hpp"
#include "support/run_tolvo.hpp"
#include "support/servers.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::commit_file;
using testing::git;
using testing::git_line;
using testing::message_of;
using testing::rev;

std::size_t count_of(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

class GitNet : public testing::GitTest {
protected:
    void SetUp() override {
        ::unsetenv("GH_TOKEN");
        path.emplace("PATH", testing::path_with_first(testing::fakes_dir()));
        ::setenv("TOLVO_FAKE_SSH_LOG", (tmp / "ssh.log").c_str(), 1);
        up = tmp / "up";
        srv = tmp / "srv";
        testing::init_repo(up);
        first = commit_file(up, "a.txt", "one\n", "first");
        second = commit_file(up, "a.txt", "two\n", "second");
        git(up, {"tag", "-a", "v1", "-m", "tag"});
        fs::create_directories(srv);
        git(tmp.path(), {"clone", "-q", "--bare", up.string(), (srv / "r.git").string()});
    }
    void TearDown() override { git::transport::set_idle_limit(60s); }

    // A fresh repository to fetch into.
    fs::path local_repo(const std::string& name) {
        fs::path dir = tmp / name;
        testing::init_repo(dir);
        commit_file(dir, "own.txt", "own\n", "own");
        return dir;
    }

    // Rewrites the served main: a commit that does not descend from the old tip.
    std::string rewrite_upstream() {
        git(up, {"reset", "-q", "--hard", first});
        std::string tip = commit_file(up, "a.txt", "other\n", "rewritten");
        git(up, {"push", "-q", "--force", (srv / "r.git").string(), "main"});
        return tip;
    }

    git::Oid fetch(const fs::path& repo, const std::string& remote, const std::string& dst, bool force) {
        git::Repository r = git::open(repo);
        return git::net::fetch(r.get(), remote, "refs/heads/main", dst, force);
    }

    std::string ssh_log() {
        std::ifstream in(tmp / "ssh.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string ssh_url() const { return "ssh://fakehost" + (srv / "r.git").string(); }

    std::optional<testing::ScopedEnv> path;
    fs::path up, srv;
    std::string first, second;
};

TEST(GitToken, FirstUsableVariableUntrimmed) {
    testing::TempDir dir;
    testing::scrub_env(dir.path());
    struct Case {
        const char* tolvo;  // nullptr: unset
        const char* gh;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt}, {"tok", "gh", std::string("tok")},      {" \t\n", "gh", std::string("gh")},
        {"", nullptr, std::nullopt},      {nullptr, "gh\n", std::string("gh\n")}, {"\xff\xfe", "gh", std::string("gh")},
    };
    for (const auto& c : cases) {
        if (c.tolvo) ::setenv("TOLVO_GIT_TOKEN", c.tolvo, 1);
        else ::unsetenv("TOLVO_GIT_TOKEN");
        if (c.gh) ::setenv("GH_TOKEN", c.gh, 1);
        else ::unsetenv("GH_TOKEN");
        EXPECT_EQ(git::net::git_token(), c.want) << (c.tolvo ? c.tolvo : "-");
    }
    ::unsetenv("TOLVO_GIT_TOKEN");
    ::unsetenv("GH_TOKEN");
}

TEST(TokenRefusal, OnlyHttpsOrLoopbackAndOnlyTheNamedHost) {
    using git::credential::token_refusal;
    EXPECT_FALSE(token_refusal("https://example.com/r.git", "https://example.com/r.git"));
    EXPECT_FALSE(token_refusal("https://example.com/r.git", "https://example.com:443/r.git"));
    EXPECT_FALSE(token_refusal("http://127.0.0.1:8080/r.git", "http://127.0.0.1:8080/r.git"));
    EXPECT_FALSE(token_refusal("http://[::1]:80/r.git", "http://[::1]/r.git"));
    EXPECT_EQ(token_refusal("http://example.com/r.git", "http://example.com/r.git"),
              "http://example.com/r.git asks for credentials over http; the git token is only sent over https");
    EXPECT_EQ(token_refusal("https://evil.example/r.git", "https://example.com/r.git"),
              "https://evil.example/r.git asks for credentials after a redirect from https://example.com/r.git; "
              "the git token is only sent to the host you named");
    EXPECT_TRUE(token_refusal("https://example.com:8443/r.git", "https://example.com/r.git"));
    EXPECT_TRUE(token_refusal("http://127.0.0.1.evil.example/r.git", "http://127.0.0.1.evil.example/r.git"));
    // Plain http goes only to the spellings of this machine that need no resolver.
    for (const std::string host : {"localhost:8080", "LocalHost", "127.8.9.10", "[::1]"}) {
        EXPECT_FALSE(token_refusal("http://" + host + "/r.git", "http://" + host + "/r.git")) << host;
    }
    for (const std::string host : {"127.1", "127.300.0.1:8080", "0127.0.0.1", "127.0.0.09", "localhost."}) {
        EXPECT_EQ(token_refusal("http://" + host + "/r.git", "http://" + host + "/r.git"),
                  "http://" + host + "/r.git asks for credentials over http; the git token is only sent over https")
            << host;
    }
}

TEST(CredentialHelpers, ArgvForEachForm) {
    testing::TempDir dir;
    testing::scrub_env(dir.path());
    using git::credential::helper_argv;
    EXPECT_EQ(helper_argv("!f() { echo x; }; f"), (std::vector<std::string>{"sh", "-c", "f() { echo x; }; f get"}));
    EXPECT_EQ(helper_argv("/opt/helper --flag"), (std::vector<std::string>{"sh", "-c", "/opt/helper --flag get"}));
    EXPECT_EQ(helper_argv("store --file /x"),
              (std::vector<std::string>{"sh", "-c", "'/usr/lib/git-core/git-credential-store' --file /x get"}));
    EXPECT_FALSE(helper_argv("no-such-helper-tolvo"));
    EXPECT_FALSE(helper_argv("../x"));
}

TEST_F(GitNet, HelpersFollowConfigurationOrderAndUrlMatching) {
    testing::write(tmp / ".gitconfig", testing::read(tmp / ".gitconfig") +
                                           "[credential]\n\thelper = early\n\thelper =\n\thelper = general\n"
                                           "[credential \"https://example.com\"]\n\thelper = host\n"
                                           "[credential \"https://example.com/other\"]\n\thelper = otherpath\n"
                                           "[credential \"https://example.org\"]\n\thelper = elsewhere\n"
                                           "[credential \"https://bob@example.com\"]\n\thelper = bob\n");
    git::Config config;
    ASSERT_EQ(git_config_open_default(config.out()), 0);
    auto target = git::credential::target_of("https://example.com/org/repo.git");
    ASSERT_TRUE(target);
    EXPECT_EQ(git::credential::helpers_for(config.get(), *target), (std::vector<std::string>{"general", "host"}));
}

// The same fetch through every way of reaching the served repository.
TEST_F(GitNet, FetchOverEveryTransportKeepsTheFastForwardRule) {
    auto daemon = testing::start_git_daemon(srv);
    auto web = testing::start_http_server(srv);
    ASSERT_TRUE(daemon && web);
    const std::vector<std::string> locations = {
        (srv / "r.git").string(),
        ssh_url(),
        "fakehost:" + (srv / "r.git").string(),
        "git://127.0.0.1:" + std::to_string(daemon->port()) + "/r.git",
        "http://127.0.0.1:" + std::to_string(web->port()) + "/r.git",
    };
    int n = 0;
    for (const auto& location : locations) {
        SCOPED_TRACE(location);
        // Served main back at `second` for every round.
        git(up, {"reset", "-q", "--hard", second});
        git(up, {"push", "-q", "--force", (srv / "r.git").string(), "main"});
        const fs::path local = local_repo("local" + std::to_string(n++));
        const std::string dst = "refs/remotes/up/main";

        EXPECT_EQ(fetch(local, location, dst, false).hex(), second);
        EXPECT_EQ(rev(local, dst), second);
        EXPECT_EQ(git_line(local, {"reflog", "show", "--format=%gs", dst}), "fetch: " + location);
        EXPECT_EQ(git(local, {"tag", "-l"}), "") << "a tag came along";

        // Equal tips: nothing written, no reflog entry.
        EXPECT_EQ(fetch(local, location, dst, false).hex(), second);
        EXPECT_EQ(count_of(git(local, {"reflog", "show", "--format=%gs", dst}), "\n"), 1u);

        const std::string rewritten = rewrite_upstream();
        EXPECT_EQ(message_of([&] { fetch(local, location, dst, false); }),
                  "! [rejected] refs/heads/main -> refs/remotes/up/main (non-fast-forward)");
        EXPECT_EQ(rev(local, dst), second);
        EXPECT_EQ(fetch(local, location, dst, true).hex(), rewritten);
        EXPECT_EQ(rev(local, dst), rewritten);
    }
}

TEST_F(GitNet, FetchNamesAConfiguredRemoteByItsUrl) {
    const fs::path local = local_repo("local");
    git(local, {"remote", "add", "origin", ssh_url()});
    EXPECT_EQ(fetch(local, "origin", "refs/remotes/origin/main", true).hex(), second);
    EXPECT_EQ(git_line(local, {"reflog", "show", "--format=%gs", "refs/remotes/origin/main"}), "fetch: " + ssh_url());
}

TEST_F(GitNet, SshRunsInBatchModeUnlessTheEnvironmentOrConfigurationSaysOtherwise) {
    const fs::path local = local_repo("local");
    const std::string service = "git-upload-pack '" + (srv / "r.git").string() + "'";
    fetch(local, ssh_url(), "refs/x/a", false);
    EXPECT_EQ(ssh_log(), "---\n-o\nBatchMode=yes\nfakehost\n" + service + "\n");

    fs::remove(tmp / "ssh.log");
    git(local, {"config", "core.sshCommand", "ssh -o FromConfig=yes"});
    fetch(local, "me@fakehost:" + (srv / "r.git").string(), "refs/x/b", false);
    EXPECT_EQ(ssh_log(), "---\n-o\nFromConfig=yes\nme@fakehost\n" + service + "\n");

    fs::remove(tmp / "ssh.log");
    ::setenv("GIT_SSH_COMMAND", "ssh -o FromEnv=yes -p 2222", 1);
    fetch(local, ssh_url(), "refs/x/c", false);
    EXPECT_EQ(ssh_log(), "---\n-o\nFromEnv=yes\n-p\n2222\nfakehost\n" + service + "\n");
}

TEST_F(GitNet, MissingRefEmptyRemoteAndUnsafeHost) {
    auto daemon = testing::start_git_daemon(srv);
    ASSERT_TRUE(daemon);
    git(tmp.path(), {"init", "-q", "--bare", (srv / "empty.git").string()});
    const std::string base = "git://127.0.0.1:" + std::to_string(daemon->port());
    const fs::path local = local_repo("local");
    git::Repository r = git::open(local);
    EXPECT_EQ(message_of([&] { git::net::fetch(r.get(), base + "/r.git", "refs/heads/nope", "refs/x", false); }),
              "None of the refspec(s) refs/heads/nope:refs/x matched any of the 4 refs on the remote");
    EXPECT_EQ(message_of([&] { git::net::fetch(r.get(), base + "/empty.git", "refs/heads/main", "refs/x", false); }),
              "refs/x not written by the fetch from " + base + "/empty.git");
    EXPECT_EQ(message_of(
                  [&] { git::net::fetch(r.get(), (srv / "r.git").string(), "refs/heads/nope", "refs/x", false); }),
              "couldn't find remote ref refs/heads/nope in " + (srv / "r.git").string());
    EXPECT_EQ(message_of([&] {
                  git::net::fetch(r.get(), "ssh://-oProxyCommand=x/r.git", "refs/heads/main", "refs/x", false);
              }),
              "ssh host `-oProxyCommand=x` begins with '-' and would be read as an ssh option; refusing it");
    EXPECT_EQ(ssh_log(), "") << "ssh must not run for a refused host";
}

TEST_F(GitNet, AConcurrentMoveOfTheDestinationIsStale) {
    const fs::path local = local_repo("local");
    git(local, {"fetch", "-q", (srv / "r.git").string(), "main"});
    git(local, {"update-ref", "refs/tolvo/upstream/main", first});
    const std::string mine = rev(local, "HEAD");
    ::setenv("TOLVO_FAKE_SSH_MODE", "before", 1);
    ::setenv("TOLVO_FAKE_SSH_BEFORE",
             ("git -C " + local.string() + " update-ref refs/tolvo/upstream/main " + mine).c_str(), 1);
    try {
        fetch(local, ssh_url(), "refs/tolvo/upstream/main", false);
        FAIL() << "no Stale";
    } catch (const git::Stale& e) {
        EXPECT_EQ(e.name(), "refs/tolvo/upstream/main");
        EXPECT_EQ(e.now()->hex(), mine);
    }
    EXPECT_EQ(rev(local, "refs/tolvo/upstream/main"), mine);
}

TEST_F(GitNet, RemoteHeadOverEveryTransport) {
    git(srv / "r.git", {"branch", "dev", first});
    git(srv / "r.git", {"symbolic-ref", "HEAD", "refs/heads/dev"});
    auto daemon = testing::start_git_daemon(srv);
    auto web = testing::start_http_server(srv);
    ASSERT_TRUE(daemon && web);
    const fs::path local = local_repo("local");
    for (const std::string& url : {ssh_url(), "git://127.0.0.1:" + std::to_string(daemon->port()) + "/r.git",
                                   "http://127.0.0.1:" + std::to_string(web->port()) + "/r.git"}) {
        EXPECT_EQ(git::remote_default_branch(local, url), std::optional<std::string>("dev")) << url;
    }
    git(srv / "r.git", {"update-ref", "--no-deref", "HEAD", first});
    EXPECT_EQ(git::remote_default_branch(local, ssh_url()), std::nullopt);
}

TEST_F(GitNet, NetworkCloneIgnoresConfiguredSshAndRefusesAFullDestination) {
    testing::write(tmp / ".gitconfig",
                   testing::read(tmp / ".gitconfig") + "[core]\n\tsshCommand = ssh -o FromConfig=yes\n");
    testing::write(tmp / "full" / "file", "x");
    EXPECT_EQ(message_of([&] { git::clone(ssh_url(), tmp / "full"); }),
              "destination path '" + (tmp / "full").string() + "' already exists and is not an empty directory");
    EXPECT_EQ(ssh_log(), "");

    fs::create_directories(tmp / "empty");
    git::clone(ssh_url(), tmp / "empty");
    EXPECT_EQ(ssh_log().substr(0, 22), "---\n-o\nBatchMode=yes\nf");
    EXPECT_EQ(testing::read(tmp / "empty" / "a.txt"), "two\n");
    EXPECT_EQ(git_line(tmp / "empty", {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(git_line(tmp / "empty", {"config", "remote.origin.url"}), ssh_url());
}

TEST_F(GitNet, HttpTokenAndCredentialHelper) {
    auto web = testing::start_http_server(srv, {{"TOLVO_FAKE_HTTP_AUTH", "x-access-token:tok123"},
                                                {"TOLVO_FAKE_HTTP_LOG", (tmp / "http.log").string()}});
    ASSERT_TRUE(web);
    const std::string url = "http://127.0.0.1:" + std::to_string(web->port()) + "/r.git";
    const fs::path local = local_repo("local");

    // No token and no helper: the next step is named.
    EXPECT_EQ(message_of([&] { fetch(local, url, "refs/x/none", false); }),
              url +
                  " asks for credentials and none were found: set TOLVO_GIT_TOKEN or configure a git "
                  "credential helper");

    ::setenv("TOLVO_GIT_TOKEN", "tok123", 1);
    EXPECT_EQ(fetch(local, url, "refs/x/token", false).hex(), second);
    EXPECT_NE(testing::read(tmp / "http.log").find("auth=Basic eC1hY2Nlc3MtdG9rZW46dG9rMTIz"), std::string::npos);
    ::unsetenv("TOLVO_GIT_TOKEN");

    // A credential program, asked only `get` with the protocol and the host with its port.
    testing::write(tmp / ".gitconfig", testing::read(tmp / ".gitconfig") + "[credential]\n\thelper = tolvotest\n");
    ::setenv("TOLVO_FAKE_CREDENTIAL_LOG", (tmp / "cred.log").c_str(), 1);
    ::setenv("TOLVO_FAKE_CREDENTIAL_USER", "x-access-token", 1);
    ::setenv("TOLVO_FAKE_CREDENTIAL_PASS", "tok123", 1);
    EXPECT_EQ(fetch(local, url, "refs/x/helper", false).hex(), second);
    EXPECT_EQ(testing::read(tmp / "cred.log"),
              "args: get\nprotocol=http\nhost=127.0.0.1:" + std::to_string(web->port()) + "\n\n.\n");

    // A wrong answer is not offered twice.
    ::setenv("TOLVO_FAKE_CREDENTIAL_PASS", "wrong", 1);
    EXPECT_NE(message_of([&] { fetch(local, url, "refs/x/wrong", false); }).find("the credentials were refused"),
              std::string::npos);
}

TEST_F(GitNet, TheTokenToThisMachineGoesThroughNoProxy) {
    // Whatever names a proxy, libgit2 is asked for none: plain http would show it the token.
    testing::FakeOllama proxy(tmp / "proxy", json::Value::array());
    auto web = testing::start_http_server(srv, {{"TOLVO_FAKE_HTTP_AUTH", "x-access-token:tok123"}});
    ASSERT_TRUE(web);
    testing::ScopedEnv http_proxy("http_proxy", proxy.url()), upper("HTTP_PROXY", proxy.url()),
        no_proxy("no_proxy", ""), no_proxy_upper("NO_PROXY", "");
    testing::write(tmp / ".gitconfig", testing::read(tmp / ".gitconfig") + "[http]\n\tproxy = " + proxy.url() + "\n");
    ::setenv("TOLVO_GIT_TOKEN", "tok123", 1);
    const std::string url = "http://127.0.0.1:" + std::to_string(web->port()) + "/r.git";
    EXPECT_EQ(fetch(local_repo("local"), url, "refs/x/token", false).hex(), second);
    git::clone(url, tmp / "c");
    ::unsetenv("TOLVO_GIT_TOKEN");
    EXPECT_EQ(rev(tmp / "c", "refs/remotes/origin/main"), second);
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(GitNet, TokenNeverFollowsARedirectToAnotherHost) {
    auto web = testing::start_http_server(srv, {{"TOLVO_FAKE_HTTP_AUTH", "x-access-token:tok123"},
                                                {"TOLVO_FAKE_HTTP_REDIRECT_HOST", "localhost"},
                                                {"TOLVO_FAKE_HTTP_LOG", (tmp / "http.log").string()}});
    ASSERT_TRUE(web);
    ::setenv("TOLVO_GIT_TOKEN", "tok123", 1);
    const std::string url = "http://127.0.0.1:" + std::to_string(web->port()) + "/r.git";
    const std::string msg = message_of([&] { fetch(local_repo("local"), url, "refs/x", false); });
    EXPECT_NE(msg.find("after a redirect from " + url), std::string::npos) << msg;
    const std::string log = testing::read(tmp / "http.log");
    EXPECT_EQ(log.find("auth=Basic"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "GET"), 2u) << log;  // the redirect was followed once, without the token
}

TEST_F(GitNet, CloneWithCredentialsInTheUrlNeverWritesThemToReflogs) {
    auto web = testing::start_http_server(srv, {{"TOLVO_FAKE_HTTP_AUTH", "x-access-token:tok123"}});
    ASSERT_TRUE(web);
    const std::string url = "http://x-access-token:tok123@127.0.0.1:" + std::to_string(web->port()) + "/r.git";
    git::clone(url, tmp / "c");
    EXPECT_EQ(testing::read(tmp / "c" / "a.txt"), "two\n");
    const std::string heads = testing::read(tmp / "c" / ".git" / "logs" / "HEAD") +
                              testing::read(tmp / "c" / ".git" / "logs" / "refs" / "heads" / "main");
    EXPECT_EQ(heads.find("tok123"), std::string::npos) << heads;
    EXPECT_NE(heads.find("clone: from http://x-access-token:***@127.0.0.1"), std::string::npos) << heads;
    if (fs::exists(tmp / "c" / ".git" / "FETCH_HEAD")) {
        EXPECT_EQ(testing::read(tmp / "c" / ".git" / "FETCH_HEAD").find("tok123"), std::string::npos);
    }
}

TEST_F(GitNet, SilentPeersEndAtTheIdleLimit) {
    git::transport::set_idle_limit(500ms);
    auto web = testing::start_http_server(srv, {{"TOLVO_FAKE_HTTP_STALL", "1"}});
    ASSERT_TRUE(web);
    const fs::path local = local_repo("local");
    const auto started = std::chrono::steady_clock::now();
    const std::string http = "127.0.0.1:" + std::to_string(web->port());
    EXPECT_EQ(message_of([&] { fetch(local, "http://" + http + "/r.git", "refs/x", false); }),
              http + " timed out: nothing received for 500 ms");

    ::setenv("TOLVO_FAKE_SSH_MODE", "stall", 1);
    EXPECT_EQ(message_of([&] { fetch(local, ssh_url(), "refs/x", false); }),
              "ssh timed out: nothing received for 500 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(GitNet, AFailingSshProgramSaysWhy) {
    ::setenv("TOLVO_FAKE_SSH_MODE", "deny", 1);
    EXPECT_EQ(message_of([&] { fetch(local_repo("local"), ssh_url(), "refs/x", false); }),
              "ssh -o BatchMode=yes failed (exit status 255): git@example.invalid: Permission denied (publickey).");
}

TEST_F(GitNet, InsteadOfRewritesTheLocationLikeGit) {
    const fs::path local = local_repo("local");
    git(local, {"config", "url.ssh://fakehost" + srv.string() + "/.insteadOf", "short:"});
    git(local, {"config", "url.ssh://wrong/.insteadOf", "sh"});  // a shorter match loses
    EXPECT_EQ(fetch(local, "short:r.git", "refs/remotes/up/main", false).hex(), second);
    EXPECT_EQ(ssh_log(), "---\n-o\nBatchMode=yes\nfakehost\ngit-upload-pack '" + (srv / "r.git").string() + "'\n");
    // The reflog names the location as the person wrote it.
    EXPECT_EQ(git_line(local, {"reflog", "show", "--format=%gs", "refs/remotes/up/main"}), "fetch: short:r.git");
}

TEST_F(GitNet, CloneOverTheGitDaemonAndHttp) {
    auto daemon = testing::start_git_daemon(srv);
    auto web = testing::start_http_server(srv);
    ASSERT_TRUE(daemon && web);
    int n = 0;
    for (const std::string& url : {"git://127.0.0.1:" + std::to_string(daemon->port()) + "/r.git",
                                   "http://127.0.0.1:" + std::to_string(web->port()) + "/r.git"}) {
        SCOPED_TRACE(url);
        const fs::path dest = tmp / ("clone" + std::to_string(n++));
        git::clone(url, dest);
        EXPECT_EQ(testing::read(dest / "a.txt"), "two\n");
        EXPECT_EQ(rev(dest, "refs/remotes/origin/main"), second);
        EXPECT_EQ(git_line(dest, {"config", "branch.main.remote"}), "origin");
        EXPECT_EQ(git_line(dest, {"reflog", "show", "-1", "--format=%gs", "main"}), "clone: from " + url);
    }
}

}  // namespace
}  // namespace tolvo
