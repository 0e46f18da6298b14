// The task store on disk: listing, filing, rewriting and the status changes of runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "clock.hpp"
#include "records/record.hpp"
#include "support/testenv.hpp"
#include "taskfile.hpp"
#include "taskfile_load.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::write;

// The parse result is dereferenced unchecked, so pass well-formed times only.
clock::Timestamp at(std::string_view rfc3339) { return *clock::parse_rfc3339(rfc3339); }

class TaskStore : public ::testing::Test {
protected:
    void SetUp() override { testing::scrub_env(tmp.path()); }

    fs::path dir() const { return home / "tasks" / "shop"; }

    // Files `title` and returns the filed task.
    Task file(std::string title, std::string body = "", std::string id = "") {
        Task t = Task::make(std::move(id), title, body, at("2026-03-04T05:06:07Z"));
        // The call fills in the id and file of `t`, which is why tests can read both from the
        // returned task.
        taskstore::file_new_task(home, "shop", t);
        return t;
    }

    // The iterator throws when the directory is missing, so call this after something has been
    // filed.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir()))
            if (e.path().string().ends_with(".tmp")) out.push_back(e.path().string());
        return out;
    }

    // Must stay above `home`, whose initializer uses it: members are initialized in the order they
    // are declared.
    testing::TempDir tmp;
    fs::path home = tmp.path() / "home";
};

TEST_F(TaskStore, ListingWithoutADirectoryIsEmpty) {
    // Nothing has been filed, so the directory does not exist; that counts as an empty list and is
    // not worth a warning.
    const TaskList list = taskstore::list_tasks(home, "shop");
    EXPECT_TRUE(list.tasks.empty());
    EXPECT_TRUE(list.warnings.empty());
}

TEST_F(TaskStore, ListingSkipsOtherFilesAndWarnsOnUnreadableOnes) {
    file("First");
    file("Second");
    write(dir() / "notes.txt", "x");
    write(dir() / "0003-x.md.bak", "x");
    // The byte ff never occurs in UTF-8, so this file has a task's name but cannot be read as one
    // and earns the warning. The two files above do not end in .md and are passed over silently.
    write(dir() / "0004-bad.md", "---\ntitle: \xff\n---\n");
    const TaskList list = taskstore::list_tasks(home, "shop");
    ASSERT_EQ(list.tasks.size(), 2u);
    EXPECT_EQ(list.tasks[0].title, "First");
    EXPECT_EQ(list.tasks[1].file, (dir() / "0002-second.md").string());
    ASSERT_EQ(list.warnings.size(), 1u);
    EXPECT_TRUE(list.warnings[0].starts_with((dir() / "0004-bad.md").string() + ": ")) << list.warnings[0];
}

