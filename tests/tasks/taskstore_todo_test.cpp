// TODO.md reconciliation against the task store, its preview, and `tolvo task import`, on
// a registered checkout built with the real git command.
#include <gtest/gtest.h>

#include <sstream>

#include "git_fixture.hpp"
#include "support/testenv.hpp"
#include "task.hpp"
#include "tasks/task_import.hpp"
#include "tasks/taskstore.hpp"
#include "tasks/taskstore_todo.hpp"
#include "todo.hpp"
#include "config/workspace.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using Strings = std::vector<std::string>;

class TodoStore : public testing::GitTest {
protected:
    void SetUp() override {
        repo = tmp / "repo";
        testing::init_repo(repo);
        // With a commit on main, a test can switch to another branch and come back; a branch
        // without commits could not be checked out again.
        commit_file(repo, "README", "r\n");
        ws.home = tmp / "home";
        ws.registry.root = tmp.path().string();
        ws.registry.repos["app"] = workspace::RepoEntry{repo.string()};
    }

    Task get(const std::string& id) { return taskstore::find_task(ws.home, "app", id); }

    std::vector<Task> tasks() { return taskstore::list_tasks(ws.home, "app").tasks; }

    /// The preview as `tolvo task list` shows it, against the tasks as they are now.
    std::string shown_preview() { return taskstore::todo_preview(ws, "app", tasks()); }

    fs::path repo;
    workspace::Workspace ws;
};

// The marked item under "Next up" stands last in the text but must be filed first, and the
// unmarked item must never show up in a preview or in the store.
const std::string kTodo =
    "# Work\n\n## Open\n\n- Open thing `[auto]`\n- Not automatic\n\n"
    "## Next up\n\n- Urgent **fix** `[auto: bug/small]`\n  with detail\n";

TEST_F(TodoStore, NothingWithoutACommittedTodo) {
    testing::write(repo / "TODO.md", kTodo);  // only in the worktree
    git(repo, {"checkout", "-q", "-b", "side"});
    commit_file(repo, "TODO.md", kTodo);  // only on another branch
    git(repo, {"checkout", "-q", "main"});
    EXPECT_TRUE(taskstore::todo_status(ws, "app").unfiled.empty());
    auto done = taskstore::sync_todo(ws, "app");
    EXPECT_TRUE(done.filed.empty());
    EXPECT_TRUE(done.retired.empty());
    // A pass with nothing to file must not even create the store directory.
    EXPECT_FALSE(fs::exists(ws.home / "tasks/app"));
    EXPECT_EQ(shown_preview(), "");
    EXPECT_THROW(taskstore::todo_status(ws, "nope"), Error);
}

TEST_F(TodoStore, FilesItemsNextUpFirst) {
    commit_file(repo, "TODO.md", kTodo);
    const std::string preview = shown_preview();
    // The expected key is computed from the item's first line with its markup, without the
    // indented detail, while the title column drops the bold marks and the tag. A plain `[auto]`
    // names neither kind nor effort, so both columns show a dash.
    EXPECT_EQ(preview,
              "\nnot yet filed — TODO.md [auto] items the next pass files:\n"
              "  todo:" +
                  todo::item_key("- Urgent **fix** `[auto: bug/small]`") +
                  "  p2 bug      small    Urgent fix\n"
                  "  todo:" +
                  todo::item_key("- Open thing `[auto]`") + "  p3 -        -        Open thing\n");
    EXPECT_EQ(shown_preview(), preview);  // reading changes nothing
    EXPECT_FALSE(fs::exists(ws.home / "tasks/app"));

    auto done = taskstore::sync_todo(ws, "app");
    EXPECT_EQ(done.filed, (Strings{"0001", "0002"}));
    Task urgent = get("0001");
    EXPECT_EQ(urgent.title, "Urgent fix");
    // The body keeps the item's markup, but the detail line loses its two-space indent.
    EXPECT_NE(urgent.body.find("- Urgent **fix** `[auto: bug/small]`\nwith detail"), std::string::npos);
    EXPECT_EQ(urgent.priority, 2);
    EXPECT_EQ(urgent.kind, "bug");
    EXPECT_EQ(urgent.effort, "small");
    EXPECT_EQ(urgent.author, "todo");
    EXPECT_EQ(urgent.source, "todo:" + todo::item_key("- Urgent **fix** `[auto: bug/small]`"));
    Task open = get("0002");
    // Defaults for a plain `[auto]` outside "Next up": priority 3, kind chore and effort unknown,
    // the last two being what the preview showed as dashes.
    EXPECT_EQ(open.priority, 3);
    EXPECT_EQ(open.kind, "chore");
    EXPECT_EQ(open.effort, "unknown");

    // A second pass files nothing; a settled task's item still listed is not filed again.
    taskstore::set_status(ws.home, "app", urgent, "done", "");
    // At this point 0001 is done and 0002 is still open, and both items are still listed, so there
    // is nothing to file and nothing to retire.
    auto again = taskstore::sync_todo(ws, "app");
    EXPECT_TRUE(again.filed.empty());
    EXPECT_TRUE(again.retired.empty());
    EXPECT_EQ(shown_preview(), "");
}

