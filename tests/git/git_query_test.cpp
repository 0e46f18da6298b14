// Branch, history, file and manifest queries.
#include <gtest/gtest.h>

#include <set>

#include <functional>

#include "clock.hpp"
#include "git/liberror.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::rev;
using Strings = std::vector<std::string>;

using testing::message_of;

// Each test works on r, whose main starts with a single commit holding only README; base keeps
// that commit's id. The tests add branches and commits, then check the answers for them, for
// unknown names and for a directory that is no repository.
class GitQuery : public testing::GitTest {
protected:
    void SetUp() override {
        r = repo_with_commit("r", "README", "hi\n");
        base = rev(r, "HEAD");
    }
    fs::path r;
    std::string base;

    // Starts the branch at base whatever is checked out, so it is one commit ahead of an unmoved
    // main and the order of calls does not matter. It returns to main because later steps commit
    // to the branch checked out then.
    std::string ahead_branch(const std::string& name) {
        git(r, {"checkout", "-q", "-b", name, base});
        std::string tip = commit_file(r, name + ".txt", name);
        git(r, {"checkout", "-q", "main"});
        return tip;
    }
};

TEST_F(GitQuery, RunAndMergedBranches) {
    ahead_branch("tolvo");
    ahead_branch("morv/old");
    ahead_branch("tolvox");
    ahead_branch("tolvo-00000000000000a1");
    git(r, {"branch", "morv/merged", base});
    git(r, {"branch", "tolvo-00000000000000b2", base});
    // morv/merged and the b2 branch sit at base, which main contains, so they are left out. tolvox
    // is ahead like the others but is missing too: sharing the first letters of tolvo is not
    // enough.
    EXPECT_EQ(git::run_branches(r), (Strings{"morv/old", "tolvo", "tolvo-00000000000000a1"}));
    EXPECT_EQ(git::local_branches(r), (Strings{"main", "morv/merged", "morv/old", "tolvo", "tolvo-00000000000000a1",
                                               "tolvo-00000000000000b2", "tolvox"}));
    // morv/old matches the prefix too but carries a commit main lacks. A full ref name also works
    // as a filter, and main counts as merged into itself.
    EXPECT_EQ(git::branches_merged_into(r, "main", {"refs/heads/morv/"}, true), (Strings{"morv/merged"}));
    EXPECT_EQ(git::branches_merged_into(r, "main", {"refs/heads/main"}, true), (Strings{"main"}));
    EXPECT_EQ(git::branches_merged_into(r, "nope", {"refs/heads/"}, false), Strings{});
    EXPECT_EQ(git::run_branches(tmp / "not-a-repo"), Strings{});
    EXPECT_EQ(git::local_branches(tmp / "not-a-repo"), Strings{});
}

TEST_F(GitQuery, Ancestry) {
    std::string a = ahead_branch("tolvo");
    git(r, {"checkout", "-q", "--orphan", "alien"});
    std::string u = commit_file(r, "u", "u");
    git(r, {"checkout", "-q", "-f", "main"});
    EXPECT_TRUE(git::is_ancestor(r, base, a));
    EXPECT_TRUE(git::is_ancestor(r, a, a));
    EXPECT_FALSE(git::is_ancestor(r, a, base));
    EXPECT_FALSE(git::is_ancestor(r, u, a));
    EXPECT_FALSE(git::is_ancestor(r, "nope", a));
    EXPECT_EQ(git::branch_tip(r, "tolvo"), a);
    EXPECT_EQ(git::branch_tip(r, "nope"), "");
    // Counts commits reachable from the last name but not from the one before it: tolvo has one
    // that main lacks, main has none that tolvo lacks. An unknown name yields nullopt, while a
    // path that is no repository throws.
    EXPECT_EQ(git::commits_ahead(r, "main", "tolvo"), 1u);
    EXPECT_EQ(git::commits_ahead(r, "tolvo", "main"), 0u);
    EXPECT_EQ(git::commits_ahead(r, "nope", "tolvo"), std::nullopt);
    EXPECT_THROW(git::commits_ahead(tmp / "not-a-repo", "a", "b"), Error);
}