// A FIFO never stalls the listing, a link to an endless device is never read, and a file
// past the size limit is left out: each costs one warning naming it, the rest still loads.
TEST_F(TaskStore, ListingReadsOnlyBoundedRegularFiles) {
    file("First");
    ASSERT_EQ(::mkfifo((dir() / "0013-x.md").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir() / "0014-zero.md");
    // The body alone is as long as the limit, so the front matter takes the file past it.
    write(dir() / "0015-big.md", "---\ntitle: big\n---\n" + std::string(task::kMaxFileBytes, 'x') + "\n");
    // Filed after the three bad entries, so finding it shows that the listing goes on past them.
    file("Last");
    const TaskList list = taskstore::list_tasks(home, "shop");
    ASSERT_EQ(list.tasks.size(), 2u);
    EXPECT_EQ(list.tasks[1].title, "Last");
    EXPECT_EQ(list.warnings, (std::vector<std::string>{
                                 (dir() / "0013-x.md").string() + ": not a regular file",
                                 (dir() / "0014-zero.md").string() + ": not a regular file",
                                 (dir() / "0015-big.md").string() + ": larger than 4 MiB",
                             }));
}

TEST_F(TaskStore, ListingOfAnUnusableNameIsOneWarning) {
    // This name would lead out of the tasks directory. Listing reports it as a warning, while
    // filing, which has to write, throws.
    const TaskList list = taskstore::list_tasks(home, "../x");
    EXPECT_TRUE(list.tasks.empty());
    EXPECT_EQ(list.warnings, std::vector<std::string>{"`../x` is not a usable repository name"});
    Task t = Task::make("", "x", "");
    EXPECT_THROW(taskstore::file_new_task(home, "../x", t), Error);
}

TEST_F(TaskStore, FilingAllocatesIdsAndWritesTheRenderedTask) {
    const Task first = file("Fix the login", "Body text");
    EXPECT_EQ(first.id, "0001");
    EXPECT_EQ(first.file, (dir() / "0001-fix-the-login.md").string());
    // Rendering the returned task also shows that the caller's copy matches the file, its new id
    // included.
    EXPECT_EQ(read(first.file), task::render(first));
    EXPECT_TRUE(fs::exists(home / "tasks" / "README.md"));
    EXPECT_TRUE(leftovers().empty());

    // The next id is one above the highest number that starts a name, whatever the ending:
    // 0012-b.md.bak is never listed as a task but still claims 12. The gap from 0002 to 0006 is
    // not filled.
    write(dir() / "0007-a.md", "x");
    write(dir() / "0012-b.md.bak", "x");
    EXPECT_EQ(file("Next").id, "0013");
    // A taken id is replaced; a free one is kept; a four-digit name alone claims its id too.
    write(dir() / "0020", "x");
    // 0007 belongs to 0007-a.md, so the task gets one above 0020 instead. The 0042 kept below then
    // becomes the highest, which is why the odd task ends up as 0043.
    EXPECT_EQ(file("Again", "", "0007").id, "0021");
    EXPECT_EQ(file("Kept", "", "0042").id, "0042");
    EXPECT_TRUE(fs::exists(dir() / "0042-kept.md"));
    // An id that is no task id never reaches the file name.
    const Task odd = file("Odd", "", "../../x");
    EXPECT_EQ(odd.id, "0043");
    EXPECT_EQ(fs::path(odd.file).parent_path(), dir());
}

TEST_F(TaskStore, FilingRefusesWhenTheIdsAreUsedUp) {
    // Ids have four digits, so nothing can follow 9999, even though the numbers below it are free.
    write(dir() / "9999-last.md", "x");
    Task t = Task::make("", "One more", "");
    EXPECT_THROW(taskstore::file_new_task(home, "shop", t), Error);
    // A free id given by the caller still files.
    EXPECT_EQ(file("Gap", "", "0005").id, "0005");
}

TEST_F(TaskStore, SaveKeepsTheBodyOnDisk) {
    Task t = file("Keep body", "original");
    // Stands for a person's edit made while `t` still holds the old text. The save takes the front
    // matter from memory, so the title edited by hand is lost, and the body from disk, so the
    // edited body stays.
    write(t.file, "---\ntitle: edited by hand\n---\n\nedited body\n");
    t.note = "noted";
    taskstore::save_task(home, "shop", t);
    const Task back = task::parse(read(t.file), t.file);
    EXPECT_EQ(back.title, "Keep body");
    EXPECT_EQ(back.note, "noted");
    // The body starts right after the line that closes the front matter, so the blank line between
    // them comes back as a leading newline.
    EXPECT_EQ(back.body, "\nedited body\n");
    EXPECT_TRUE(leftovers().empty());

    // Without front matter the whole file counts as body, and the save puts front matter and a
    // blank line before it.
    write(t.file, "just prose\n\nno front matter\n");
    taskstore::save_task(home, "shop", t);
    EXPECT_EQ(task::parse(read(t.file), t.file).body, "\njust prose\n\nno front matter\n");

    // With no file to take a body from, the one in memory is written.
    fs::remove(t.file);
    taskstore::save_task(home, "shop", t);
    EXPECT_EQ(read(t.file), task::render(t));
}

TEST_F(TaskStore, WriteTaskWritesTheMemoryBody) {
    Task t = file("Whole", "old");
    // This line exists on disk only. save_task would keep it; write_task must replace it with the
    // body in memory.
    write(t.file, read(t.file) + "edited\n");
    t.body = "new body";
    EXPECT_EQ(taskstore::write_task(home, "shop", t), fs::path(t.file));
    EXPECT_EQ(read(t.file), task::render(t));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TaskStore, SetStatus) {
    Task t = file("Close me");
    t.note = "old note";
    taskstore::save_task(home, "shop", t);
    const std::string before = read(t.file);
    try {
        taskstore::set_status(home, "shop", t, "closed", "x");
        // Without this line the test would pass when nothing is thrown.
        ADD_FAILURE() << "accepted closed";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "`closed` is not a status (open, doing, review, done, blocked, wontfix, paused)");
    }
    // A refused status must leave the file untouched, byte for byte.
    EXPECT_EQ(read(t.file), before);

    // The empty note leaves the old one in place; the call with "needs a key" further down
    // replaces it.
    taskstore::set_status(home, "shop", t, "done", "", at("2026-09-01T00:00:00Z"));
    Task back = task::parse(read(t.file), t.file);
    EXPECT_EQ(back.status, TaskStatus::Done);
    EXPECT_EQ(back.note, "old note");
    EXPECT_EQ(back.updated, "2026-09-01T00:00:00Z");
    taskstore::set_status(home, "shop", t, "blocked", "needs a key");
    EXPECT_EQ(task::parse(read(t.file), t.file).note, "needs a key");
}

