// `tolvo forget` and `tolvo adopt`, run as a person runs them, with real git as the peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "config/operator_starter.hpp"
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

// Every file below `dir` with its bytes.
std::map<std::string, std::string> file_snapshot(const fs::path& dir) {
    // Unlike a walk that records directories too, this leaves out empty ones, so a directory left
    // behind or removed does not make two snapshots differ.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read(e.path());
    }
    return files;
}

using ForgetE2E = testing::TolvoGitTest;

TEST_F(ForgetE2E, ForgetUndoesAddAndConfigExactly) {
    // `add web` below is given no path; the hook turning up under this directory shows that the
    // name alone resolved to it.
    const fs::path co = tmp / "halvorn/web";
    testing::init_repo(co);
    commit_file(co, "README", "hello\n");
    ASSERT_EQ(tolvo({"daemon", "--init"}).code, 0);
    RunResult r = tolvo({"add", "web"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(tolvo({"config", "web", "--loop"}).code, 0);
    // Without this check the comparison with the starter text after `forget` would also pass if
    // `config` had written nothing.
    ASSERT_NE(read(home / "operator.toml"), operator_::starter_text());
    // Taken once the hook is in place, so the same map serves twice: unchanged after the dry run,
    // and less one entry after the real `forget`.
    auto files = file_snapshot(co);
    ASSERT_TRUE(files.contains(".git/hooks/pre-receive"));

    r = tolvo({"forget", "web", "--dry-run"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "forget `web` — nothing was written:\n"
              "  registry     repos.toml — the entry\n"
              "  config       operator.toml — [repos.web]\n"
              "  hook         the pre-receive protecting the default branch\n"
              "  kept         " +
                  co.string() + " — untouched\n");
    EXPECT_EQ(file_snapshot(co), files);

    r = tolvo({"forget", "web"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "[repos.web] removed from operator.toml\n"
              "`web` deregistered — the operator no longer sees it\n"
              "the pre-receive hook removed\n"
              "re-add it with `tolvo add web`\n");
    EXPECT_EQ(read(home / "operator.toml"), operator_::starter_text());
    // Dropping just the hook from the expected map demands that all other files of the checkout,
    // those inside .git included, keep their exact bytes.
    files.erase(".git/hooks/pre-receive");
    EXPECT_EQ(file_snapshot(co), files);
    EXPECT_EQ(tolvo({"list"}).out, "no repositories yet — add one with `tolvo add <name> --from <path-or-url>`\n");

    // A dry run looks the name up as well, so a second `forget` fails even though it would write
    // nothing.
    r = tolvo({"forget", "web", "--dry-run"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: no such repository `web` — register it with `tolvo add web`\n");
}

TEST_F(ForgetE2E, AdoptedRepositoriesAreListedBesideEarlierOnes) {
    const fs::path src = tmp / "src";
    testing::init_repo(src);
    commit_file(src, "a", "1");
    // A bare clone copies both branches as its own, while a plain clone creates a local branch for
    // the current one only. That difference is the one branch `adopt` reports as rescued.
    git(src, {"branch", "feature"});
    // The dot in "my.lib" matters twice: only the final ".git" may be cut from the directory name,
    // and an unquoted dot in a TOML key would split it into nested tables.
    for (const char* name : {"web", "my.lib"}) {
        git(tmp.path(),
            {"clone", "-q", "--bare", src.string(), (home / "repos" / (std::string(name) + ".git")).string()});
        git(tmp.path(), {"clone", "-q", src.string(), (tmp / "root" / name).string()});
    }
    // Registered before `adopt` and without a remote, so the listing shows both that the earlier
    // entry survives and how a missing remote is printed.
    const fs::path early = tmp / "early";
    testing::init_repo(early);
    ASSERT_EQ(tolvo({"add", "early", "--path", early.string()}).code, 0);

    RunResult r = tolvo({"adopt", "--root", (tmp / "root").string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("my.lib: " + (tmp / "root/my.lib").string() +
                         " (default main, rescued 1 branch(es) the checkout did not have, protected)\n"),
              std::string::npos)
        << r.out;
    // The end of the retired directory's name is not fixed, so the text before it is matched here
    // and the closing "Z" with the line after it separately.
    EXPECT_NE(r.out.find("\nmoved the old bare origins to " + (home / "repos.retired-").string()), std::string::npos);
    EXPECT_NE(r.out.find("Z\ncheck `tolvo status`"), std::string::npos);
    EXPECT_TRUE(fs::exists(home / "repos.toml.bak"));

    r = tolvo({"list"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Names are sorted and padded to the longest plus two spaces: "my.lib" has six characters, so
    // "web" gets five spaces. Once "my.lib" is gone, "early" sets the width and "web" gets four.
    EXPECT_EQ(r.out, "early   (no remote)\nmy.lib  " + src.string() + "\nweb     " + src.string() + "\n");
    r = tolvo({"forget", "my.lib"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tolvo({"list"}).out, "early  (no remote)\nweb    " + src.string() + "\n");
}

}  // namespace
}  // namespace tolvo
