/*
 * Compares two ways to list the paths that differ between two commits. `changed_paths` works from
 * the trees in the repository, while the reference walk loads both commits into full path maps and
 * steps through them with `next_changed_path`. Three commits are built so that they contain the
 * awkward changes of kind, and the two lists must then agree for each pair, order included.
 */
#include "git/work_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "git/oid.hpp"
#include "git/repo.hpp"
#include "git/work_fixture.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
namespace work = git::work;
using testing::commit_file;
using testing::git;
using testing::GitWork;
using testing::hex_oid;
using testing::rev;

// The tree diff names exactly the paths the walk over two whole path maps names, in the
// same order, for every kind of change: edits, additions, removals, a mode change, a file
// that becomes a link, a file that becomes a directory and back, a submodule entry, and
// subtrees that stay the same.
TEST_F(GitWork, ChangedPathsMatchThePathMapWalk) {
    const fs::path s = tmp / "diff";
    testing::init_repo(s);
    testing::write(s / "same/deep/x.txt", "x\n");
    testing::write(s / "a", "file\n");
    // The name tests the order. Git sorts a directory as if its name ended in `/`, and `-` (0x2d)
    // comes before `/` (0x2f): the file `a` precedes `a-b`, but once `a` is a directory, `a/b`
    // follows it.
    testing::write(s / "a-b", "dash\n");
    testing::write(s / "mode.sh", "#!/bin/sh\n");
    testing::write(s / "kind", "file\n");
    testing::write(s / "gone/y.txt", "y\n");
    testing::write(s / "dir/edit.txt", "1\n");
    // This commit has to hold the files written above as well, since the last checks read the old
    // mode of mode.sh from it.
    std::vector<std::string> commits{commit_file(s, "top", "1\n")};
    fs::remove(s / "a");
    testing::write(s / "a/b", "now a directory\n");
    fs::permissions(s / "mode.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::remove(s / "kind");
    fs::create_symlink("a-b", s / "kind");
    fs::remove_all(s / "gone");
    testing::write(s / "gone", "now a file\n");
    testing::write(s / "dir/edit.txt", "2\n");
    testing::write(s / "top", "2\n");
    git(s, {"add", "-A"});
    // Writes a submodule entry straight into the index, with no directory behind it; the first
    // commit's id merely serves as a valid value. It has to follow `add -A`, which would stage the
    // missing directory as a removal.
    git(s, {"update-index", "--add", "--cacheinfo", "160000," + commits[0] + ",sub"});
    git(s, {"commit", "-q", "-m", "two"});
    commits.push_back(rev(s, "HEAD"));
    git(s, {"rm", "-q", "--cached", "sub"});
    fs::remove_all(s / "a");
    testing::write(s / "a", "a file again\n");
    commits.push_back(commit_file(s, "new/file.txt", "n\n"));

    git::Repository repo = git::open(s);
    // Without a `from` the old side is an empty map, so each path of the new commit counts as
    // added. The cursor keeps the position in both maps between calls and must start fresh for
    // each pair.
    const auto walk = [&](const std::optional<git::Oid>& from, const git::Oid& to) {
        const work::PathMap old_map = from ? work::tree_paths(repo.get(), *from) : work::PathMap{};
        const work::PathMap new_map = work::tree_paths(repo.get(), to);
        std::vector<std::string> out;
        work::ChangeCursor cursor;
        while (auto p = work::next_changed_path(old_map, new_map, cursor)) out.push_back(*p);
        // Sorting puts the reference in byte order of the full path, with duplicates dropped. The
        // diff's own list is left unsorted below, so it has to arrive in that order by itself.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    };
    const auto diffed = [&](const std::optional<git::Oid>& from, const git::Oid& to) {
        std::vector<std::string> out;
        for (const work::PathChange& c : work::changed_paths(repo.get(), from, to)) out.push_back(c.path);
        return out;
    };
    // Four starting points and three targets give 12 pairs: from nothing, forwards, backwards, and
    // a commit against itself, where both lists must be empty.
    std::vector<std::optional<git::Oid>> froms{std::nullopt};
    for (const auto& c : commits) froms.push_back(hex_oid(c));
    for (const auto& from : froms) {
        for (const auto& to : commits) {
            EXPECT_EQ(diffed(from, hex_oid(to)), walk(from, hex_oid(to)))
                << (from ? from->hex() : "(empty)") << " -> " << to;
        }
    }
    // Guards the comparison above, which would also hold if both sides found nothing.
    EXPECT_FALSE(diffed(hex_oid(commits[0]), hex_oid(commits[1])).empty());
    const auto changes = work::changed_paths(repo.get(), hex_oid(commits[0]), hex_oid(commits[1]));
    const auto mode = std::find_if(changes.begin(), changes.end(),
                                   [](const work::PathChange& c) { return c.path == "mode.sh"; });
    ASSERT_NE(mode, changes.end());
    // A mode change leaves the path on both sides, so `before` and `after` are both set and differ
    // in the owner's execute bit and its group and other counterparts: 0644 against 0755.
    EXPECT_EQ(mode->before->mode, 0100644u);
    EXPECT_EQ(mode->after->mode, 0100755u);
}

}  // namespace
}  // namespace tolvo