TEST_F(TaskStore, MarkDoing) {
    Task t = file("Run me");
    taskstore::mark_doing(home, "shop", t, "abcdef0123456789", at("2026-09-01T10:00:00Z"));
    // Checks go through the file, not `t`, because the change has to reach the disk.
    const Task back = task::parse(read(t.file), t.file);
    EXPECT_EQ(back.status, TaskStatus::Doing);
    EXPECT_EQ(back.run, "abcdef0123456789");
    EXPECT_EQ(back.updated, "2026-09-01T10:00:00Z");
}

// One row of the outcome table: what the run reported, what the caller passes beside the record,
// and the task expected afterwards.
struct OutcomeCase {
    std::string name;
    std::string status;
    // A verdict decides the status even when the gate failed, except in a misconfigured run, which
    // leaves the task open.
    std::string verdict;
    bool pushed;
    std::uint32_t commits;
    bool passed;
    bool children;
    bool landed;
    TaskStatus want;
    // Tasks start at 2, so 3 means that the run counted as an attempt and 2 that it did not.
    std::uint32_t attempts;
    // An empty string is an expectation too: the old note must be cleared.
    std::string note;  // "=" keeps the old note
};

TEST_F(TaskStore, ApplyRunOutcome) {
    // Rows that differ in one input show what that input does. Against "review", `landed` turns
    // Review into Done, and `children` keeps the task open with its old note. "nothing to publish"
    // and "unpublished commits" differ in the commit count: with 0 there is nothing left to do,
    // while 2 commits that were not pushed leave the task open with a note naming the branch.
    const std::vector<OutcomeCase> cases = {
        {"misconfigured", "misconfigured", "blocked", true, 1, true, false, false, TaskStatus::Open, 2, "given"},
        {"blocked", "failed", "blocked", false, 0, false, false, false, TaskStatus::Blocked, 3, "given"},
        {"wontfix", "failed", "wontfix", false, 0, true, false, false, TaskStatus::Wontfix, 3, "given"},
        {"needs", "passed", "needs", true, 1, true, false, false, TaskStatus::Paused, 3, "given"},
        {"review", "passed", "", true, 2, true, false, false, TaskStatus::Review, 3, ""},
        {"landed", "passed", "", true, 2, true, false, true, TaskStatus::Done, 3, ""},
        {"nothing to publish", "passed", "", false, 0, true, false, false, TaskStatus::Done, 3, ""},
        {"unpublished commits", "passed", "", false, 2, true, false, false, TaskStatus::Open, 3,
         "the gate passed but the branch `tolvo/run-1` could not be published"},
        {"children", "passed", "", true, 2, true, true, false, TaskStatus::Open, 3, "="},
        {"gate failed", "failed", "", true, 2, false, false, false, TaskStatus::Open, 3, "="},
    };
    for (const auto& c : cases) {
        Task t = file(c.name);
        // Set in memory only; the call under test is what writes these values to the file.
        t.attempts = 2;
        t.note = "old";
        record::RunRecord r;
        r.id = "run-1";
        r.branch = "tolvo/run-1";
        r.status = record::Status::parse(c.status);
        r.verdict = c.verdict;
        r.pushed = c.pushed;
        r.commits = c.commits;
        taskstore::apply_run_outcome(home, "shop", t, r, c.passed, "given", c.children, c.landed,
                                     at("2026-09-02T00:00:00Z"));
        const Task back = task::parse(read(t.file), t.file);
        EXPECT_EQ(back.status, c.want) << c.name;
        EXPECT_EQ(back.attempts, c.attempts) << c.name;
        EXPECT_EQ(back.note, c.note == "=" ? std::string("old") : c.note) << c.name;
        EXPECT_EQ(back.run, "run-1") << c.name;
        EXPECT_EQ(back.branch, "tolvo/run-1") << c.name;
        EXPECT_EQ(back.updated, "2026-09-02T00:00:00Z") << c.name;
        // Comparing whole tasks catches a field that was changed in memory but not written, or the
        // reverse. Body and file are copied over first, which leaves them out of the comparison.
        EXPECT_EQ(back, [&] {
            Task m = t;
            m.body = back.body;
            m.file = back.file;
            return m;
        }()) << c.name;
    }
}

