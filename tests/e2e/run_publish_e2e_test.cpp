// `tolvo run` whose model removes every file: the run's branch reaches the registered
// checkout and a remote on a local path (under the run's own name when the remote's branch
// holds a reviewer's commit) with every object its commits name, the empty tree among them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

struct PublishHome : testing::TolvoHome {
    fs::path checkout = tmp.path() / "src" / "web";
    fs::path bare = tmp.path() / "origin.git";
    fs::path scenario = tmp.path() / "scenario.json";

    PublishHome() {
        testing::init_repo(checkout);
        testing::commit_file(checkout, "README.md", "hello\n");
        testing::commit_file(checkout, "docs/guide.md", "read me\n");
        testing::write(home / "repos.toml", "root = \"" + (tmp.path() / "src").string() + "\"\n[repos.web]\n");
        testing::git(tmp.path(), {"init", "-q", "--bare", bare.string()});
        testing::git(checkout, {"remote", "add", "origin", bare.string()});
    }

    /// Runs `tolvo run` against `gate`, pushing to the remote, with a claude whose one turn
    /// runs `script` in the work checkout.
    RunResult run(const std::string& script, const std::string& gate) const {
        testing::write(scenario, "{\"calls\":[{\"leave\":\"" + script +
                                     "\",\"events\":[{\"type\":\"result\",\"is_error\":false,\"result\":\"Done.\","
                                     "\"total_cost_usd\":0.01}]}]}");
        fs::remove(scenario.string() + ".calls");
        testing::RunOptions o;
        o.env = {{"TOLVO_FAKE_CLAUDE", scenario.string()}, {"TOLVO_RETRY_BASE_MS", "1"}};
        return tolvo({"run", "web", "do it", "--gate", gate, "--push-remote", "--claude-bin",
                      (testing::fakes_dir() / "claude").string()},
                     o);
    }
};

void expect_sound(const fs::path& repo) {
    const auto fsck = testing::git_result(repo, {"fsck", "--full", "--strict"});
    EXPECT_TRUE(fsck.exit.success()) << repo.string() << ": " << fsck.out << fsck.err;
    EXPECT_EQ(fsck.out + fsck.err, "") << repo.string();
}

TEST(RunPublishE2e, ARunThatRemovedEveryFileLeavesEveryRepositoryItReachedSound) {
    PublishHome h;
    // A first run's work waits for review on the remote, where a reviewer adds a commit.
    ASSERT_EQ(h.run("echo done > done.txt && git add done.txt && git commit -q -m done", "test -f done.txt").code, 0);
    ASSERT_NE(testing::rev(h.bare, "refs/heads/tolvo"), "");
    const fs::path person = h.tmp.path() / "person";
    testing::git(h.tmp.path(), {"clone", "-q", "-b", "tolvo", h.bare.string(), person.string()});
    testing::commit_file(person, "done.txt", "done, reviewed\n", "review fix-up");
    testing::git(person, {"push", "-q", "origin", "tolvo"});
    fs::remove_all(h.home / "runs");

    // The second run's model removes every file and commits.
    const RunResult r = h.run("git rm -rqf . && git commit -qm 'remove everything'", "test ! -e README.md");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const fs::path run = h.only_run();
    const std::string tip = testing::rev(run / "web", "HEAD");
    EXPECT_EQ(testing::rev(run / "web", "HEAD^{tree}"), kEmptyTree);
    // Published into the registered checkout, and beside the reviewed branch on the remote.
    EXPECT_EQ(testing::rev(h.checkout, "refs/heads/tolvo"), tip);
    EXPECT_EQ(testing::rev(h.bare, "refs/heads/tolvo-" + run.filename().string()), tip);
    expect_sound(h.checkout);
    testing::git(h.bare, {"symbolic-ref", "HEAD", "refs/heads/tolvo"});  // a bare repository without main
    expect_sound(h.bare);
}

}  // namespace
}  // namespace tolvo