TEST_F(TodoStore, RetiresTasksWhoseItemIsGone) {
    // All three items share a section, so ids follow file order: One is 0001, Two is 0002 and
    // Three is 0003. The checks below rely on this.
    commit_file(repo, "TODO.md", "## Open\n- One `[auto]`\n- Two `[auto]`\n- Three `[auto]`\n");
    taskstore::sync_todo(ws, "app");
    Task two = get("0002");
    taskstore::set_status(ws.home, "app", two, "doing", "");
    // "One" edited, "Two" (in work) and "Three" removed.
    commit_file(repo, "TODO.md", "## Open\n- One, edited `[auto]`\n");

    auto status = taskstore::todo_status(ws, "app");
    // An edited item counts as gone under its old text, so 0001 is listed beside 0003. 0002 is
    // left out because it is being worked on.
    EXPECT_EQ(status.retire, (Strings{"0001", "0003"}));
    // Cutting at the heading skips the unfiled list, which now holds the edited item. If the
    // heading were absent, find would give npos and substr would throw, failing the test.
    EXPECT_EQ(taskstore::todo_preview(status).substr(taskstore::todo_preview(status).find("\nretired")),
              "\nretired on the next pass (item gone from TODO.md): 0001, 0003\n");

    auto done = taskstore::sync_todo(ws, "app");
    EXPECT_EQ(done.retired, (Strings{"0001", "0003"}));
    // The edited item comes back as a new task under the next id after 0003; the retired 0001 is
    // not reopened or reused.
    EXPECT_EQ(done.filed, (Strings{"0004"}));
    Task one = get("0001");
    EXPECT_EQ(one.status, TaskStatus::Wontfix);
    EXPECT_EQ(one.note, todo::retire_note);
    EXPECT_EQ(get("0002").status, TaskStatus::Doing);
    EXPECT_EQ(get("0004").title, "One, edited");

    // Deleting TODO.md retires nothing.
    git(repo, {"rm", "-q", "TODO.md"});
    git(repo, {"commit", "-q", "-m", "no todo"});
    // 0004 is still open and its item is gone, so this shows that a missing file is treated
    // differently from a file that lost an item.
    EXPECT_TRUE(taskstore::sync_todo(ws, "app").retired.empty());
}

// ---- import ------------------------------------------------------------------------------

std::string task_file(const std::string& id, const std::string& title, const std::string& status = "open") {
    return "---\nid: \"" + id + "\"\ntitle: " + title + "\nstatus: " + status + "\n---\n\nbody of " + title + "\n";
}

TEST_F(TodoStore, ImportCopiesCommittedTasksOnce) {
    commit_file(repo, "tasks/0001-add-cache.md", task_file("0001", "Add cache", "review"));
    commit_file(repo, "tasks/0003-fix-login.md", task_file("0003", "Fix login"));
    // A file that is no task is reported on the error stream and does not count as skipped in the
    // summary.
    commit_file(repo, "tasks/notes.md", "not a task\n");
    // The store already has an unrelated 0003.
    Task mine = Task::make("0003", "Something else", "");
    taskstore::write_task(ws.home, "app", mine);

    std::ostringstream out, err;
    taskimport::run(ws, "app", out, err);
    const fs::path renamed = ws.home / "tasks/app/0004-fix-login.md";
    // The counts do not overlap: 0001 is the one imported, and 0003, moved to 0004, counts only as
    // renumbered.
    EXPECT_EQ(out.str(),
              "  0003 → 0004 (id taken) — " + renamed.string() + "\napp: imported 1, skipped 0, renumbered 1\n");
    EXPECT_NE(err.str().find("warning: "), std::string::npos);
    EXPECT_NE(err.str().find("notes.md"), std::string::npos);
    EXPECT_EQ(get("0001").status, TaskStatus::Review);
    EXPECT_NE(get("0001").body.find("body of Add cache"), std::string::npos);
    EXPECT_EQ(get("0004").title, "Fix login");
    EXPECT_EQ(get("0003").title, "Something else");

    std::ostringstream out2, err2;
    taskimport::run(ws, "app", out2, err2);
    // The second run must recognise "Fix login" although the store holds it as 0004, or it would
    // be filed again as 0005.
    EXPECT_EQ(out2.str(), "app: imported 0, skipped 2, renumbered 0\n");
    EXPECT_EQ(tasks().size(), 3u);
}

