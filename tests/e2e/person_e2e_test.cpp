// Faults a person met using the built program day to day, each pinned where it was found.
#include <gtest/gtest.h>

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
using testing::rev;
using testing::RunResult;

class PersonE2E : public testing::TolvoGitTest {
protected:
    RunResult tolvo(const std::vector<std::string>& args, const fs::path& cwd) const {
        testing::RunOptions o;
        o.cwd = cwd;
        return TolvoGitTest::tolvo(args, o);
    }
};

// A checkout registered with a relative --path must stay that checkout when later commands
// start elsewhere; read against their directory it named some other repository.
TEST_F(PersonE2E, RelativePathIsRegisteredAbsolute) {
    const fs::path co = tmp / "work" / "co";
    testing::init_repo(co);
    commit_file(co, "a", "a\n");
    fs::create_directories(tmp / "work" / "sub");
    testing::init_repo(tmp / "mine");
    commit_file(tmp / "mine", "m", "m\n");

    struct Case {
        std::string name;
        fs::path cwd;
        std::string typed;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"dot", co, ".", co.string()},
        {"up", tmp / "work" / "sub", "  ../co/  ", co.string()},
        {"plain", tmp / "work", "co", co.string()},
        {"tilde", tmp / "work", "~/mine", "~/mine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = tolvo({"add", c.name, "--path", c.typed}, c.cwd);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string shown = c.typed == "~/mine" ? (tmp / "mine").string() : c.stored;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "added " + c.name + " → " + shown + "\n");
        EXPECT_NE(read(home / "repos.toml").find("[repos." + c.name + "]\npath = \"" + c.stored + "\"\n"),
                  std::string::npos)
            << read(home / "repos.toml");
    }

    // Started from another repository that has a `tolvo` branch, `merge dot` still means co.
    const fs::path other = tmp / "other";
    testing::init_repo(other);
    const std::string main_tip = commit_file(other, "o", "o\n");
    git(other, {"branch", "tolvo"});
    git(other, {"checkout", "-q", "tolvo"});
    commit_file(other, "o", "changed\n");
    git(other, {"checkout", "-q", "main"});

    RunResult m = tolvo({"merge", "dot"}, other);
    EXPECT_EQ(m.code, 1);
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.err, "error: no branch `tolvo` in " + co.string() + "\n");
    EXPECT_EQ(rev(other, "main"), main_tip);
}

}  // namespace
}  // namespace tolvo