TEST_F(GitQuery, OperationInProgress) {
    struct Case {
        std::vector<const char*> entries;
        std::optional<std::string> label;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"MERGE_HEAD"}, "a merge"},
        {{"CHERRY_PICK_HEAD"}, "a cherry-pick"},
        {{"REVERT_HEAD"}, "a revert"},
        {{"rebase-apply/"}, "a rebase"},
        {{"BISECT_LOG", "rebase-merge/"}, "a rebase"},
        {{"BISECT_LOG"}, "a bisect"},
    };
    for (const auto& c : cases) {
        // c refers into cases, so the pointer difference is its index, giving op0 to op6. A fresh
        // repository per case keeps one case's markers from deciding the next.
        fs::path dir = tmp / ("op" + std::to_string(&c - cases.data()));
        testing::init_repo(dir);
        for (std::string e : c.entries) {
            if (e.ends_with('/')) {
                fs::create_directories(dir / ".git" / e);
            } else {
                testing::write(dir / ".git" / e, "");
            }
        }
        EXPECT_EQ(git::operation_in_progress(dir / "."), c.label) << dir;
    }
    EXPECT_EQ(git::operation_in_progress(tmp / "not-a-repo"), std::nullopt);
}

TEST_F(GitQuery, DeleteBranch) {
    ahead_branch("tolvo");
    git::delete_branch(r, "tolvo");
    EXPECT_EQ(rev(r, "refs/heads/tolvo"), "");
    // The reflog has to go with the ref, or a later branch of the same name would inherit its
    // entries.
    EXPECT_FALSE(fs::exists(r / ".git/logs/refs/heads/tolvo"));

    EXPECT_EQ(message_of([&] { git::delete_branch(r, "main"); }),
              "deleting main: cannot delete branch 'main' checked out at '" + fs::canonical(r).string() + "'");
    EXPECT_EQ(rev(r, "main"), base);
    // Just the first 36 characters are compared, which ends the expected text inside a word and
    // leaves the rest free to vary.
    const std::string missing = message_of([&] { git::delete_branch(r, "nope"); });
    EXPECT_EQ(missing.substr(0, 36), "deleting nope: branch 'nope' not fou");
    EXPECT_THROW(git::delete_branch(r, "bad..name"), Error);
}

TEST_F(GitQuery, FilesAtARevision) {
    commit_file(r, "tasks/0001-a.md", "a");
    commit_file(r, "tasks/sub/0002-b.md", "b");
    // Begins with the same letters as tasks without being inside it, so a plain text prefix match
    // would list it.
    commit_file(r, "tasksx/a", "x");
    commit_file(r, "bad.txt", std::string("ok \xff end"));
    const Strings in_tasks = {"tasks/0001-a.md", "tasks/sub/0002-b.md"};
    EXPECT_EQ(git::list_files_at(r, "main", "tasks"), in_tasks);
    EXPECT_EQ(git::list_files_at(r, "main", "tasks//"), in_tasks);
    EXPECT_EQ(git::list_files_at(r, "main", "README"), Strings{"README"});
    EXPECT_EQ(git::list_files_at(r, "main", "").size(), 5u);
    EXPECT_EQ(git::list_files_at(r, "nope", ""), Strings{});

    EXPECT_EQ(git::read_file_at(r, "main", "tasks/0001-a.md"), "a");
    // The byte 0xFF cannot occur in UTF-8 and comes back as U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(git::read_file_at(r, "main", "bad.txt"), "ok \xEF\xBF\xBD end");
    EXPECT_EQ(git::read_file_at(r, "main", "tasks"), std::nullopt);
    EXPECT_EQ(git::read_file_at(r, "main", "TODO.md"), std::nullopt);
    EXPECT_EQ(git::read_file_at(tmp / "not-a-repo", "main", "README"), std::nullopt);

    EXPECT_TRUE(git::path_exists_at(r, "main", "tasks"));
    EXPECT_TRUE(git::path_exists_at(r, "main", "README"));
    EXPECT_FALSE(git::path_exists_at(r, "main", "nope"));
    testing::write(r / "staged.txt", "s");
    git(r, {"add", "staged.txt"});
    EXPECT_TRUE(git::path_exists_at(r, "", "staged.txt"));  // ":path" is the index
    EXPECT_EQ(git::read_file_at(r, "", "staged.txt"), "s");
}

