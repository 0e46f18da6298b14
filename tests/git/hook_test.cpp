// The pre-receive hook: its text, where it is installed, what is left alone, and what git
// does with it when someone pushes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/child.hpp"
#include "git/hook.hpp"
#include "git/setup.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::mode_of;
using testing::read;

// Tests compare this with the installed file byte for byte, so a change to the installer's script,
// even to a comment in it, has to be made here too. The loop only records status=1 and reads on,
// so each refused ref gets its own message before the final exit. A new id made up of zeros is a
// deletion and skips the size check. MAX is 50 * 1024 * 1024 bytes, and -gt lets a push of exactly
// that size through.
const char* const kHookForMain =
    "#!/bin/sh\n"
    "# tolvo:pre-receive v1\n"
    "# Installed by `tolvo`. Refuses updates to the default branch — a run pushes a\n"
    "# topic branch for review, never main.\n"
    "B='main'\n"
    "# A run used to push into a throwaway bare origin you could delete. It now pushes\n"
    "# into your working repository, where objects stay for good and ride into every\n"
    "# backup — so a branch that accidentally carries a build artefact is refused here\n"
    "# rather than discovered later.\n"
    "MAX=52428800\n"
    "status=0\n"
    "while read -r old new ref; do\n"
    "\tif [ \"$ref\" = \"refs/heads/$B\" ]; then\n"
    "\t\techo \"remote: refusing to update $ref — review the tolvo's branch and merge it yourself.\" >&2\n"
    "\t\tstatus=1\n"
    "\t\tcontinue\n"
    "\tfi\n"
    "\tcase \"$new\" in *[!0]*) ;; *) continue ;; esac\n"
    "\tsize=$(git rev-list --objects --disk-usage \"$new\" --not --all 2>/dev/null || echo 0)\n"
    "\tcase \"$size\" in \"\"|*[!0-9]*) size=0 ;; esac\n"
    "\tif [ \"$size\" -gt \"$MAX\" ]; then\n"
    "\t\techo \"remote: refusing $ref — it adds $size bytes of new objects (limit $MAX). Something large was "
    "committed by mistake.\" >&2\n"
    "\t\tstatus=1\n"
    "\tfi\n"
    "done\n"
    "exit $status\n";

class Hook : public testing::GitTest {
protected:
    void SetUp() override { repo = repo_with_commit("r", "f", "1"); }
    fs::path hook() const { return repo / ".git/hooks/pre-receive"; }
    fs::path repo;
};

TEST_F(Hook, InstallsTheExactScriptExecutable) {
    // With the hooks directory gone, the install passes only if it creates the directory itself.
    fs::remove_all(repo / ".git/hooks");
    git::HookInstall got = git::install_pre_receive_hook(repo, "main");
    EXPECT_TRUE(got.installed);
    EXPECT_EQ(read(hook()), kHookForMain);
    EXPECT_EQ(mode_of(hook()), 0755u);
    EXPECT_FALSE(fs::exists(repo / ".git/hooks/pre-receive.tolvo-tmp"));
    EXPECT_TRUE(git::is_own_hook(read(hook())));
}

TEST_F(Hook, ReplacesOwnAndLegacyHooksAndLeavesForeignOnesAlone) {
    // The marker line here carries another name, yet the hook still counts as replaceable. Its
    // body differs from the current script, so the comparison below proves it was rewritten.
    testing::write(hook(), "#!/bin/sh\n# morv:pre-receive v1\nexit 0\n");
    EXPECT_TRUE(git::install_pre_receive_hook(repo, "main").installed);
    EXPECT_EQ(read(hook()), kHookForMain);

    EXPECT_TRUE(git::install_pre_receive_hook(repo, "dev").installed);
    EXPECT_NE(read(hook()).find("B='dev'\n"), std::string::npos);

    // The second text contains the marker but starts with the bytes ff fe, which are not valid
    // UTF-8, so finding the marker somewhere in a file is not enough to claim it.
    for (std::string foreign : {std::string("#!/bin/sh\necho mine\n"), std::string("\xff\xfe# tolvo:pre-receive v1")}) {
        testing::write(hook(), foreign);
        ::chmod(hook().c_str(), 0700);
        git::HookInstall got = git::install_pre_receive_hook(repo, "main");
        EXPECT_FALSE(got.installed);
        EXPECT_EQ(got.message, repo.string() + " already has a pre-receive hook");
        EXPECT_EQ(got.hint,
                  "it was not written by `tolvo`, so it was left alone — move it aside to protect the default branch");
        EXPECT_EQ(read(hook()), foreign);
        // 0700 differs from the 0755 an install sets, so a stray chmod of the foreign hook would
        // show.
        EXPECT_EQ(mode_of(hook()), 0700u);
    }
}

