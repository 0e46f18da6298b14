// The knowledge repository: created once on `main`, and its JSON files listed in order.
#include <gtest/gtest.h>

#include <regex>

#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "git_fixture.hpp"
#include "config/knowledge.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

TEST(Knowledge, EnsureRepoCreatesARepositoryOnMainOnce) {
    testing::TempDir tmp;
    testing::isolate_git(tmp.path());
    fs::path home = tmp / "home";
    EXPECT_EQ(workspace::knowledge_dir(home), home / "knowledge");
    EXPECT_EQ(knowledge::ensure_repo(home), home / "knowledge");
    // symbolic-ref reads HEAD itself, so it gives the branch even before the first commit.
    EXPECT_EQ(testing::git(home / "knowledge", {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
    // The marker would be lost if the second call replaced the `.git` directory.
    testing::write(home / "knowledge/.git/marker", "kept");
    EXPECT_EQ(knowledge::ensure_repo(home), home / "knowledge");
    EXPECT_EQ(testing::read(home / "knowledge/.git/marker"), "kept");

    fs::path linked = tmp / "linked";
    testing::write(linked / "knowledge/.git", "gitdir: /nowhere\n");  // a linked work tree's pointer file
    // An existing `.git` entry is enough, even a plain file whose target is /nowhere; it must not
    // be overwritten.
    EXPECT_EQ(knowledge::ensure_repo(linked), linked / "knowledge");
    EXPECT_EQ(testing::read(linked / "knowledge/.git"), "gitdir: /nowhere\n");

    testing::write(tmp / "blocked", "a file where the home should be");
    try {
        knowledge::ensure_repo(tmp / "blocked");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.chain().front(), "creating " + (tmp / "blocked/knowledge").string());
    }
}

TEST(Knowledge, ListKeepsJsonEntriesSorted) {
    testing::TempDir tmp;
    fs::path home = tmp.path();
    // A directory that does not exist lists as empty rather than failing.
    EXPECT_TRUE(knowledge::list(home, "bench").empty());
    fs::path dir = home / "knowledge/ollama/catalogue";
    // Given out of order. The ending must be exactly `.json`: upper case, a further `.bak` or a
    // missing dot all drop out.
    for (const char* name : {"2026-12-15.json", "2025-01-02.json", "2026-01-01.json", "UPPER.JSON", "backup.json.bak",
                             "json", "notes.md"}) {
        testing::write(dir / name, "{}");
    }
    // The name alone decides, so a directory with the right ending is listed too.
    fs::create_directories(dir / "folder.json");
    // Sorted by name, ISO dates run from oldest to newest.
    std::vector<fs::path> want = {dir / "2025-01-02.json", dir / "2026-01-01.json", dir / "2026-12-15.json",
                                  dir / "folder.json"};
    EXPECT_EQ(knowledge::list(home, "ollama/catalogue"), want);
    // Only the shape is checked, as the value changes with the clock.
    EXPECT_TRUE(std::regex_match(knowledge::today(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
}

}  // namespace
}  // namespace tolvo
