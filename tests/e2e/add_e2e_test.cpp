// `tolvo add` and `tolvo list`, run as a person runs them, with real git as the peer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "git_fixture.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::read;
using testing::RunResult;

class AddE2E : public testing::TolvoGitTest {
protected:
    // The checks every registered checkout must pass.
    void expect_prepared(const fs::path& co, const std::string& branch) {
        EXPECT_EQ(git(co, {"config", "--local", "tolvo.defaultBranch"}), branch + "\n");
        EXPECT_EQ(git(co, {"config", "--local", "receive.denyCurrentBranch"}), "refuse\n");
        EXPECT_EQ(git(co, {"config", "--local", "receive.autogc"}), "false\n");
        EXPECT_FALSE(fs::exists(co / ".git/config.tolvo-tmp"));
        fs::path hook = co / ".git/hooks/pre-receive";
        std::string text = read(hook);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 26);
        EXPECT_NE(text.find("\nB='" + branch + "'\n"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(hook.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
};

const std::string kNoRemote =
    "remote: none — the work stays in the local checkout (`tolvo config <repo> --remote <url>` to push somewhere)\n";

TEST_F(AddE2E, FreshPathExistingCheckoutAndLocalSource) {
    fs::path fresh = tmp / "co/fresh";
    RunResult r = tolvo({"add", "fresh", "--path", fresh.string(), "--default-branch", "dev"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "added fresh → " + fresh.string() + "\ninitialised a new git repository in " + fresh.string() +
                         "\ndefault branch: dev\n" + kNoRemote);
    EXPECT_EQ(git(fresh, {"symbolic-ref", "HEAD"}), "refs/heads/dev\n");
    expect_prepared(fresh, "dev");

    fs::path existing = tmp / "co/existing";
    testing::init_repo(existing, "work");
    commit_file(existing, "f", "1");
    r = tolvo({"add", "existing", "--path", " " + existing.string() + " ", "--remote",
               "https://me:s3cret@github.com/me/existing.git"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "added existing → " + existing.string() +
                         "\ndefault branch: work\nremote: "
                         "https://me:***@github.com/me/existing.git (github)\n");
    expect_prepared(existing, "work");
    EXPECT_EQ(git(existing, {"config", "remote.origin.fetch"}), "+refs/heads/*:refs/remotes/origin/*\n");

    fs::path src = tmp / "src";
    testing::init_repo(src, "trunk");
    commit_file(src, "README", "hi\n");
    git(src, {"branch", "feature"});
    r = tolvo({"add", "cloned", "--from", src.string(), "--path", (tmp / "co/cloned").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "added cloned → " + (tmp / "co/cloned").string() +
                         "\ndefault branch: trunk\nremote: " + src.string() + " (other)\n");
    expect_prepared(tmp / "co/cloned", "trunk");
    EXPECT_EQ(read(tmp / "co/cloned/README"), "hi\n");

    EXPECT_EQ(read(home / "repos.toml"), "root = \"~/halvorn\"\n\n[repos.cloned]\npath = \"" +
                                             (tmp / "co/cloned").string() + "\"\n\n[repos.existing]\npath = \"" +
                                             existing.string() + "\"\n\n[repos.fresh]\npath = \"" + fresh.string() +
                                             "\"\n");

    r = tolvo({"list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "cloned    " + src.string() +
                         "\nexisting  https://me:***@github.com/me/existing.git  (github)\n"
                         "fresh     (no remote)\n");
}

TEST_F(AddE2E, ListPadsNamesAndLetsTheStanzaDecide) {
    RunResult r = tolvo({"list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "no repositories yet — add one with `tolvo add <name> --from <path-or-url>`\n");

    ASSERT_EQ(tolvo({"add", "a", "--path", (tmp / "a").string(), "--remote", "git@gitlab.com:g/a.git"}).code, 0);
    ASSERT_EQ(tolvo({"add", "abcd", "--path", (tmp / "abcd").string()}).code, 0);
    EXPECT_EQ(tolvo({"list"}).out, "a     git@gitlab.com:g/a.git  (gitlab)\nabcd  (no remote)\n");

    testing::write(home / "operator.toml",
                   "[repos.abcd]\nremote = \" https://git.example.com/x.git \"\nhost = \"GitHub\"\n");
    EXPECT_EQ(tolvo({"list"}).out,
              "a     git@gitlab.com:g/a.git  (gitlab)\nabcd  https://git.example.com/x.git  (github)\n");

    testing::write(home / "operator.toml", "this is [ not toml\n");
    r = tolvo({"list"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "a     git@gitlab.com:g/a.git  (gitlab)\nabcd  (no remote)\n");
}

TEST_F(AddE2E, RefusalsExitOneWithTheirMessages) {
    ASSERT_EQ(tolvo({"add", "web", "--path", (tmp / "web").string()}).code, 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"add", "web", "--path", (tmp / "elsewhere").string()},
         "error: `web` is already registered at " + (tmp / "web").string() + "\n"},
        {{"add", ".hidden"},
         "error: `.hidden` is not a usable repository name (letters, digits, - _ . only, no leading dot, ≤64 "
         "chars)\n"},
        {{"add", std::string(65, 'n')},
         "error: `" + std::string(65, 'n') +
             "` is not a usable repository name (letters, digits, - _ . only, no leading dot, ≤64 chars)\n"},
    };
    for (const auto& c : cases) {
        RunResult r = tolvo(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));

    fs::path co = tmp / "collide";
    testing::init_repo(co);
    commit_file(co, "f", "1");
    git(co, {"branch", "tolvo/old"});
    RunResult r = tolvo({"add", "collide", "--path", co.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: " + co.string() +
                         " has branches under `tolvo/`, which collide with the `tolvo` branch this tool pushes (git "
                         "refuses refs/heads/tolvo and refs/heads/tolvo/x together). Rename them first.\n");
    EXPECT_EQ(git(co, {"config", "--local", "receive.denyCurrentBranch"}), "refuse\n");
    EXPECT_FALSE(fs::exists(co / ".git/hooks/pre-receive"));
    EXPECT_EQ(read(home / "repos.toml").find("collide"), std::string::npos);

    // tolvo alone and Tolvo/x do not collide.
    git(co, {"branch", "-D", "tolvo/old"});
    git(co, {"branch", "tolvo"});
    git(co, {"branch", "Tolvo/x"});
    EXPECT_EQ(tolvo({"add", "collide", "--path", co.string()}).code, 0);
}

// A folder inside another repository's work tree belongs to that project: `add` starts no
// repository there (nothing for `forget` to leave behind) and names the enclosing top.
TEST_F(AddE2E, AFolderInsideAnotherRepositoryIsRefused) {
    const fs::path outer = tmp / "outer";
    testing::init_repo(outer);
    commit_file(outer, "pkg/module.py", "x = 1\n");
    const std::string config_before = read(outer / ".git/config");
    const std::string top = fs::canonical(outer).string();

    struct Case {
        std::string name;
        fs::path cwd;
        std::string typed;
        fs::path checkout;
    };
    const std::vector<Case> cases = {
        {"here", outer / "pkg", ".", outer / "pkg"},
        {"deeper", tmp.path(), (outer / "pkg/new/inner").string(), outer / "pkg/new/inner"},
        {"ingit", tmp.path(), (outer / ".git/info").string(), outer / ".git/info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RunOptions o;
        o.cwd = c.cwd;
        RunResult r = tolvo({"add", c.name, "--path", c.typed}, o);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: " + c.checkout.string() + " lies inside the git repository at " + top +
                             " — register that repository (`--path " + top + "`) or choose a folder outside it\n");
    }
    EXPECT_FALSE(fs::exists(outer / "pkg/.git"));
    EXPECT_FALSE(fs::exists(outer / "pkg/new"));
    EXPECT_FALSE(fs::exists(outer / ".git/info/.git"));
    EXPECT_EQ(read(outer / ".git/config"), config_before);
    EXPECT_FALSE(fs::exists(outer / ".git/hooks/pre-receive"));
    EXPECT_FALSE(fs::exists(home / "repos.toml"));

    // The remedy the message names works: the enclosing top is adopted as it is.
    RunResult r = tolvo({"add", "outer", "--path", top});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("initialised"), std::string::npos) << r.out;
    expect_prepared(outer, "main");

    // A folder in no repository at all is still given one, and the person is told.
    const fs::path plain = tmp / "plain";
    fs::create_directories(plain);
    r = tolvo({"add", "plain", "--path", plain.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\ninitialised a new git repository in " + plain.string() + "\n"), std::string::npos) << r.out;
    expect_prepared(plain, "main");
}

TEST_F(AddE2E, ARelativeSourceIsRecordedByItsAbsolutePath) {
    fs::path src = tmp / "src";
    testing::init_repo(src, "trunk");
    commit_file(src, "README", "hi\n");
    fs::path cwd = tmp / "here";
    fs::create_directories(cwd);
    fs::path co = tmp / "co/rel";
    testing::RunOptions o;
    o.cwd = cwd;
    RunResult r = tolvo({"add", "rel", "--from", "../src", "--path", co.string()}, o);
    ASSERT_EQ(r.code, 0) << r.err;
    // The checkout lives elsewhere: "../src" would name some other directory from there.
    EXPECT_EQ(git(co, {"config", "remote.origin.url"}), src.string() + "\n");
    EXPECT_EQ(r.out, "added rel → " + co.string() + "\ndefault branch: trunk\nremote: " + src.string() + " (other)\n");
}

TEST_F(AddE2E, TheHookGuardsTheRegisteredRepository) {
    fs::path co = tmp / "co";
    testing::init_repo(co);
    commit_file(co, "f", "1");
    ASSERT_EQ(tolvo({"add", "co", "--path", co.string()}).code, 0);
    git(co, {"checkout", "-q", "-b", "parking"});

    fs::path work = tmp / "work";
    git(tmp.path(), {"clone", "-q", co.string(), work.string()});
    git(work, {"checkout", "-q", "main"});
    commit_file(work, "g", "2");
    auto refused = testing::git_result(work, {"push", "origin", "main"});
    EXPECT_FALSE(refused.exit.success());
    EXPECT_NE(refused.err.find("remote: refusing to update refs/heads/main — review the tolvo's branch and merge it "
                               "yourself."),
              std::string::npos)
        << refused.err;
    EXPECT_NE(testing::rev(co, "refs/heads/main"), testing::rev(work, "HEAD"));
    git(work, {"push", "-q", "origin", "main:refs/heads/tolvo"});
    EXPECT_EQ(testing::rev(co, "refs/heads/tolvo"), testing::rev(work, "HEAD"));
}

TEST_F(AddE2E, ForeignHooksStayAndLegacyHooksAreReplaced) {
    fs::path foreign = tmp / "foreign";
    testing::init_repo(foreign);
    const std::string mine = "#!/bin/sh\n# the person's own hook\nexit 0\n";
    testing::write(foreign / ".git/hooks/pre-receive", mine);
    ASSERT_EQ(tolvo({"add", "foreign", "--path", foreign.string()}).code, 0);
    EXPECT_EQ(read(foreign / ".git/hooks/pre-receive"), mine);

    fs::path legacy = tmp / "legacy";
    testing::init_repo(legacy);
    testing::write(legacy / ".git/hooks/pre-receive", "#!/bin/sh\n# morv:pre-receive v1\nB='main'\n");
    ASSERT_EQ(tolvo({"add", "legacy", "--path", legacy.string()}).code, 0);
    expect_prepared(legacy, "main");
    EXPECT_NE(read(legacy / ".git/hooks/pre-receive").find("# tolvo:pre-receive v1\n"), std::string::npos);
}

// A link planted at the hook's temporary name must be replaced, never written through: the
// file it points at keeps its bytes and its mode, and the hook is still installed.
TEST_F(AddE2E, ALinkAtTheHookTemporaryLeavesItsTargetAlone) {
    fs::path co = tmp / "planted";
    testing::init_repo(co);
    fs::path victim = tmp / "victim.txt";
    const std::string bytes = "the person's file\n";
    testing::write(victim, bytes);
    fs::permissions(victim, fs::perms(0600));
    fs::create_symlink(victim, co / ".git/hooks/pre-receive.tolvo-tmp");

    RunResult r = tolvo({"add", "planted", "--path", co.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read(victim), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    expect_prepared(co, "main");
    EXPECT_FALSE(fs::exists(fs::symlink_status(co / ".git/hooks/pre-receive.tolvo-tmp")));
}

}  // namespace
}  // namespace tolvo
