// The ref view answers every revision text and ancestry question as the one-off queries do.
#include <gtest/gtest.h>

#include "git/query.hpp"
#include "git/setup.hpp"
#include "git/refview.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;

// The expected value of each resolve is whatever git::rev_parse says about the same repository, so
// the test needs no table of hashes and holds the view to git's own rules of precedence. The
// ancestry checks use literal answers.
TEST(RefView, ResolvesAndAnswersAsTheOneOffQueries) {
    testing::TempDir tmp;
    testing::isolate_git(tmp.path());
    const fs::path r = tmp / "r";
    testing::init_repo(r);
    const std::string first = commit_file(r, "a", "1\n");
    git(r, {"branch", "feature"});
    git(r, {"branch", "x/y"});
    git(r, {"tag", "v1"});
    // An annotated tag is an object of its own, so v2 does not name the commit directly as the
    // lightweight v1 does.
    git(r, {"tag", "-a", "-m", "annotated", "v2"});
    const std::string second = commit_file(r, "a", "2\n");
    git(r, {"branch", "v1"});  // a branch named like a tag: the tag wins
    git(r, {"update-ref", "refs/remotes/origin/main", first});
    // A bare remote name goes through that remote's HEAD: `origin` meets a symbolic ref here, `up`
    // a HEAD that holds a hash itself.
    git(r, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
    git(r, {"update-ref", "refs/remotes/up/HEAD", second});
    git(r, {"branch", "tolvo", first});
    // Refs made so far go into the packed-refs file, and `loose`, created after it, stays a file
    // of its own, so both kinds of storage are read.
    git(r, {"pack-refs", "--all"});
    git(r, {"branch", "loose", second});

    // The view is opened once the last ref is written. No ref moves afterwards, so an answer it
    // remembers still has to equal a new query.
    git::RefView view(r);
    // Plain names come first, then full and partial ref paths, then texts that name nothing or
    // need more than a ref lookup: an ancestor step, a tree, a shortened hash, a reflog entry.
    for (const std::string& rev : std::vector<std::string>{"main",
                                                           "feature",
                                                           "x/y",
                                                           "v1",
                                                           "v2",
                                                           "origin/main",
                                                           "origin",
                                                           "up",
                                                           "tolvo",
                                                           "loose",
                                                           "HEAD",
                                                           "refs/heads/feature",
                                                           "heads/feature",
                                                           "tags/v1",
                                                           "missing",
                                                           "",
                                                           "main~1",
                                                           "main^{tree}",
                                                           first,
                                                           first.substr(0, 7),
                                                           "feature@{0}",
                                                           "ORIG_HEAD",
                                                           "a b"}) {
        EXPECT_EQ(view.resolve(rev), git::rev_parse(r, rev)) << rev;
        EXPECT_EQ(view.resolve(rev), git::rev_parse(r, rev)) << rev << " (remembered)";
    }
    EXPECT_TRUE(view.is_ancestor(first, second));
    EXPECT_FALSE(view.is_ancestor(second, first));
    // A commit counts as its own ancestor, and a name that resolves to nothing gives false rather
    // than an error.
    EXPECT_TRUE(view.is_ancestor(second, second));
    EXPECT_FALSE(view.is_ancestor(first, "nothing"));

    // This path is never created: opening a view on it must not throw, and its questions get the
    // empty string and false.
    git::RefView none(tmp / "not-a-repository");
    EXPECT_EQ(none.resolve("main"), "");
    EXPECT_FALSE(none.is_ancestor(first, second));
}

}  // namespace
}  // namespace tolvo