TEST_F(GitQuery, CommitTimeIsTheAuthorsInTheirOwnOffset) {
    testing::write(r / "t", "t");
    git(r, {"add", "t"});
    child::Spec spec;
    spec.argv = {"git", "-C", r.string(), "commit", "-q", "-m", "timed"};
    // The two dates differ, so the result shows which one is read: the author's, with its +02:00
    // kept and not converted to UTC.
    spec.env.set = {{"GIT_AUTHOR_DATE", "2024-03-01T10:00:00+02:00"}, {"GIT_COMMITTER_DATE", "2024-06-01T00:00:00Z"}};
    ASSERT_TRUE(child::run(spec).exit.success());
    EXPECT_EQ(git::commit_time(r, "HEAD"), "2024-03-01T10:00:00+02:00");
    // Nothing has changed since the last commit, and git refuses such a commit without
    // --allow-empty.
    spec.argv = {"git", "-C", r.string(), "commit", "-q", "--allow-empty", "-m", "utc"};
    spec.env.set = {{"GIT_AUTHOR_DATE", "2024-03-01T10:00:00-0130"}};
    ASSERT_TRUE(child::run(spec).exit.success());
    EXPECT_EQ(git::commit_time(r, "HEAD"), "2024-03-01T10:00:00-01:30");
    spec.env.set = {{"GIT_AUTHOR_DATE", "@0 +0000"}};
    ASSERT_TRUE(child::run(spec).exit.success());
    EXPECT_EQ(git::commit_time(r, "HEAD"), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(git::commit_time(r, "nope"), std::nullopt);
    EXPECT_EQ(git::commit_time(r, "HEAD:t"), std::nullopt);  // a blob
}

TEST(GitText, CommitTimeText) {
    struct Case {
        long long seconds;
        long long offset;
        std::optional<std::string> text;
    };
    // 1709280000 is 08:00 UTC on 2024-03-01: an offset of 7200 seconds shows it as 10:00, one of
    // -5400 as 06:30. The offset must stay under a day either way, so 86399 passes and 86400 does
    // not. The years 0000 to 9999 limit the shifted local time, so a minute's offset is enough to
    // push the first or last second out. The largest long long must give nullopt as well, not
    // overflow.
    const Case cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1709280000, 7200, "2024-03-01T10:00:00+02:00"},
        {1709280000, -5400, "2024-03-01T06:30:00-01:30"},
        {-1, 0, "1969-12-31T23:59:59+00:00"},
        {-86400 * 366LL, -60, "1968-12-30T23:59:00-00:01"},
        {1709280000, 86399, "2024-03-02T07:59:59+23:59"},
        {1709280000, 86400, std::nullopt},
        {1709280000, -86400, std::nullopt},
        {-62167219200LL, 0, "0000-01-01T00:00:00+00:00"},
        {-62167219200LL, -60, std::nullopt},
        {253402300799LL, 0, "9999-12-31T23:59:59+00:00"},
        {253402300799LL, 60, std::nullopt},
        {9223372036854775807LL, 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clock::rfc3339_offset(c.seconds, c.offset), c.text) << c.seconds;
}