TEST_F(Hook, RespectsCoreHooksPathInsideAndRefusesASharedOne) {
    git(repo, {"config", "core.hooksPath", ".git/own-hooks"});
    EXPECT_TRUE(git::install_pre_receive_hook(repo, "main").installed);
    EXPECT_EQ(read(repo / ".git/own-hooks/pre-receive"), kHookForMain);

    // The directory does not exist yet, which lets the last check of this step prove that a
    // refusal creates nothing.
    fs::path shared = tmp / "shared-hooks";
    git(repo, {"config", "core.hooksPath", shared.string()});
    git::HookInstall got = git::install_pre_receive_hook(repo, "main");
    EXPECT_FALSE(got.installed);
    EXPECT_EQ(got.message,
              "core.hooksPath points at " + shared.string() + ", outside " + fs::canonical(repo / ".git").string());
    EXPECT_EQ(got.hint, "that directory is shared with other repositories — `git -C " + repo.string() +
                            " config --local core.hooksPath .git/hooks` to protect this one");
    EXPECT_FALSE(fs::exists(shared));

    // Ways back out of the git directory are seen through: a `..` in the setting, and a
    // hooks directory that is a link to a shared one.
    fs::create_directories(shared);
    // As text this path starts with the repository's .git directory, so a plain prefix comparison
    // would accept it; the `..` parts have to be resolved first.
    git(repo, {"config", "core.hooksPath", (repo / ".git/../../shared-hooks").string()});
    EXPECT_FALSE(git::install_pre_receive_hook(repo, "main").installed);
    // While the setting is present it overrides .git/hooks, so it must go before the symlink can
    // be what is tested.
    git(repo, {"config", "--unset", "core.hooksPath"});
    fs::remove_all(repo / ".git/hooks");
    fs::create_directory_symlink(shared, repo / ".git/hooks");
    EXPECT_FALSE(git::install_pre_receive_hook(repo, "main").installed);
    EXPECT_TRUE(fs::is_empty(shared));
}

TEST_F(Hook, QuotesTheBranchForTheShellAndRefusesNamesThatAreNotBranches) {
    const std::string name = "it's-a-branch";
    ASSERT_TRUE(git::install_pre_receive_hook(repo, name).installed);
    std::string text = read(hook());
    // b is the newline before the assignment: b + 1 starts the line and the next newline ends it,
    // so the substring holds the line without either newline.
    std::size_t b = text.find("\nB=");
    std::string line = text.substr(b + 1, text.find('\n', b + 1) - b - 1);
    // An apostrophe cannot appear inside single quotes, so each becomes '\'': close the quotes,
    // add an escaped apostrophe, open them again.
    EXPECT_EQ(line, "B='it'\\''s-a-branch'");
    child::Spec spec;
    // A real shell evaluates the line, and printf '%s' adds no newline, so the output must equal
    // the name exactly.
    spec.argv = {"sh", "-c", line + "\nprintf '%s' \"$B\""};
    EXPECT_EQ(child::run(spec).out, name);

    // The hook installed above is the baseline: a refused name has to throw before the file is
    // touched.
    const std::string before = read(hook());
    for (std::string bad : {std::string("main\nrm -rf ~"), std::string("a b"), std::string("x..y"), std::string("")}) {
        EXPECT_THROW(git::install_pre_receive_hook(repo, bad), Error) << bad;
    }
    EXPECT_EQ(read(hook()), before);
}

TEST_F(Hook, GitRefusesPushesToTheDefaultBranchOnly) {
    git(repo, {"config", "receive.denyCurrentBranch", "refuse"});
    git(repo, {"checkout", "-q", "-b", "parking"});  // let pushes reach main at all
    ASSERT_TRUE(git::install_pre_receive_hook(repo, "main").installed);

    fs::path work = tmp / "work";
    git(tmp.path(), {"clone", "-q", repo.string(), work.string()});
    // The clone starts on the origin's current branch, parking, so main has to be checked out
    // explicitly.
    git(work, {"checkout", "-q", "main"});
    // Without a new commit main would be up to date, and git would not run the hook at all.
    commit_file(work, "g", "2");
    const std::string main_before = testing::rev(repo, "refs/heads/main");

    auto pushed = testing::git_result(work, {"push", "origin", "main"});
    EXPECT_FALSE(pushed.exit.success());
    // Git adds its own "remote: " to what a hook prints, so the text is searched for within
    // stderr, not compared whole.
    EXPECT_NE(pushed.err.find("remote: refusing to update refs/heads/main — review the tolvo's branch and merge it "
                              "yourself."),
              std::string::npos)
        << pushed.err;
    EXPECT_EQ(testing::rev(repo, "refs/heads/main"), main_before);

    // One refused update refuses the whole push.
    auto both = testing::git_result(work, {"push", "origin", "main", "main:refs/heads/topic"});
    EXPECT_FALSE(both.exit.success());
    // rev gives an empty string for a ref that does not exist, so topic was not created, though
    // the hook has no objection to it alone.
    EXPECT_EQ(testing::rev(repo, "refs/heads/topic"), "");

    git(work, {"push", "-q", "origin", "main:refs/heads/topic"});
    EXPECT_EQ(testing::rev(repo, "refs/heads/topic"), testing::rev(work, "HEAD"));
    // An empty source deletes the ref; the hook then sees a new id of zeros and moves on before
    // measuring any size.
    git(work, {"push", "-q", "origin", ":refs/heads/topic"});  // deleting another branch is fine
    EXPECT_EQ(testing::rev(repo, "refs/heads/topic"), "");
}

}  // namespace
}  // namespace tolvo