// Links between imported tasks follow each task to the id it ends up under: kept, filed
// under a new id, or skipped for the store task of the same title.
TEST_F(TodoStore, ImportPointsLinksAtTheFinalIds) {
    // The links argument is raw front matter, so each line in it must end with its own newline.
    const auto linked = [](const std::string& id, const std::string& title, const std::string& links) {
        return "---\nid: \"" + id + "\"\ntitle: " + title + "\nstatus: open\n" + links + "---\n\nbody\n";
    };
    commit_file(repo, "tasks/0001-add-cache.md", linked("0001", "Add cache", ""));
    commit_file(repo, "tasks/0002-write-docs.md", linked("0002", "Write docs", ""));
    commit_file(repo, "tasks/0003-fix-login.md", linked("0003", "Fix login", ""));
    // Child B names 0006, a file that sorts after it, so a link must resolve whichever of the two
    // tasks comes first.
    commit_file(repo, "tasks/0004-child-b.md",
                linked("0004", "Child B", "parent: \"0003\"\nafter: [\"0006\", \"0001\"]\n"));
    commit_file(repo, "tasks/0006-child-a.md",
                linked("0006", "Child A", "parent: \"0003\"\nafter: [\"0001\", \"0002\", \"0003\"]\n"));
    // The store holds an unrelated 0003, and as 0004 the task committed as 0002.
    Task other = Task::make("0003", "Something else", "");
    taskstore::write_task(ws.home, "app", other);
    Task docs = Task::make("0004", "Write docs", "");
    taskstore::write_task(ws.home, "app", docs);

    std::ostringstream out, err;
    taskimport::run(ws, "app", out, err);
    EXPECT_EQ(err.str(), "");
    // Kept 0001 and 0006 come first; the renumbered ones take the next free ids after them.
    EXPECT_NE(out.str().find("  0003 → 0007 (id taken)"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("  0004 → 0008 (id taken)"), std::string::npos) << out.str();
    // 0001 and 0006 are imported, 0002 is skipped, and 0003 and 0004 are renumbered, which
    // accounts for all five committed files.
    EXPECT_NE(out.str().find("app: imported 2, skipped 1, renumbered 2\n"), std::string::npos) << out.str();

    struct Case {
        std::string id, title, parent;
        Strings after;
    };
    // Child A's links 0001, 0002, 0003 become 0001 (kept), 0004 (the store's "Write docs") and
    // 0007 (renumbered). Left as written, 0003 would point at the unrelated "Something else". The
    // order within each list is kept.
    const std::vector<Case> cases = {
        {"0001", "Add cache", "", {}},  {"0003", "Something else", "", {}},
        {"0004", "Write docs", "", {}}, {"0006", "Child A", "0007", {"0001", "0004", "0007"}},
        {"0007", "Fix login", "", {}},  {"0008", "Child B", "0007", {"0006", "0001"}},
    };
    // Five committed tasks plus two in the store, less the shared "Write docs", make six. The
    // lookups by id below would not notice an extra task.
    ASSERT_EQ(tasks().size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const Task t = get(c.id);
        EXPECT_EQ(t.title, c.title);
        EXPECT_EQ(t.parent, c.parent);
        EXPECT_EQ(t.after, c.after);
    }
    EXPECT_TRUE(taskstore::list_tasks(ws.home, "app").warnings.empty());
}

TEST_F(TodoStore, ImportWithoutATasksTree) {
    git(repo, {"config", "tolvo.defaultBranch", "main"});
    // The directory name only begins with "tasks", so a match on the bare prefix would wrongly
    // import this file.
    commit_file(repo, "tasksx/0001-a.md", task_file("0001", "A"));
    std::ostringstream out, err;
    taskimport::run(ws, "app", out, err);
    EXPECT_EQ(out.str(), "app: no committed tasks/ tree on main — nothing to import\n");
    EXPECT_FALSE(fs::exists(ws.home / "tasks/app"));
}

TEST_F(TodoStore, ImportNeverOverwritesAnUnreadableStoreFile) {
    commit_file(repo, "tasks/0001-a.md", task_file("0001", "A"));
    // This is the path the committed task would get if it kept its id.
    testing::write(ws.home / "tasks/app/0001-a.md", "garbage, not a task\n");
    std::ostringstream out, err;
    taskimport::run(ws, "app", out, err);
    EXPECT_EQ(testing::read(ws.home / "tasks/app/0001-a.md"), "garbage, not a task\n");
    // The unreadable file still holds id 0001 through its name, so the committed task moves to
    // 0002.
    EXPECT_NE(out.str().find("0001 → 0002 (id taken)"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tolvo
