/*
 * Runs the adoption of an old workspace against real git repositories in a temporary directory,
 * then checks the printed report, the registry on disk and the git state left behind. The fixture
 * builds bare origins and checkouts with known gaps between their branches, so the counts in the
 * expected reports follow from that setup. A real run moves the origins directory away, while a
 * dry run on the same setup must leave everything as it was. The edge tests build their own
 * smaller workspaces, for an empty start, a nested directory and a path that needs escaping.
 */
#include "frame/adopt_cmd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "clock.hpp"
#include "config/workspace.hpp"
#include "git_fixture.hpp"
#include "support/processes.hpp"
#include "support/testenv.hpp"

namespace tolvo::adopt {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::message_of;
using testing::read;
using testing::write;

// The old layout: a bare origin per repository under <home>/repos, the person's checkouts
// under a root, and a registry that already knows some of them.
class Adopt : public testing::GitTest {
protected:
    // Each bare origin gets main, feature and fix, with fix one commit ahead. A plain clone
    // creates a local branch for main alone, so a checkout lacks two of the origin's branches
    // unless the setup adds one.
    void SetUp() override {
        fs::create_directories(home);
        const fs::path src = repo_with_commit("src", "a", "1");
        git(src, {"branch", "feature"});
        git(src, {"checkout", "-q", "-b", "fix"});
        commit_file(src, "b", "2");
        git(src, {"checkout", "-q", "main"});
        // Of these four, `missing` never gets a checkout, which makes it the origin with a valid
        // name that still has to be skipped.
        for (const char* name : {"web", "my.lib", "missing", "api"}) {
            git(tmp.path(),
                {"clone", "-q", "--bare", src.string(), (home / "repos" / (std::string(name) + ".git")).string()});
        }
        // These two end in .git but have unusable names, so they must be reported. The plain
        // README beside them must not show up in the report at all.
        fs::create_directories(home / "repos/.hidden.git");
        fs::create_directories(home / "repos/bad name.git");
        write(home / "repos/README", "not an origin\n");
        // Checkouts hold only main (and web also `fix`, so it is not copied again).
        for (const fs::path& co : {root / "web", root / "my.lib", tmp / "elsewhere/api"}) {
            git(tmp.path(), {"clone", "-q", src.string(), co.string()});
        }
        // With fix already local, feature is the one branch left to rescue in web, hence its count
        // of 1 where api and my.lib have 2.
        git(root / "web", {"branch", "fix", "origin/fix"});
        testing::init_repo(tmp / "halvorn/old");
        // A registry on the default root: `old` lives there, `api` has a path of its own.
        ws.home = home;
        // An entry without a path is found through the registry's root. Adoption changes that
        // root, so this entry has to gain an explicit path or it would point at the wrong place.
        ws.registry.repos["old"] = workspace::RepoEntry{};
        ws.registry.repos["api"] = workspace::RepoEntry{(tmp / "elsewhere/api").string()};
        ws.save_registry();
        // The exact bytes are kept, to compare later with the backup after a real run and with the
        // untouched file after a dry run or a refusal.
        before = read(home / "repos.toml");
    }
    // The fixed time makes the retired directory's name predictable: 01:19:05Z becomes the suffix
    // 2026-12-15T011905Z. Calls share `ws`, so a second one starts from the registry the first one
    // left in memory.
    std::string adopt(bool dry_run) {
        std::ostringstream out;
        run(ws, root.string(), dry_run, out, *clock::parse_rfc3339("2026-12-15T01:19:05Z"));
        return out.str();
    }
    fs::path home = tmp / "home";
    fs::path root = tmp / "root";
    workspace::Workspace ws;
    std::string before;
};

const std::string kUnusable =
    ": SKIPPED — not a usable repository name (letters, digits, - _ . only, no leading dot, ≤64 chars)\n";

// The three repositories needing attention are .hidden, bad name and missing. The report lists the
// origins in byte order, which puts .hidden first and the skipped ones among the adopted.
TEST_F(Adopt, MigratesTheOldLayoutAndKeepsEveryRegistration) {
    const std::string api = (tmp / "elsewhere/api").string();
    const std::string out = adopt(false);
    const std::string retired = (home / "repos.retired-2026-12-15T011905Z").string();
    EXPECT_EQ(out, ".hidden" + kUnusable + "api: " + api +
                       " (default main, rescued 2 branch(es) the checkout did not have, protected)\n"
                       "bad name" +
                       kUnusable + "missing: SKIPPED — no checkout at " + (root / "missing").string() +
                       "\n"
                       "my.lib: " +
                       (root / "my.lib").string() +
                       " (default main, rescued 2 branch(es) the checkout did not have, protected)\n"
                       "web: " +
                       (root / "web").string() +
                       " (default main, rescued 1 branch(es) the checkout did not have, protected)\n"
                       "\nwrote " +
                       (home / "repos.toml").string() +
                       "\n"
                       "moved the old bare origins to " +
                       retired +
                       "\n"
                       "check `tolvo status`, then remove that directory yourself when you are happy\n"
                       "\n⚠ 3 repositor(ies) need attention — see above\n");

    const fs::path web = root / "web";
    // The origins have moved by now, so the commit is compared with the retired copy, while the
    // reflog still names the path the branch was copied from.
    EXPECT_EQ(testing::rev(web, "refs/heads/feature"), testing::rev(retired + "/web.git", "refs/heads/feature"));
    EXPECT_NE(git(web, {"reflog", "show", "--format=%gs", "refs/heads/feature"})
                  .find("tolvo: copied from " + (home / "repos/web.git").string()),
              std::string::npos);
    EXPECT_EQ(git(web, {"config", "--local", "tolvo.defaultBranch"}), "main\n");
    EXPECT_EQ(git(web, {"config", "--local", "receive.autogc"}), "false\n");
    EXPECT_EQ(git(web, {"config", "--local", "receive.denyCurrentBranch"}), "refuse\n");
    EXPECT_NE(read(web / ".git/hooks/pre-receive").find("\nB='main'\n"), std::string::npos);
    EXPECT_NE(testing::rev(root / "my.lib", "refs/heads/fix"), "");

    EXPECT_EQ(read(home / "repos.toml.bak"), before);
    EXPECT_FALSE(fs::exists(home / "repos"));
    // Skipped origins move along with the adopted ones, so the history of a repository without a
    // checkout is kept.
    EXPECT_TRUE(fs::is_directory(fs::path(retired) / "missing.git"));
    workspace::Workspace after = workspace::Workspace::open(home);
    EXPECT_EQ(after.registry.root, root.string());
    EXPECT_EQ(after.names(), (std::vector<std::string>{"api", "my.lib", "old", "web"}));
    EXPECT_EQ(after.checkout("old"), tmp / "halvorn/old");  // HOME is the test's directory
    EXPECT_EQ(after.registry.repos["old"].path, "~/halvorn/old");
    EXPECT_EQ(after.checkout("api"), tmp / "elsewhere/api");
    EXPECT_EQ(after.checkout("web"), root / "web");
    EXPECT_EQ(after.checkout("my.lib"), root / "my.lib");
    EXPECT_NE(read(home / "repos.toml").find("[repos.\"my.lib\"]"), std::string::npos);
    // The registry in memory must match what was just read back from disk, or later work with the
    // same `ws` would act on stale entries.
    EXPECT_EQ(after.registry, ws.registry);

    // Nothing is left to adopt, and a second run says so.
    EXPECT_EQ(adopt(false), "nothing to adopt — " + (home / "repos").string() + " does not exist\n");
}

// Both locks are held throughout, which shows that a dry run is not refused by a live daemon or
// run. The registry it prints must parse as a real one.
TEST_F(Adopt, ADryRunReportsThePlanAndChangesNothing) {
    const testing::LockHolder daemon(home / "daemon.lock");
    const testing::LockHolder run(home / "locks/web.lock");
    const std::string out = adopt(true);
    EXPECT_NE(out.find("web: " + (root / "web").string() +
                       " (default main, rescued 1 branch(es) the checkout did not have)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("protected"), std::string::npos);
    const std::string tail = "\n--dry-run: would write " + (home / "repos.toml").string() + "\n\n";
    ASSERT_NE(out.find(tail), std::string::npos) << out;
    workspace::Registry planned = workspace::parse_registry(out.substr(out.find(tail) + tail.size()));
    EXPECT_EQ(planned.root, root.string());
    // The four are api, my.lib, web and the earlier entry old; the skipped origins get no entry.
    EXPECT_EQ(planned.repos.size(), 4u);
    EXPECT_EQ(planned.repos["old"].path, "~/halvorn/old");

    EXPECT_EQ(read(home / "repos.toml"), before);
    EXPECT_FALSE(fs::exists(home / "repos.toml.bak"));
    EXPECT_TRUE(fs::is_directory(home / "repos/web.git"));
    EXPECT_EQ(testing::rev(root / "web", "refs/heads/feature"), "");
    // The key is unset, which makes git config exit with an error, so the output is taken through
    // git_result.
    EXPECT_EQ(testing::git_result(root / "web", {"config", "--local", "tolvo.defaultBranch"}).out, "");
    EXPECT_FALSE(fs::exists(root / "web/.git/hooks/pre-receive"));
}

TEST_F(Adopt, LiveHoldersRefuseBeforeAnythingChanges) {
    {
        const testing::LockHolder daemon(home / "daemon.lock");
        EXPECT_EQ(message_of([&] { adopt(false); }),
                  "the daemon is running (pid " + std::to_string(daemon.pid()) +
                      ") — stop it before adopting, or a tick will run against a half-migrated workspace");
    }
    // With the daemon's file gone, the next refusal can come from the run's lock alone.
    fs::remove(home / "daemon.lock");
    {
        const testing::LockHolder run(home / "locks/web.lock");
        EXPECT_EQ(message_of([&] { adopt(false); }),
                  "a run is in flight (" + (home / "locks/web.lock").string() + ") — wait for it to finish");
    }
    EXPECT_EQ(read(home / "repos.toml"), before);
    EXPECT_TRUE(fs::is_directory(home / "repos/web.git"));

    // Files nobody holds refuse nothing, whatever they name: a live process's pid included.
    for (const std::string& junk : std::vector<std::string>{"0", "4294967295", "", "abc", "2147483647",
                                                            std::to_string(::getpid()), std::to_string(::getppid())}) {
        write(home / "daemon.lock", junk);
        write(home / "locks/web.lock", junk);
        EXPECT_NE(adopt(true).find("--dry-run"), std::string::npos) << junk;
    }
    // The files still hold the parent process's pid from the last round, a live process, and the
    // real adoption goes ahead all the same.
    EXPECT_NE(adopt(false).find("\nwrote "), std::string::npos);
}

// The branches are still rescued, but the existing hook must survive byte for byte. Web joins the
// three skipped origins, which raises the count to 4.
TEST_F(Adopt, AForeignHookIsLeftAloneAndNeedsAttention) {
    write(root / "web/.git/hooks/pre-receive", "#!/bin/sh\nexit 0\n");
    const std::string out = adopt(false);
    EXPECT_NE(out.find("web: " + (root / "web").string() +
                       " (default main, rescued 1 branch(es) the checkout did not have, NOT protected — " +
                       (root / "web").string() + " already has a pre-receive hook; it was not written by `tolvo`"),
              std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("\n⚠ 4 repositor(ies) need attention — see above\n")) << out;
    EXPECT_EQ(read(root / "web/.git/hooks/pre-receive"), "#!/bin/sh\nexit 0\n");
}

// Two ways of having no work: no repos directory, and one whose only entry lacks the .git suffix.
// The second call is a real run, yet it must not create a registry.
TEST(AdoptEdges, NothingToAdopt) {
    testing::TempDir tmp;
    testing::isolate_git(tmp.path());
    workspace::Workspace ws{tmp / "home", {}};
    std::ostringstream out;
    run(ws, "~/halvorn", true, out);
    EXPECT_EQ(out.str(), "nothing to adopt — " + (tmp / "home/repos").string() + " does not exist\n");
    fs::create_directories(tmp / "home/repos/not-an-origin");
    std::ostringstream again;
    run(ws, "~/halvorn", false, again);
    EXPECT_EQ(again.str(), "nothing to adopt — no bare origins in " + (tmp / "home/repos").string() + "\n");
    EXPECT_FALSE(fs::exists(tmp / "home/repos.toml"));
}

// Git run inside a plain subdirectory finds the enclosing repository. Taking `inside` for a
// checkout would therefore write branches, settings and a hook into its parent, and the last three
// checks rule that out.
TEST(AdoptEdges, ADirectoryInsideAnotherRepositoryIsNoCheckout) {
    testing::TempDir tmp;
    testing::isolate_git(tmp.path());
    workspace::Workspace ws{tmp / "home", {}};
    const fs::path root = tmp / "root";
    testing::init_repo(root);
    commit_file(root, "f", "1");
    git(root, {"branch", "side"});
    git(tmp.path(), {"clone", "-q", "--bare", root.string(), (tmp / "home/repos/inside.git").string()});
    fs::create_directories(root / "inside");
    const std::string branches = git(root, {"branch", "--list"});
    std::ostringstream out;
    run(ws, root.string(), false, out);
    EXPECT_EQ(out.str().substr(0, out.str().find('\n') + 1),
              "inside: SKIPPED — no checkout at " + (root / "inside").string() + "\n");
    EXPECT_EQ(git(root, {"branch", "--list"}), branches);
    EXPECT_EQ(testing::git_result(root, {"config", "--local", "tolvo.defaultBranch"}).out, "");
    EXPECT_FALSE(fs::exists(root / ".git/hooks/pre-receive"));
}

// The directory is named we"ird\root, and both special characters need escaping in a TOML string.
// Reading the registry back proves the round trip, and x then resolves through that root.
TEST(AdoptEdges, ARootWithQuotesAndBackslashesIsWrittenEscaped) {
    testing::TempDir tmp;
    testing::isolate_git(tmp.path());
    workspace::Workspace ws{tmp / "home", {}};
    const fs::path root = tmp / "we\"ird\\root";
    testing::init_repo(root / "x");
    commit_file(root / "x", "f", "1");
    git(tmp.path(), {"clone", "-q", "--bare", (root / "x").string(), (tmp / "home/repos/x.git").string()});
    std::ostringstream out;
    run(ws, root.string(), false, out);
    EXPECT_EQ(workspace::load_registry(tmp / "home").root, root.string());
    EXPECT_EQ(workspace::Workspace::open(tmp / "home").checkout("x"), root / "x");
}

}  // namespace
}  // namespace tolvo::adopt