TEST_F(TaskStore, RunNoteIsClippedToOneLine) {
    Task t = file("Long note");
    std::string note;
    // Each round adds 10 characters, so the note is 1000 long with 100 line breaks, well past the
    // limit.
    for (int i = 0; i < 100; ++i) note += "word\nword ";
    record::RunRecord r;
    r.id = "run-2";
    r.verdict = "blocked";
    taskstore::apply_run_outcome(home, "shop", t, r, false, note, false, false);
    const std::string stored = task::parse(read(t.file), t.file).note;
    EXPECT_EQ(stored.find('\n'), std::string::npos);
    EXPECT_TRUE(stored.ends_with("\u2026"));
    // The limit counts the text without the ellipsis, which takes three bytes in UTF-8: 400 + 3 =
    // 403.
    EXPECT_EQ(stored.size(), 400 + std::string("\u2026").size());
}

TEST_F(TaskStore, GuideIsWrittenOnceAndNeverOverwritten) {
    file("One");
    const fs::path guide = home / "tasks" / "README.md";
    EXPECT_EQ(read(guide), taskstore::guide_text());
    // The check above compares the file with the function that supplies the text; this literal
    // pins the wording itself.
    EXPECT_TRUE(
        read(guide).starts_with("# tasks\n\nOne markdown file per task: `<repo>/NNNN-slug.md`, "
                                "with YAML front matter."));
    // Both ways of writing a task, filing and saving, must then leave the changed guide alone.
    write(guide, "my own notes\n");
    Task t = file("Two");
    taskstore::save_task(home, "shop", t);
    EXPECT_EQ(read(guide), "my own notes\n");
}

TEST_F(TaskStore, FindTask) {
    file("A");
    file("B");
    // Spaces around the id are dropped and the number is padded to four digits, so " 2 " finds
    // 0002. The error below shows the padded form as well.
    EXPECT_EQ(taskstore::find_task(home, "shop", " 2 ").title, "B");
    try {
        taskstore::find_task(home, "shop", "9");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "no task `0009` in shop");
    }
}

TEST_F(TaskStore, TaskPathUsesTheFileNameOnly) {
    Task t = Task::make("0005", "Title here", "");
    // With no file set, the name is built from the id and the title.
    EXPECT_EQ(taskstore::task_path(home, "shop", t), dir() / "0005-title-here.md");
    // Only the last part of this path is used, so a task that names a file elsewhere still maps
    // into its repository's directory, and the title no longer matters.
    t.file = "/elsewhere/0005-other.md";
    EXPECT_EQ(taskstore::task_path(home, "shop", t), dir() / "0005-other.md");
    EXPECT_THROW(taskstore::task_path(home, ".hidden", t), Error);
}

}  // namespace
}  // namespace tolvo
