// Default-branch detection: the order of its sources, the per-path memo, and recording.
#include <gtest/gtest.h>

#include <functional>

#include "git/repo.hpp"
#include "git/setup.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;

using DefaultBranch = testing::GitTest;

// Each row sets up competing sources, so the expected name shows which one wins. Configured values
// come first, then origin/HEAD, then the well-known names main, master, trunk and develop, then
// the current branch, and finally a plain "main".
TEST_F(DefaultBranch, DetectionFollowsItsOrder) {
    struct Case {
        const char* what;
        const char* head;                                 // the branch `git init` starts on
        std::vector<std::vector<std::string>> git_steps;  // run in the repository after one commit
        bool commit = true;
        std::string want;
    };
    // A configured name is taken without checking that the branch exists: the first row has no
    // trunk branch. An unborn branch still counts as current, because HEAD names it before any
    // commit. In the detached row only work exists, yet the answer is "main", the last resort.
    std::vector<Case> cases = {
        {"configured, trimmed, beats main", "main", {{"config", "tolvo.defaultBranch", "  trunk  "}}, true, "trunk"},
        {"blank falls through to legacy",
         "main",
         {{"config", "tolvo.defaultBranch", "  "}, {"config", "morv.defaultBranch", "dev"}},
         true,
         "dev"},
        {"origin/HEAD beats main",
         "main",
         {{"update-ref", "refs/remotes/origin/release", "HEAD"},
          {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/release"}},
         true,
         "release"},
        {"origin/HEAD under another remote is ignored",
         "work",
         {{"update-ref", "refs/remotes/upstream/main", "HEAD"},
          {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/upstream/main"}},
         true,
         "work"},
        {"direct origin/HEAD is ignored", "work", {{"update-ref", "refs/remotes/origin/HEAD", "HEAD"}}, true, "work"},
        {"main before master", "master", {{"branch", "main"}}, true, "main"},
        {"master before develop", "develop", {{"branch", "master"}}, true, "master"},
        {"trunk before develop", "develop", {{"branch", "trunk"}}, true, "trunk"},
        {"current branch", "work", {}, true, "work"},
        {"unborn current branch", "feature", {}, false, "feature"},
        {"detached HEAD", "work", {{"checkout", "-q", "--detach"}}, true, "main"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh directory per row keeps branches and config from leaking into the next one.
        fs::path r = tmp / ("r" + std::to_string(n++));
        testing::init_repo(r, c.head);
        // The commit precedes the steps because update-ref and branch need HEAD to resolve.
        if (c.commit) commit_file(r, "f", "1");
        for (const auto& step : c.git_steps) git(r, step);
        EXPECT_EQ(git::detect_default_branch(r), c.want) << c.what;
    }
}

TEST_F(DefaultBranch, UserLevelSettingIsIgnored) {
    // Appends to the existing user config rather than replacing it, so the settings already there
    // stay in force.
    testing::write(tmp / ".gitconfig", testing::read(tmp / ".gitconfig") + "[tolvo]\n\tdefaultBranch = global\n");
    fs::path r = tmp / "r";
    testing::init_repo(r, "work");
    commit_file(r, "f", "1");
    git(r, {"branch", "master"});
    // "global" would mean the user-level value was read; "master" comes from the well-known names,
    // ahead of the current branch work.
    EXPECT_EQ(git::detect_default_branch(r), "master");
}

TEST_F(DefaultBranch, NoRepositoryIsMainAndTheMemoKeepsTheFirstAnswer) {
    fs::path p = tmp / "later";
    fs::create_directories(p);
    EXPECT_EQ(git::detect_default_branch(p), "main");
    // For the same directory, the blocking variant reports the missing repository as an error
    // where the plain one falls back to "main".
    EXPECT_THROW(git::detect_default_branch_blocking(p), Error);
    // This call fills the memo for p, which is why the last check on p still sees "main" after the
    // repository appears.
    EXPECT_EQ(git::default_branch(p), "main");
    testing::init_repo(p, "trunk");
    commit_file(p, "f", "1");
    // Detection itself bypasses the memo and sees the new repository.
    EXPECT_EQ(git::detect_default_branch(p), "trunk");
    EXPECT_EQ(git::default_branch(p), "main");  // remembered for the life of the process

    fs::path q = tmp / "q";
    testing::init_repo(q, "work");
    commit_file(q, "f", "1");
    EXPECT_EQ(git::default_branch(q), "work");
    // Recording changes the repository's config but leaves the memo alone, so default_branch keeps
    // answering "work" while fresh detection returns "other".
    git::record_default_branch(q, "other");
    EXPECT_EQ(git::default_branch(q), "work");
    // By now the config says "other", so a spelling that missed the memo entry would return that
    // instead of "work".
    EXPECT_EQ(git::default_branch(tmp / "q/"), "work");  // same components, same entry
    EXPECT_EQ(git::default_branch(tmp.path().string() + "//q"), "work");
    EXPECT_EQ(git::detect_default_branch(q), "other");
}

TEST_F(DefaultBranch, ALocalSourceAnnouncesItsCurrentBranch) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    fs::path src = tmp / "src";
    testing::init_repo(src, "release");
    commit_file(src, "f", "1");
    // The source is passed directly as a path or file URL; r needs no remote configured for it.
    EXPECT_EQ(git::remote_default_branch(r, src.string()), std::optional<std::string>("release"));
    EXPECT_EQ(git::remote_default_branch(r, "file://" + src.string()), std::optional<std::string>("release"));

    git(src, {"checkout", "-q", "--detach"});
    // With HEAD detached there is no branch to announce, which is an empty result and not an
    // error.
    EXPECT_EQ(git::remote_default_branch(r, src.string()), std::nullopt);

    // A plain directory inside the source is not the source.
    fs::create_directories(src / "plain");
    EXPECT_THROW(git::remote_default_branch(r, (src / "plain").string()), Error);
    // The source is valid here; the missing directory in the first argument is enough to throw.
    EXPECT_THROW(git::remote_default_branch(tmp / "nowhere", src.string()), Error);
}

TEST_F(DefaultBranch, RecordingRefusesNamesThatAreNotBranches) {
    fs::path r = tmp / "r";
    testing::init_repo(r);
    git::record_default_branch(r, "release/2.0");
    EXPECT_EQ(git(r, {"config", "tolvo.defaultBranch"}), "release/2.0\n");
    // Taken after the valid name was stored, so the later comparison shows that refused names
    // neither replace it nor leave a partial write.
    const std::string before = testing::read(r / ".git/config");
    // Covers a newline, a space, a double dot, an empty name, and a leading dash combined with
    // shell quoting.
    for (std::string bad : {std::string("a\nb"), std::string("x y"), std::string("a..b"), std::string(""),
                            std::string("-x';rm -rf ~'")}) {
        // A try block rather than EXPECT_THROW, because the error's chain is inspected too.
        // ADD_FAILURE doesn't end the test, so the remaining names still run.
        try {
            git::record_default_branch(r, bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            // The front of the chain must name the operation and the repository path.
            EXPECT_EQ(e.chain().front(), "recording the default branch of " + r.string()) << bad;
        }
    }
    EXPECT_EQ(testing::read(r / ".git/config"), before);
    try {
        // The name is valid this time, so the failure comes from the directory, which was never
        // created; the message has the same form.
        git::record_default_branch(tmp / "plain", "main");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "recording the default branch of " + (tmp / "plain").string());
    }
}

}  // namespace
}  // namespace tolvo