TEST_F(GitQuery, Trailers) {
    struct Case {
        const char* message;
        const char* key;
        Strings values;
    };
    // Only the last paragraph counts, and one line of prose in it drops the lot. Keys match whole
    // and in any case, may not contain a space, and give their values in message order when
    // repeated. A carriage return and spaces around a value are trimmed. A message that ends in an
    // empty line yields nothing, while a line of spaces ahead of the trailers does no harm.
    const Case cases[] = {
        {"subject only\n", "Tolvo-Run", {}},
        {"s\n\nbody\n\nTolvo-Run: abc\n", "tolvo-run", {"abc"}},
        {"s\n\nTolvo-Run: a\r\nTolvo-Task:  0007 \nTolvo-Run: b\n", "Tolvo-Run", {"a", "b"}},
        {"s\n\nTolvo-Run: a\nprose without colon\n", "Tolvo-Run", {}},
        {"s\n\nTolvo Run: a\n", "Tolvo Run", {}},
        {"s\n\nTolvo-Run: a\n\n", "Tolvo-Run", {}},
        {"s\n\n  \nTolvo-Task: 1\n", "Tolvo-Task", {"1"}},
        {"s\n\nTolvo-Runs: a\n", "Tolvo-Run", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(git::message_trailers(c.message, c.key), c.values) << c.message;

    git(r, {"commit", "-q", "--allow-empty", "-m", "tolvo: work\n\nTolvo-Run: 0123456789abcdef\nTolvo-Task: 0003"});
    EXPECT_EQ(git::trailer_values(r, "HEAD", "TOLVO-TASK"), Strings{"0003"});
    EXPECT_EQ(git::trailer_values(r, "nope", "Tolvo-Run"), std::nullopt);
    EXPECT_THROW(git::trailer_values(tmp / "not-a-repo", "HEAD", "x"), Error);
}

TEST_F(GitQuery, TrailersAcrossHistory) {
    // Commits dated 1000, 2000 and 3000 seconds after the epoch, each with its trailers.
    const auto commit_at = [&](long long when, const std::string& message) {
        child::Spec spec;
        spec.argv = {"git", "-C", r.string(), "commit", "-q", "--allow-empty", "-m", message};
        const std::string date = "@" + std::to_string(when) + " +0000";
        spec.env.set = {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
        // ASSERT_TRUE returns from the function it stands in, so this lambda must return void, and
        // a failed commit ends the lambda but not the test.
        ASSERT_TRUE(child::run(spec).exit.success());
    };
    commit_at(1000, "a\n\nTolvo-Task: 0001\n");
    const std::string first = git::branch_tip(r, "main");
    commit_at(2000, "b\n\nTolvo-Task: 0002\nTolvo-Task: 0001\n");
    commit_at(3000, "c\n\nTolvo-Task: 0003\n");

    // Newest commit first, and message order within a commit. 0001 stands on the commits at 1000
    // and 2000 but is listed once, where the walk meets it first.
    EXPECT_EQ(git::trailer_values_between(r, "main", std::nullopt, "Tolvo-Task"), (Strings{"0003", "0002", "0001"}));
    EXPECT_EQ(git::trailer_values_between(r, "main", first, "tolvo-task"), (Strings{"0003", "0002", "0001"}));
    EXPECT_EQ(git::trailer_values_between(r, "main", std::string("main~1"), "Tolvo-Task"), Strings{"0003"});
    EXPECT_EQ(git::trailer_values_between(r, "nope", std::nullopt, "Tolvo-Task"), Strings{});
    EXPECT_EQ(git::trailer_values_between(r, "main", std::string("nope"), "Tolvo-Task"), Strings{});

    using Set = std::set<std::string>;
    const Set wanted = {"0001", "0004"};
    EXPECT_EQ(git::trailer_values_reachable(r, "main", "Tolvo-Task", wanted, std::nullopt), Set{"0001"});
    // The walk ends at the first commit older than `since`: 0001 is then only on the one at 2000.
    EXPECT_EQ(git::trailer_values_reachable(r, "main", "Tolvo-Task", wanted, 1500), Set{"0001"});
    // The commit at 2000 is older than 2500, so the walk stops before it reads 0002.
    EXPECT_EQ(git::trailer_values_reachable(r, "main", "Tolvo-Task", Set{"0002"}, 2500), Set{});
    EXPECT_EQ(git::trailer_values_reachable(r, "main", "Tolvo-Task", Set{}, std::nullopt), Set{});
    EXPECT_EQ(git::trailer_values_reachable(r, "nope", "Tolvo-Task", wanted, std::nullopt), Set{});
    EXPECT_THROW(git::trailer_values_reachable(tmp / "not-a-repo", "main", "x", wanted, std::nullopt), Error);
}

TEST(GitText, ShortIdCountsCodePoints) {
    EXPECT_EQ(git::short_id("0123456789abcdef0123456789abcdef01234567"), "01234567");
    EXPECT_EQ(git::short_id("abc"), "abc");
    // Nine letters of two bytes each in UTF-8 are cut to eight letters, which is 16 bytes; cutting
    // at eight bytes would leave four.
    EXPECT_EQ(git::short_id("ééééééééé"), "éééééééé");
}

}  // namespace
}  // namespace tolvo
