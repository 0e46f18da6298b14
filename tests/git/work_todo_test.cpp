#include "git/work_todo.hpp"

#include <gtest/gtest.h>

#include "git/work.hpp"
#include "git/work_commit.hpp"
#include "git/work_fixture.hpp"
#include "todo.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
namespace work = git::work;
using testing::commit_file;
using testing::git;
using testing::git_line;
using testing::GitWork;
using testing::rev;

TEST_F(GitWork, CloseTodoItemDecisions) {
    const std::string item = "- Fix the login `[auto]`";
    const std::string key = todo::item_key(item);
    const std::string shipped = "- 2026-01-02 · Fix the login · run 0123456789abcdef";
    const std::string listed = "# Work\n\n## Open\n\n" + item + "\n- Other\n";
    const std::string without = "# Work\n\n## Open\n\n- Other\n";
    struct Case {
        const char* name;
        // Must be set in each case, because the loop dereferences it unconditionally.
        std::optional<std::string> base_text;  // TODO.md at the run's base
        std::optional<std::string> head_text;  // TODO.md on the run branch
        std::optional<std::string> note;
        // Compared only in cases that expect a note.
        std::string result;  // TODO.md afterwards on the branch
    };
    // The Shipped section is created at the end when the text has none. If the item is already
    // gone from the branch, the base still proves that it was listed, so the line is added all the
    // same; with the item in neither text nothing happens. In the last case the single byte FF
    // comes back as EF BF BD, which is U+FFFD, so a rewrite can alter lines other than the item's.
    const std::vector<Case> cases = {
        {"still listed", listed, listed, "removed the item",
         "# Work\n\n## Open\n\n- Other\n\n## Shipped\n\n" + shipped + "\n"},
        {"model removed it", listed, without, "the model had removed the item; added its Shipped line",
         "# Work\n\n## Open\n\n- Other\n\n## Shipped\n\n" + shipped + "\n"},
        {"never listed", without, without, std::nullopt, without},
        {"file deleted on the branch", listed, std::nullopt, std::nullopt, ""},
        {"invalid UTF-8 comes back replaced", listed + "- bad \xff byte\n", listed + "- bad \xff byte\n",
         "removed the item",
         "# Work\n\n## Open\n\n- Other\n- bad \xEF\xBF\xBD byte\n\n## Shipped\n\n" + shipped + "\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path src = tmp / ("src" + std::to_string(n));
        testing::init_repo(src);
        std::string base = commit_file(src, "TODO.md", *c.base_text);
        fs::path w = tmp / ("w" + std::to_string(n++));
        work::make_work_checkout(src, w, "tolvo", "HEAD");
        testing::write(w / "other.txt", "uncommitted\n");
        if (c.head_text) {
            testing::write(w / "TODO.md", *c.head_text);
        } else {
            fs::remove(w / "TODO.md");
        }
        work::commit_all(w, "model work");
        // The file is tracked by now, so this leaves a modification that close_todo_item must
        // neither commit nor discard.
        testing::write(w / "other.txt", "still uncommitted\n");
        const std::string before = rev(w, "HEAD");

        auto note = work::close_todo_item(w, base, key, shipped, "tolvo: ship the item");
        EXPECT_EQ(note, c.note);
        if (c.note) {
            // The old HEAD as first parent shows that one commit was added on top and nothing was
            // amended.
            EXPECT_EQ(rev(w, "HEAD^"), before);
            EXPECT_EQ(git(w, {"show", "HEAD:TODO.md"}), c.result);
            EXPECT_EQ(git(w, {"diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD"}), "TODO.md\n");
            EXPECT_EQ(git(w, {"status", "--porcelain"}), " M other.txt\n");
        } else {
            EXPECT_EQ(rev(w, "HEAD"), before);
        }
    }
}

TEST_F(GitWork, CloseTodoItemKeepsAnExecutableMode) {
    fs::path src = tmp / "src";
    testing::init_repo(src);
    const std::string item = "- Ship it `[auto]`";
    testing::write(src / "TODO.md", "## Next up\n" + item + "\n");
    fs::permissions(src / "TODO.md", fs::perms::owner_exec, fs::perm_options::add);
    std::string base = commit_file(src, "x", "x");
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "tolvo", "HEAD");
    // This extra line is in no commit, and the file read back below does not have it: the worktree
    // copy is replaced by the text made from HEAD.
    testing::write(w / "TODO.md", "## Next up\n" + item + "\n- edited in the worktree only\n");
    { ASSERT_EQ(work::close_todo_item(w, base, todo::item_key(item), "- shipped", "m"), "removed the item"); }
    // The mode has to survive in the tree and in the index; if they differed, the status below
    // would not be empty.
    EXPECT_EQ(git_line(w, {"ls-tree", "--format=%(objectmode)", "HEAD", "TODO.md"}), "100755");
    EXPECT_EQ(git(w, {"ls-files", "-s", "TODO.md"}).substr(0, 6), "100755");
    EXPECT_EQ(testing::read(w / "TODO.md"), "## Next up\n\n## Shipped\n\n- shipped\n");
    EXPECT_EQ(git(w, {"status", "--porcelain"}), "");
}

TEST_F(GitWork, CloseTodoItemNeverWritesThroughALink) {
    fs::path src = tmp / "src";
    testing::init_repo(src);
    const std::string item = "- Ship it `[auto]`";
    std::string base = commit_file(src, "TODO.md", "## Next up\n" + item + "\n");
    testing::write(tmp / "victim.txt", "precious\n");

    // The model committed TODO.md as a link to a file outside the checkout: nothing to close.
    fs::path w = tmp / "w";
    work::make_work_checkout(src, w, "tolvo", "HEAD");
    // create_symlink fails on an existing path, so the regular file has to go first.
    fs::remove(w / "TODO.md");
    fs::create_symlink((tmp / "victim.txt").string(), w / "TODO.md");
    // If nothing were committed, HEAD would still hold the regular file and the next call would
    // close the item.
    ASSERT_TRUE(work::commit_all(w, "model"));
    const std::string head = rev(w, "HEAD");
    EXPECT_EQ(work::close_todo_item(w, base, todo::item_key(item), "- shipped", "m"), std::nullopt);
    EXPECT_EQ(rev(w, "HEAD"), head);

    // A link left uncommitted in the worktree is replaced, not written through.
    fs::path w2 = tmp / "w2";
    work::make_work_checkout(src, w2, "tolvo", "HEAD");
    fs::remove(w2 / "TODO.md");
    fs::create_symlink((tmp / "victim.txt").string(), w2 / "TODO.md");
    // HEAD still holds the regular file with the item, so this one is closed, and the new entry
    // keeps mode 100644 instead of taking the link's.
    EXPECT_EQ(work::close_todo_item(w2, base, todo::item_key(item), "- shipped", "m"), "removed the item");
    EXPECT_FALSE(fs::is_symlink(w2 / "TODO.md"));
    EXPECT_EQ(git(w2, {"show", "HEAD:TODO.md"}), "## Next up\n\n## Shipped\n\n- shipped\n");
    EXPECT_EQ(git_line(w2, {"ls-tree", "--format=%(objectmode)", "HEAD", "TODO.md"}), "100644");

    // Read after both calls, so it covers the committed link and the uncommitted one.
    EXPECT_EQ(testing::read(tmp / "victim.txt"), "precious\n");
}

}  // namespace
}  // namespace tolvo
