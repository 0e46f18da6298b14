// `tolvo task` subcommands run in-process against a real checkout and a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "error.hpp"
#include "frame/task_cmd_edit.hpp"
#include "frame/task_cmd_list.hpp"
#include "frame/task_cmd_new.hpp"
#include "git_fixture.hpp"
#include "queue/memory.hpp"
#include "queue/queue.hpp"
#include "frame/task_cmd.hpp"
#include "taskfile_load.hpp"
#include "tasks/taskstore.hpp"
#include "tasks/taskstore_check.hpp"
#include "config/workspace.hpp"
#include "config/workspace_layout.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::write;

// Task files with their times blanked, so whole files can be compared.
std::string without_times(const std::string& text) {
    // Built once and kept, since compiling a regex is slow. `\S+` stops at the end of the line, so
    // `created: 2026-01-01T00:00:00Z` becomes `created: T` and the lines around it stay as they
    // are.
    static const std::regex time(R"((created|updated): \S+)");
    return std::regex_replace(text, time, "$1: T");
}

// The body as written, without the line feeds the file format puts around it.
std::string body_of(const Task& t) {
    // An empty body or one of line feeds alone has no first character, and the subtraction below
    // would then work on npos. For "\nBody\n" the positions are 1 and 4, so 4 characters are
    // taken; spaces and inner blank lines survive.
    const auto first = t.body.find_first_not_of('\n');
    if (first == std::string::npos) return "";
    return t.body.substr(first, t.body.find_last_not_of('\n') - first + 1);
}

// Gives each test a git repository with one commit, registered as `web`, and a separate home that
// starts without a store. Tests put task files and memory in place, call `run` or `failure`, then
// read the output and the files back. State lives on disk between calls, so a later `run` in a
// test sees what an earlier one wrote.
class TaskCmd : public testing::GitTest {
protected:
    void SetUp() override {
        testing::init_repo(repo);
        // The commit gives `main` something to point at, which the branch tests need to switch
        // away from it and back.
        testing::commit_file(repo, "README", "hi", "init");
        ws.home = tmp.path() / "home";
        ws.registry.repos["web"] = RepoEntry{repo.string()};
    }

    // Runs one subcommand on repository `web`; keeps its output in `out` and `err`.
    void run(cli::TaskCommand::Sub sub, std::string name = "web") {
        // Both streams are emptied first, so a test reads the output of its latest subcommand
        // alone. The arguments come in by value, which lets a test change one field of its own
        // copy and run it again.
        out.str("");
        err.str("");
        taskcmd::run(ws, cli::TaskCommand{std::move(name), std::move(sub)}, out, err);
    }

    // The message of the error a subcommand throws ("" when it succeeds).
    std::string failure(cli::TaskCommand::Sub sub) {
        // Catches Error alone. An exception of another type passes through and fails the test
        // instead of being taken for a refusal.
        try {
            run(std::move(sub));
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }

    // An empty parent means a task at the top level. The returned text is the whole output,
    // warnings included, not just the `filed` line.
    std::string file_new(std::string title, std::string parent = "", std::string body = "") {
        cli::TaskNewArgs a;
        a.title = std::move(title);
        a.parent = std::move(parent);
        a.body = std::move(body);
        run(a);
        return out.str();
    }

    Task task(std::string_view id) { return taskstore::find_task(ws.home, "web", id); }

    // Counts directory entries of any name, so a stray temporary or backup shows up as well as a
    // task file. A store that does not exist yet counts as 0.
    std::size_t file_count() {
        std::size_t n = 0;
        std::error_code ec;
        // The error-code overloads keep a missing directory from throwing. After a failed open or
        // increment `ec` is set and the loop ends.
        for (fs::directory_iterator it(tasks_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
        return n;
    }

    fs::path tasks_dir() const { return ws.home / "tasks" / "web"; }

    // `tmp` belongs to the base class and is constructed before this member, so its path can be
    // used in the initializer.
    fs::path repo = tmp.path() / "repo";
    Workspace ws;
    std::ostringstream out, err;
};

// ---- new -------------------------------------------------------------------------------

// Writes task `id` directly into the store.
Task put(const fs::path& home, std::string id, std::string title, std::string body = "",
         TaskStatus status = TaskStatus::Open, std::string parent = "") {
    // Bypasses `new`, so there are no warnings, no template and no check of parent or depth. The
    // caller gets a copy: a field changed on it afterwards reaches the store through another
    // write_task, which is why many tests write the task a second time.
    Task t = Task::make(std::move(id), title, body);
    t.status = status;
    t.parent = std::move(parent);
    taskstore::write_task(home, "web", t);
    return t;
}

// The four headings are enough for a parent to count as having a spec, even with nothing under
// them. A parent with this body gives no warning when a child is filed.
constexpr std::string_view kFullSpec = "## Goal\n\n## Acceptance\n\n## Out of scope\n\n## Design\n";

TEST_F(TaskCmd, NewWritesTheTaskFile) {
    put(ws.home, "0002", "Parent", std::string(kFullSpec));
    put(ws.home, "0003", "Dependency");
    // The next id comes from file names of more than one kind: this backup claims 0006, so the new
    // task is 0007, although the highest task file is 0003.
    write(tasks_dir() / "0006-old.md.bak", "an old copy still claims its id");

    cli::TaskNewArgs a;
    // A run of blanks or a tab in the title becomes one space. The file name is then built from
    // the cleaned title, in lower case with hyphens.
    a.title = "Fix:   crash on an\tempty config";
    a.body = "\n\nThe loader stops when operator.toml is empty.\n\n";
    a.kind = "bug";
    a.priority = 2;
    a.effort = "small";
    a.labels = {"retry"};
    a.gate = "pytest -q";
    a.parent = "2";
    // `3` and `0003` are the same id. Short ids are padded to four digits and duplicates dropped,
    // so the file lists 0003 once.
    a.after = {"3", "0003"};
    run(a);

    const fs::path path = tasks_dir() / "0007-fix-crash-on-an-empty-config.md";
    EXPECT_EQ(out.str(), "filed 0007 — Fix: crash on an empty config\n  " + path.string() + "\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(without_times(read(path)), R"(---
id: '0007'
title: 'Fix: crash on an empty config'
status: open
kind: bug
priority: 2
effort: small
author: human
assignee: tolvo
parent: '0002'
after:
- '0003'
created: T
updated: T
labels:
- retry
gate: pytest -q
model: ''
attempts: 0
run: ''
branch: ''
note: ''
---

The loader stops when operator.toml is empty.
)");
    // The task is read back through the store as well, to show that the file parses and that a
    // short id finds it. The real times are checked here because the comparison above blanked
    // them.
    const Task t = task("7");
    EXPECT_EQ(t.created, t.updated);
    EXPECT_TRUE(clock::parse_rfc3339(t.created).has_value());
}

TEST_F(TaskCmd, NewCoercesWordsAndPriorities) {
    const struct {
        const char* kind;
        std::uint8_t priority;
        const char* effort;
        const char* want_kind;
        std::uint8_t want_priority;
        // `new` bends odd values instead of refusing them. Kind and effort match by exact case, so
        // `Bug` becomes `chore` and `Small` becomes `unknown`; priorities are pulled into 1 to 4,
        // so 0 gives 1 and 9 gives 4.
        const char* want_effort;
    } cases[] = {
        {"Bug", 0, "Small", "chore", 1, "unknown"},
        {"incident", 9, "large", "incident", 4, "large"},
        {"epic", 4, "", "chore", 4, "unknown"},
        {"docs", 1, "medium", "docs", 1, "medium"},
    };
    int n = 0;
    for (const auto& c : cases) {
        cli::TaskNewArgs a;
        // The store starts empty, so ids follow the counter: case 1 is task 0001. That is why `n`
        // can be used to look the task up.
        a.title = "case " + std::to_string(++n);
        a.kind = c.kind;
        a.priority = c.priority;
        a.effort = c.effort;
        a.author = "ci";
        a.assignee = "human";
        run(a);
        const Task t = task(std::to_string(n));
        EXPECT_EQ(t.kind, c.want_kind) << c.kind;
        EXPECT_EQ(t.priority, c.want_priority) << int(c.priority);
        EXPECT_EQ(t.effort, c.want_effort) << c.effort;
        EXPECT_EQ(t.author, "ci");
        EXPECT_EQ(t.assignee, "human");
    }
}

TEST_F(TaskCmd, TrackGetsTheTemplateAndItsLabel) {
    // Size and line count are pinned, so an edit to the template must change both numbers here.
    // The fence line checked further down moves with it as well.
    EXPECT_EQ(taskcmd::track_template().size(), 825U);
    EXPECT_EQ(std::count(taskcmd::track_template().begin(), taskcmd::track_template().end(), '\n'), 35);

    // This directory is not created, so no `d2` can be found and the outcome does not depend on
    // what is installed on the machine.
    testing::ScopedEnv path("PATH", (tmp.path() / "empty-bin").string());
    cli::TaskNewArgs a;
    a.title = "Track";
    a.track = true;
    a.labels = {"ui"};
    run(a);
    Task t = task("1");
    // body_of strips the last line feed, and the template ends with one, so it is added back for
    // the comparison.
    EXPECT_EQ(body_of(t) + "\n", taskcmd::track_template());
    EXPECT_EQ(t.labels, (std::vector<std::string>{"ui", "track"}));
    // The template's own d2 block is checked (here: no d2 to check it with).
    EXPECT_EQ(out.str().rfind("⚠ a d2 fence at line 19 was not checked: no `d2` on PATH", 0), 0U) << out.str();

    a.title = "Blank body";
    // A body of blanks counts as no body and is replaced by the template. The label was given by
    // hand this time, and it must not appear twice.
    a.body = " \n\t ";
    a.labels = {"track"};
    run(a);
    t = task("2");
    EXPECT_EQ(body_of(t) + "\n", taskcmd::track_template());
    EXPECT_EQ(t.labels, (std::vector<std::string>{"track"}));
}

// The file takes precedence over the body text even when it is empty, and an empty file is not
// replaced by the template. The warning lists the four missing headings, but the task is filed all
// the same.
TEST_F(TaskCmd, TrackFromAnEmptyBodyFileIsWarnedAbout) {
    write(tmp.path() / "empty.md", "");
    cli::TaskNewArgs a;
    a.title = "Track";
    a.track = true;
    a.body = "ignored, the file wins";
    a.body_file = (tmp.path() / "empty.md").string();
    run(a);
    // Searching backwards from position 0 can match at position 0 alone, so a result of 0 means
    // that the output starts with this text. The same test for a prefix is used throughout.
    EXPECT_EQ(out.str().rfind("⚠ a track's body is its spec, and this one lacks: Goal, Acceptance, Out of scope, "
                              "Design — every child's run is handed it verbatim, so fill them in (`tolvo task edit`)\n"
                              "filed 0001 — Track\n",
                              0),
              0U)
        << out.str();
    EXPECT_EQ(body_of(task("1")), "");
}

TEST_F(TaskCmd, NewRefusalsFileNothing) {
    // Builds a chain of three: 0001 at depth 1, 0002 at depth 2, 0003 at depth 3. A child of 0003
    // would be at depth 4 and is refused; a child of 0002 lands at depth 3 and is accepted at the
    // end.
    put(ws.home, "0001", "Root", std::string(kFullSpec));
    put(ws.home, "0002", "Child", "", TaskStatus::Open, "0001");
    put(ws.home, "0003", "Grandchild", "", TaskStatus::Open, "0002");
    const std::size_t before = file_count();

    cli::TaskNewArgs a;
    a.title = "Too deep";
    a.parent = "3";
    EXPECT_EQ(failure(a), "task 0003 is already at depth 3 — the hierarchy is capped");
    a.parent = "9";
    EXPECT_EQ(failure(a), "no task `0009` in web");
    a.parent = "";
    // One unknown id among the dependencies refuses the whole filing, even though task 0001
    // exists.
    a.after = {"1", "42"};
    EXPECT_EQ(failure(a), "no task `0042` in web");
    // The bad value of one attempt is cleared before the next, so a single cause is left for the
    // message to name.
    a.after = {};
    a.body_file = (tmp.path() / "missing.md").string();
    EXPECT_EQ(failure(a), "reading " + a.body_file + ": No such file or directory");
    // In UTF-8 the byte E9 opens a sequence of three bytes. Here nothing follows it, so the file
    // is not valid UTF-8.
    write(tmp.path() / "latin1.md", "caf\xe9");
    a.body_file = (tmp.path() / "latin1.md").string();
    EXPECT_EQ(failure(a), "reading " + a.body_file + ": stream did not contain valid UTF-8");
    // A body every later command would pay for is refused before anything is filed.
    write(tmp.path() / "huge.md", std::string(task::kMaxBodyBytes + 1, 'x'));
    // The file is one byte longer than task::kMaxBodyBytes, which tries the limit right at its
    // edge.
    a.body_file = (tmp.path() / "huge.md").string();
    EXPECT_EQ(failure(a), "reading " + a.body_file + ": larger than 3 MiB");
    EXPECT_EQ(file_count(), before);

    a.body_file = "";
    a.parent = "2";
    // The new task gets 0004, the id after the three from the setup, so the refused attempts used
    // up no number.
    run(a);
    EXPECT_EQ(task("4").parent, "0002");
}

TEST_F(TaskCmd, ParentTrackWithoutASpecIsWarnedAbout) {
    // Just one of the four headings is there, so the other three are named. The warning comes
    // before the `filed` line and does not stop the filing.
    put(ws.home, "0001", "Root", "## Goal\nship it\n");
    EXPECT_EQ(file_new("Child", "1"),
              "⚠ parent 0001 is a track whose spec lacks: Acceptance, Out of scope, Design — this child's run will be "
              "handed that body as the spec; consider `tolvo task edit web 0001`\n"
              "filed 0002 — Child\n  " +
                  (tasks_dir() / "0002-child.md").string() + "\n");
}

TEST_F(TaskCmd, UnknownRepositoryIsRefused) {
    try {
        run(cli::TaskListArgs{}, "nope");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "no such repository `nope`");
    }
    // Being registered is not enough: the path must hold a repository. The kind of error is
    // checked here, not its text.
    ws.registry.repos["gone"] = RepoEntry{(tmp.path() / "not-a-repo").string()};
    EXPECT_THROW(run(cli::TaskListArgs{}, "gone"), Error);
}

TEST_F(TaskCmd, IntakePreviewNamesTheFinding) {
    // Marks paths under vendor/ as content that `web` carries inside it. The first body below
    // mentions such a path; the second does not, and its finding comes from the words about a
    // deploy.
    write(ws.home / "operator.toml", "[repos.web]\ncontent = [\"vendor/\"]\n");
    EXPECT_NE(file_new("Bump", "", "patch vendor/lib")
                  .find("  ⚠ intake would hand this to a person (nested-content): the work is in `vendor//`"),
              std::string::npos)
        << out.str();
    const std::string plain = file_new("Ship", "", "then deploy it.");
    EXPECT_NE(plain.find("  ⚠ intake would hand this to a person (human-power): needs a deploy"), std::string::npos)
        << plain;
    EXPECT_EQ(task("2").status, TaskStatus::Open);  // filed either way
}

// ---- the d2 check -------------------------------------------------------------------

TEST(Fences, CollectsClosedD2AndMermaidFences) {
    const std::string body =
        "intro\n"
        "  ```D2 extra words\n"
        "a -> b\r\n"
        "```\n"
        "```python\n"
        "print()\n"
        "```\n"
        "```mermaid\n"
        "graph\n"
        "```   trailing\n"
        "```d2\n"
        "never closed\n";
    const std::vector<taskcmd::Fence> want = {{"d2", 2, "a -> b"}, {"mermaid", 8, "graph"}};
    EXPECT_EQ(taskcmd::collect_fences(body), want);
    EXPECT_TRUE(taskcmd::collect_fences("```\nno language\n```\n").empty());
}

TEST_F(TaskCmd, D2FencesAreCheckedByD2) {
    const fs::path bin = tmp.path() / "bin";
    // The script appends its input to this file and then searches the whole file for `bad`. Once a
    // bad block has been recorded, later calls would fail too, so the bad block has to be the last
    // d2 fence in the body.
    const fs::path seen = tmp.path() / "seen";
    // A stand-in d2: records what it was given and rejects a block holding "bad".
    write(bin / "d2", "#!/bin/sh\n[ \"$1\" = --check ] || exit 9\n/usr/bin/cat >> " + seen.string() +
                          "\nprintf '\\n--\\n' >> " + seen.string() + "\nif /usr/bin/grep -q bad " + seen.string() +
                          "; then printf '  err: line 1  \\n' >&2; exit 1; fi\n");
    ::chmod((bin / "d2").c_str(), 0755);
    std::optional<testing::ScopedEnv> path;
    // PATH now holds the script's directory and nothing else, which is why the script calls cat
    // and grep by their full paths.
    path.emplace("PATH", bin.string());

    const std::string body = "```d2\nfine\n```\n```mermaid\nbad but unchecked\n```\n\n```d2\nx\nbad\n```\n";
    // The script's error text has blanks around it and a line feed at the end; the warning carries
    // it trimmed.
    EXPECT_EQ(frame::check_d2_fences(body),
              std::vector<std::string>{"the d2 fence at line 8 does not parse: err: line 1"});
    // The line feed after `fine` comes from the script's printf. The block itself is handed over
    // without a final one, just as collect_fences returns it.
    EXPECT_EQ(read(seen), "fine\n--\nx\nbad\n--\n");

    // Undone before the second override is made, so that one saves the PATH the test began with
    // and not the script's directory.
    path.reset();
    path.emplace("PATH", (tmp.path() / "nothing").string());
    // A missing d2 is a warning for each d2 fence and not an error, so a machine without it can
    // still file tasks. Text without fences gives no warning even then.
    const auto warnings = frame::check_d2_fences(body);
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_EQ(warnings[0].rfind("a d2 fence at line 1 was not checked: no `d2` on PATH (", 0), 0U);
    EXPECT_EQ(warnings[1].rfind("a d2 fence at line 8 was not checked: no `d2` on PATH (", 0), 0U);
    EXPECT_TRUE(frame::check_d2_fences("no fences").empty());
}

// ---- list and show ---------------------------------------------------------------------

TEST_F(TaskCmd, ListPrintsTheOpenTreeWithHolds) {
    // A task in review is left out of the plain list. Its open child is not lost with it: 0002 is
    // printed without indentation, as if it had no parent, and moves back under 0001 when
    // everything is listed.
    Task review = put(ws.home, "0001", "Reviewed parent", "", TaskStatus::Review);
    Task child = put(ws.home, "0002", "Open child of a hidden parent", "", TaskStatus::Open, "0001");
    Task root = put(ws.home, "0003", "Root");
    // Priority 1 puts 0003 and its child ahead of 0002, although their ids are higher. The two
    // attempts appear as `×2`.
    root.priority = 1;
    root.attempts = 2;
    root.kind = "refactor";
    taskstore::write_task(ws.home, "web", root);
    Task kid = put(ws.home, "0004", "Kid with a very long title that goes on and on past the column width", "",
                   TaskStatus::Open, "0003");
    Task paused = put(ws.home, "0005", "Asks", "", TaskStatus::Paused);
    // The run of blanks shows that notes are squeezed to single spaces, so that a note fits on the
    // line of its task.
    paused.note = "which   DB?";
    taskstore::write_task(ws.home, "web", paused);
    put(ws.home, "0006", "Finished", "", TaskStatus::Done);

    // Without operator.toml only paused notes show.
    run(cli::TaskListArgs{});
    EXPECT_EQ(out.str(),
              "0003  p1 open     refactor unknown ×2  Root\n"
              "0004  p3 open     chore    unknown       Kid with a very long title that goes on and on past the …\n"
              "0002  p3 open     chore    unknown     Open child of a hidden parent\n"
              "0005  p3 paused   chore    unknown     Asks  (paused: which DB?)\n");

    // An empty file is enough to turn the hold reasons on. The root then shows that it waits for
    // its subtask, which the first listing left out.
    write(ws.home / "operator.toml", "");
    run(cli::TaskListArgs{});
    EXPECT_NE(out.str().find("Root  (waiting on subtask 0004)\n"), std::string::npos) << out.str();

    cli::TaskListArgs all;
    all.all = true;
    run(all);
    EXPECT_EQ(out.str().rfind("0003  p1 open", 0), 0U);
    EXPECT_NE(out.str().find("0001  p3 review   chore    unknown     Reviewed parent\n"
                             "0002  p3 open     chore    unknown       Open child of a hidden parent"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("0006  p3 done"), std::string::npos);
    (void)review;
    (void)child;
    (void)kid;
}

TEST_F(TaskCmd, ListWithNothingOpen) {
    put(ws.home, "0001", "Done", "", TaskStatus::Done);
    // A file with a bad name is reported in the same output and does not stop the listing. It is
    // no task either, so once 0001 is gone the full list says `no tasks`.
    write(tasks_dir() / "12-bad.md", "x");
    run(cli::TaskListArgs{});
    EXPECT_EQ(out.str(),
              "⚠ " + (tasks_dir() / "12-bad.md").string() + ": file name must be `NNNN-slug.md`\nno open tasks\n");
    fs::remove(tasks_dir() / "0001-done.md");
    cli::TaskListArgs all;
    all.all = true;
    run(all);
    EXPECT_TRUE(out.str().ends_with("no tasks\n"));
}

TEST_F(TaskCmd, ShowPrintsTheFileAndTheLoopsMemory) {
    put(ws.home, "0007", "Seven", "Body text.");
    run(cli::TaskShowArgs{"7"});
    // Without any memory of the task the output is the file, byte for byte.
    EXPECT_EQ(out.str(), read(tasks_dir() / "0007-seven.md"));

    TaskState mem = TaskState::load(ws.home, "web");
    // Memory is keyed by the full four-digit id, while the command also takes `7`. A branch
    // without attempts gives the short `resumable` line; once attempts are counted, the line with
    // the last run takes its place.
    mem.tasks["0007"].branch = "tolvo";
    mem.save();
    run(cli::TaskShowArgs{"0007"});
    EXPECT_TRUE(out.str().ends_with("Body text.\n\n(resumable with branch: tolvo)\n")) << out.str();

    mem.tasks["0007"].attempts = 2;
    mem.tasks["0007"].last_run = "abcd";
    mem.tasks["0007"].last_status = "failed";
    mem.save();
    run(cli::TaskShowArgs{"7"});
    EXPECT_TRUE(out.str().ends_with("\n\n(the loop has tried this 2×; last run abcd failed tolvo)\n")) << out.str();

    EXPECT_EQ(failure(cli::TaskShowArgs{"8"}), "no task `0008` in web");
}

// ---- edit ------------------------------------------------------------------------------

TEST(Priority, EditedPrioritiesAreCheckedAndClamped) {
    // The text must be a number that fits in 8 bits, and after that it is pulled into 1 to 4. So
    // `255` gives 4 while `256` is refused, and `0` gives 1. A leading plus and leading zeros are
    // accepted; a minus sign, a leading blank or a bare plus is not.
    const struct {
        const char* text;
        int want;  // -1: refused
    } cases[] = {{"1", 1},    {"4", 4},   {"7", 4},  {"0", 1}, {"+2", 2}, {"255", 4}, {"0003", 3},
                 {"256", -1}, {"-1", -1}, {"x", -1}, {"", -1}, {"+", -1}, {" 2", -1}, {"99999999999", -1}};
    for (const auto& c : cases) {
        if (c.want < 0) {
            try {
                taskcmd::parse_priority(c.text);
                // Records the failure and carries on, so the remaining cases still run. FAIL would
                // leave the test at the first one.
                ADD_FAILURE() << c.text;
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "priority must be a number 1-4");
            }
        } else {
            EXPECT_EQ(taskcmd::parse_priority(c.text), c.want) << c.text;
        }
    }
}

TEST_F(TaskCmd, EditByFlags) {
    Task t = put(ws.home, "0001", "Old", "Body");
    // Attempts and run belong to the loop. They are set here to show that an edit by flags carries
    // them over unchanged.
    t.attempts = 2;
    t.run = "r1";
    taskstore::write_task(ws.home, "web", t);

    cli::TaskEditArgs a;
    a.id = "1";
    a.title = "  New title  ";
    a.priority = "7";
    a.kind = " docs ";
    a.effort = "small";
    a.gate = "make test";
    run(a);
    // The file keeps the name it was filed under, although the title has changed. The name follows
    // the first title, and the id at its start is what finds the task.
    EXPECT_EQ(out.str(), "0001: updated — " + (tasks_dir() / "0001-old.md").string() + "\n");
    const Task now = task("1");
    // The title is stored with its blanks as given, while the kind is trimmed before it is
    // checked. Priority `7` is pulled down to 4.
    EXPECT_EQ(now.title, "  New title  ");
    EXPECT_EQ(now.priority, 4);
    EXPECT_EQ(now.kind, "docs");
    EXPECT_EQ(now.effort, "small");
    EXPECT_EQ(now.gate, "make test");
    EXPECT_EQ(now.attempts, 2U);
    EXPECT_EQ(now.run, "r1");
    EXPECT_EQ(body_of(now), "Body");

    const std::string before = read(tasks_dir() / "0001-old.md");
    a = {};
    a.id = "1";
    a.title = "never written";
    a.kind = "Docs";
    // Editing is stricter than filing: `new` turns an unknown kind into `chore`, while here `Docs`
    // is refused because of its capital letter.
    EXPECT_EQ(failure(a), "kind must be one of: bug, feature, chore, refactor, docs, test, incident");
    a.kind = "";
    a.effort = "huge";
    EXPECT_EQ(failure(a), "effort must be one of: small, medium, large, unknown");
    a.effort = "";
    a.priority = "-1";
    EXPECT_EQ(failure(a), "priority must be a number 1-4");
    // The title was valid in all three attempts and still did not reach the file, so a refused
    // edit writes nothing, not even its good fields.
    EXPECT_EQ(read(tasks_dir() / "0001-old.md"), before);
}

// Adds what edits without flags need: an EDITOR made from a shell script, and a look into the
// home's `tmp` directory, where the copy being edited lives. Whether a copy remains there
// afterwards tells a kept edit from one that was cleaned up.
class TaskEditor : public TaskCmd {
protected:
    // Points EDITOR at a shell script with `script` as its body ($1 is the file).
    void editor(const std::string& script) {
        const fs::path path = tmp.path() / "editor.sh";
        write(path, "#!/bin/sh\n" + script + "\n");
        ::chmod(path.c_str(), 0755);
        // A second call replaces the earlier override. The one in force at the end is undone when
        // the fixture is destroyed.
        env.emplace("EDITOR", path.string());
    }

    std::optional<testing::ScopedEnv> env;

    std::vector<fs::path> leftovers() {
        std::vector<fs::path> out_files;
        std::error_code ec;
        // A missing `tmp` directory gives an empty list and no exception, so the check for no
        // leftovers also holds when nothing was ever put there.
        for (fs::directory_iterator it(ws.home / "tmp", ec), end; !ec && it != end; it.increment(ec))
            out_files.push_back(it->path());
        return out_files;
    }
};

TEST_F(TaskEditor, EditorChangesTheTaskButNotItsRunFields) {
    Task t = put(ws.home, "0001", "Old", "Body");
    t.attempts = 2;
    taskstore::write_task(ws.home, "web", t);
    // The script first checks that its argument is a regular file with mode 600, and exits with 7
    // if not, which would fail the edit. It then changes the title, the attempts and the body in
    // one go.
    editor(
        "[ -f \"$1\" ] && [ \"$(stat -c %a \"$1\")\" = 600 ] || exit 7\n"
        "sed -i 's/^title: Old/title: New/; s/^attempts: 2/attempts: 9/; s/^Body/Edited body/' \"$1\"");
    run(cli::TaskEditArgs{.id = "1"});
    EXPECT_EQ(out.str(), "0001: updated — " + (tasks_dir() / "0001-old.md").string() + "\n");
    const Task now = task("1");
    EXPECT_EQ(now.title, "New");
    // The editor wrote 9, but the count in the store stays at 2: fields kept by the loop are taken
    // from the stored task and not from the edited text.
    EXPECT_EQ(now.attempts, 2U);
    EXPECT_EQ(body_of(now), "Edited body");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TaskEditor, UnparsableEditIsKeptAndTheTaskIsNot) {
    put(ws.home, "0001", "Old", "Body");
    const std::string before = read(tasks_dir() / "0001-old.md");
    // Overwrites the copy with text that has no front matter, so it can no longer be read as a
    // task.
    editor("printf 'front matter gone\\n' > \"$1\"");
    const std::string message = failure(cli::TaskEditArgs{.id = "1"});
    const auto kept = leftovers();
    // Asserted, not just expected, because the lines below index the first entry. The message has
    // to name this path, or the user could not find the text again.
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(message,
              "parse failed: 0001-old.md: no YAML front matter (a `---` block on line 1) — task not saved "
              "(your edit is kept at " +
                  kept[0].string() + ")");
    EXPECT_EQ(read(kept[0]), "front matter gone\n");
    EXPECT_EQ(read(tasks_dir() / "0001-old.md"), before);
}

TEST_F(TaskEditor, EditIsKeptWhenTheTaskCannotBeSaved) {
    put(ws.home, "0001", "Old", "Body");
    const std::string before = read(tasks_dir() / "0001-old.md");
    // A directory where the store's temporary goes makes the save fail after the edit.
    fs::create_directories(tasks_dir() / "0001-old.md.tmp" / "x");
    // The directory made above has an entry inside, so it cannot be cleared away like an empty
    // one. The editor itself succeeds, which places the failure in the save and not in the edit.
    editor("sed -i 's/^Body/Edited body/' \"$1\"");
    const std::string message = failure(cli::TaskEditArgs{.id = "1"});
    const auto kept = leftovers();
    ASSERT_EQ(kept.size(), 1U) << message;
    // The text after the colon comes from the failed save and is not pinned. The path stands
    // before it, so this prefix is enough to check that the message names the kept copy.
    EXPECT_EQ(message.rfind("saving task 0001 (your edit is kept at " + kept[0].string() + "): ", 0), 0U) << message;
    EXPECT_NE(read(kept[0]).find("\nEdited body\n"), std::string::npos);
    EXPECT_EQ(read(tasks_dir() / "0001-old.md"), before);

    // Edits by flags have no such file and keep the plain context.
    cli::TaskEditArgs a;
    a.id = "1";
    a.title = "New";
    EXPECT_EQ(failure(a).rfind("saving task 0001: ", 0), 0U);
}

TEST_F(TaskEditor, FailingEditorChangesNothing) {
    put(ws.home, "0001", "Old", "Body");
    const std::string before = read(tasks_dir() / "0001-old.md");
    // The script changes the copy and then fails. The exit status decides: the changed copy is
    // thrown away, not kept as it is for a text that does not parse.
    editor("printf x > \"$1\"; exit 3");
    EXPECT_EQ(failure(cli::TaskEditArgs{.id = "1"}), "editor exited with status exit code: 3");
    EXPECT_TRUE(leftovers().empty());
    env.reset();
    // With no such program the failure comes from starting the editor, so the message is about
    // spawning and there is no exit status in it.
    env.emplace("EDITOR", (tmp.path() / "no-such-editor").string());
    EXPECT_EQ(failure(cli::TaskEditArgs{.id = "1"}),
              "spawning " + (tmp.path() / "no-such-editor").string() + ": No such file or directory");
    EXPECT_EQ(read(tasks_dir() / "0001-old.md"), before);
}

// ---- close, retry, resume ----------------------------------------------------------------

TEST_F(TaskCmd, CloseSettlesWithAnOptionalNote) {
    Task t = put(ws.home, "0001", "One");
    t.note = "old note";
    taskstore::write_task(ws.home, "web", t);
    // The status word has to match the list exactly, and a refusal leaves the task open. The list
    // in the message shows that more than the final statuses are accepted.
    EXPECT_EQ(failure(cli::TaskCloseArgs{"1", "closed", ""}),
              "setting task 0001 to closed: `closed` is not a status (open, doing, review, done, blocked, wontfix, "
              "paused)");
    run(cli::TaskCloseArgs{"1", "wontfix", ""});
    EXPECT_EQ(out.str(), "0001 → wontfix\n");
    // An empty note means that none was given, so the old one stays. The next call passes text and
    // replaces it.
    EXPECT_EQ(task("1").note, "old note");
    run(cli::TaskCloseArgs{"0001", "done", "shipped"});
    EXPECT_EQ(task("1").status, TaskStatus::Done);
    EXPECT_EQ(task("1").note, "shipped");
}

TEST_F(TaskCmd, RetryClearsTheMemoryAndTheFilesHolds) {
    Task t = put(ws.home, "0007", "Seven");
    t.status = TaskStatus::Blocked;
    t.attempts = 3;
    // The intake note on a blocked task is what the retry undoes here. It also adds `trusted`, as
    // otherwise intake would hold the task again; the open tasks retried elsewhere in these tests
    // get no such label.
    t.note = "intake: needs a deploy";
    t.labels = {"x"};
    taskstore::write_task(ws.home, "web", t);
    TaskState mem = TaskState::load(ws.home, "web");
    mem.tasks["0007"] = TaskMemory{3,         "run1", "misconfigured", "2026-01-01T00:00:00Z", "gone-branch",
                                   "blocked", "haiku"};
    // A second task with memory of its own, to show that the retry leaves its neighbours alone.
    mem.tasks["0001"].attempts = 1;
    mem.save();

    // `gone-branch` does not exist in the repository, so no work is waiting on it and the retry
    // goes through without force.
    run(cli::TaskRetryArgs{"7", false});
    EXPECT_EQ(out.str(),
              "0007: cleared attempts: 3, last_run: run1, verdict: blocked, the misconfigured hold\n"
              "0007: kept branch gone-branch for resumption\n"
              "0007: back to the tolvo, labelled `trusted` — intake will not hold it again\n"
              "0007: attempts reset to 0\n"
              "0007: blocked → open\n");
    const TaskState after = TaskState::load(ws.home, "web");
    // Attempts, run, status, time and verdict go back to their defaults. The branch and the last
    // model are kept, so a new run can pick up the earlier work.
    TaskMemory want;
    want.branch = "gone-branch";
    want.last_model = "haiku";
    EXPECT_EQ(after.tasks.at("0007"), want);
    EXPECT_EQ(after.tasks.at("0001").attempts, 1U);
    const Task now = task("7");
    EXPECT_EQ(now.status, TaskStatus::Open);
    EXPECT_EQ(now.attempts, 0U);
    EXPECT_EQ(now.note, "");
    EXPECT_EQ(now.assignee, "tolvo");
    EXPECT_EQ(now.labels, (std::vector<std::string>{"x", "trusted"}));

    run(cli::TaskRetryArgs{"7", false});
    // Nothing is left to clear this time, yet the kept branch is still reported, so `memory
    // already clear` is for a task whose memory holds nothing at all.
    EXPECT_EQ(out.str(), "0007: kept branch gone-branch for resumption\n");
    put(ws.home, "0009", "Nine");
    run(cli::TaskRetryArgs{"9", false});
    EXPECT_EQ(out.str(), "0009: memory already clear\n");
    // The retry leaves an entry for 0009 although there was nothing to clear. A resume differs in
    // that it removes the entry.
    EXPECT_TRUE(TaskState::load(ws.home, "web").tasks.contains("0009"));
}

TEST_F(TaskCmd, RetryOfATaskThatIsNotThereChangesNothing) {
    TaskState mem = TaskState::load(ws.home, "web");
    // Memory without a task file, as when the file was deleted by hand. The task is looked up
    // before the memory is changed, so the refusal leaves web.json as it was.
    mem.tasks["0042"].attempts = 2;
    mem.save();
    const std::string before = read(ws.home / "memory" / "web.json");
    EXPECT_EQ(failure(cli::TaskRetryArgs{"42", false}), "no task `0042` in web");
    EXPECT_EQ(read(ws.home / "memory" / "web.json"), before);
}

TEST_F(TaskCmd, RetryRefusesAPendingBranchUnlessForced) {
    // One commit on `feat` that `main` does not have makes the branch one that waits to be merged.
    // Going back to `main` leaves `feat` in place but not checked out.
    testing::git(repo, {"checkout", "-q", "-b", "feat"});
    testing::commit_file(repo, "f", "1", "feature");
    testing::git(repo, {"checkout", "-q", "main"});
    put(ws.home, "0001", "One");
    TaskState mem = TaskState::load(ws.home, "web");
    mem.tasks["0001"].attempts = 1;
    mem.tasks["0001"].branch = "feat";
    mem.save();
    const std::string before = read(ws.home / "memory" / "web.json");

    EXPECT_EQ(failure(cli::TaskRetryArgs{"1", false}),
              "task 0001 has branch feat waiting to be merged — use `--force` to clear it");
    // The refusal comes before any write, so the attempts are still on record and a later forced
    // retry can report them.
    EXPECT_EQ(read(ws.home / "memory" / "web.json"), before);
    // Force clears the attempts but does not touch the branch: it stays in the task's memory so
    // the work can be resumed.
    run(cli::TaskRetryArgs{"1", true});
    EXPECT_EQ(out.str(),
              "warning: branch feat (force-cleared hold, kept for resumption)\n"
              "0001: cleared attempts: 1\n"
              "0001: kept branch feat for resumption\n");
}

// What `retry --force` says of a waiting branch must be what the loop then does: either the
// hold is gone and the loop would take the task, or the warning names what still holds it.
TEST_F(TaskCmd, RetryForceTellsWhetherTheTaskIsStillHeld) {
    struct Case {
        std::string name;
        std::string branch;  // the waiting branch the task's memory names
        bool waits_for_another_task;
        std::string warnings;
        bool loop_takes_it;
    };
    // `tolvo` is the branch that runs rebuild, so unmerged work on it holds all tasks of the
    // repository and not just this one. Force cannot lift that, and the second warning says what
    // will: merging or deleting the branch.
    const std::string kHeldByRunBranch =
        "warning: 0001 is still held — branch tolvo is waiting to be merged — every run rebuilds it, so starting "
        "one now would discard that work\n"
        "warning: branch tolvo holds every task of web until it is merged (`tolvo merge web`) or deleted\n";
    const std::vector<Case> cases = {
        {"its own branch", "feat", false, "warning: branch feat (force-cleared hold, kept for resumption)\n", true},
        {"the run branch", "tolvo", false, kHeldByRunBranch, false},
        {"its own branch, after another task", "feat", true, "warning: 0001 is still held — waiting on 0002\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home and use the same ids, so tasks and memory are removed first.
        // Otherwise 0002 or an old attempt count could leak into the next case.
        fs::remove_all(tasks_dir());
        fs::remove_all(ws.home / "memory");
        testing::git(repo, {"checkout", "-q", "-B", c.branch});
        // The content is the name of the case, which differs from what `main` has, so there is
        // something to commit and the branch is ahead by one.
        testing::commit_file(repo, "f", c.name, "work of " + c.name);
        testing::git(repo, {"checkout", "-q", "main"});
        Task one = put(ws.home, "0001", "One");
        if (c.waits_for_another_task) {
            put(ws.home, "0002", "Two");
            one.after = {"0002"};
            taskstore::write_task(ws.home, "web", one);
        }
        TaskState mem = TaskState::load(ws.home, "web");
        mem.tasks["0001"].attempts = 1;
        mem.tasks["0001"].branch = c.branch;
        mem.save();

        run(cli::TaskRetryArgs{"1", true});
        EXPECT_EQ(out.str(),
                  c.warnings + "0001: cleared attempts: 1\n0001: kept branch " + c.branch + " for resumption\n");
        const TaskList list = taskstore::list_tasks(ws.home, "web");
        // Tasks and memory are both read from disk again, so the loop's choice is made from what
        // the retry stored and not from the objects built above.
        const queue::NextTask next = queue::next_task(ws, operator_::Operator{}, "web", list.tasks,
                                                      TaskState::load(ws.home, "web"));
        // The id is compared because the loop may well pick something else: in the last case 0002
        // is open and free, which says nothing about 0001.
        EXPECT_EQ(next.task.has_value() && next.task->id == "0001", c.loop_takes_it);
        // Removed by force, since the branch is unmerged on purpose. If `tolvo` stayed behind, it
        // would hold the tasks of the next case as well.
        testing::git(repo, {"branch", "-D", c.branch});
    }
}

TEST_F(TaskCmd, ResumeReopensAPausedTaskAndForgetsItsMemory) {
    Task t = put(ws.home, "0001", "Asks", "", TaskStatus::Paused);
    t.note = "which DB?";
    taskstore::write_task(ws.home, "web", t);
    put(ws.home, "0002", "Open one");
    TaskState mem = TaskState::load(ws.home, "web");
    mem.tasks["0001"].attempts = 1;
    // Both tasks get memory, so the end of the test can show that the entry of the resumed one is
    // gone and the other one is untouched.
    mem.tasks["0002"].attempts = 1;
    mem.save();

    EXPECT_EQ(failure(cli::TaskResumeArgs{"2"}), "task 0002 is open, not paused — nothing to resume");
    run(cli::TaskResumeArgs{"1"});
    EXPECT_EQ(out.str(), "0001: paused → open (" + (tasks_dir() / "0001-asks.md").string() + ")\n");
    EXPECT_EQ(task("1").status, TaskStatus::Open);
    EXPECT_EQ(task("1").note, "");
    const TaskState after = TaskState::load(ws.home, "web");
    // The entry is removed as a whole, branch included. A retry, in contrast, keeps the entry and
    // its branch.
    EXPECT_FALSE(after.tasks.contains("0001"));
    EXPECT_TRUE(after.tasks.contains("0002"));
}

// ---- repair ------------------------------------------------------------------------------

TEST_F(TaskCmd, RepairReportsThenFixesMechanicalFaults) {
    put(ws.home, "0001", "Fine");
    // Prose without front matter can be repaired by machine: the text becomes the body, and the
    // title comes from the file name, so `add-login-page` gives `add login page`.
    write(tasks_dir() / "0005-add-login-page.md", "Just prose.\n");
    write(tasks_dir() / "0006-blank.md",
          "---\ntitle: Blank\nstatus: ''\nassignee: ' '\ncreated: 2026-01-01T00:00:00Z\n---\n\nKeep me.\n");
    // Broken YAML and the file without an id below are left for a person, as no rule can tell what
    // was meant. README.md is not reported at all.
    write(tasks_dir() / "0007-broken.md", "---\ntitle: [unclosed\n---\nbody\n");
    write(tasks_dir() / "notes.md", "---\ntitle: x\n---\n");
    write(tasks_dir() / "README.md", "guide");

    run(cli::TaskRepairArgs{});
    // The parser's own words are cut out of the output itself, from just after `YAML: ` (6
    // characters) to the first ` — needs a person`, so its wording is not pinned. This relies on
    // 0007 being the first file listed that needs a person.
    EXPECT_EQ(out.str(),
              "0005-add-login-page.md: no YAML front matter (a `---` block on line 1) → would add a minimal "
              "front-matter block; the whole current file becomes the body\n"
              "0006-blank.md: front matter is missing status, assignee → would fill in status, assignee\n"
              "0007-broken.md: front matter is not valid YAML: " +
                  out.str().substr(out.str().find("YAML: ") + 6,
                                   out.str().find(" — needs a person") - out.str().find("YAML: ") - 6) +
                  " — needs a person\n"
                  "notes.md: file name is not `NNNN-slug.md`, so the file has no id — needs a person\n"
                  "\nnothing was changed — re-run with `--write` to apply\n");
    const std::string broken = read(tasks_dir() / "0007-broken.md");

    // Without an id all files are looked at, and `true` applies the repairs. The report is the
    // same finding with `—` in place of `→ would`, plus the place of the backup.
    run(cli::TaskRepairArgs{std::nullopt, true});
    const fs::path bak5 = tasks_dir() / "0005-add-login-page.md.bak";
    const fs::path bak6 = tasks_dir() / "0006-blank.md.bak";
    EXPECT_NE(out.str().find("0005-add-login-page.md: no YAML front matter (a `---` block on line 1) — add a "
                             "minimal front-matter block; the whole current file becomes the body (original kept at " +
                             bak5.string() + ")\n"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find("nothing was changed"), std::string::npos);
    EXPECT_EQ(read(bak5), "Just prose.\n");
    const Task five = task("5");
    EXPECT_EQ(five.title, "add login page");
    EXPECT_EQ(five.status, TaskStatus::Open);
    EXPECT_EQ(body_of(five), "Just prose.");
    const Task six = task("6");
    // The empty status and the assignee made of one blank both counted as missing and got the
    // defaults `open` and `tolvo`. The creation time was present and is kept.
    EXPECT_EQ(six.status, TaskStatus::Open);
    EXPECT_EQ(six.assignee, "tolvo");
    EXPECT_EQ(six.created, "2026-01-01T00:00:00Z");
    EXPECT_EQ(body_of(six), "Keep me.");
    EXPECT_TRUE(fs::exists(bak6));
    // A file that needs a person is neither rewritten nor backed up, even when repairs are
    // applied.
    EXPECT_EQ(read(tasks_dir() / "0007-broken.md"), broken);
    EXPECT_FALSE(fs::exists(tasks_dir() / "0007-broken.md.bak"));

    run(cli::TaskRepairArgs{"7", false});
    // With an id the report covers that task's file alone, so notes.md, which has no id, drops
    // out.
    EXPECT_EQ(out.str().rfind("0007-broken.md: ", 0), 0U);
    EXPECT_EQ(out.str().find("notes.md"), std::string::npos);
    fs::remove(tasks_dir() / "0007-broken.md");
    fs::remove(tasks_dir() / "notes.md");
    run(cli::TaskRepairArgs{});
    // README.md is still in the directory, and the store counts as whole all the same.
    EXPECT_EQ(out.str(), "web: every task file parses\n");
}

// What a filing killed between creating the name and writing it left: an empty task file
// beside a temporary with the whole task. Repair finishes the filing from the temporary; a
// temporary beside a file with text of its own is left for a person, never destroyed.
TEST_F(TaskCmd, RepairFinishesAFilingCutShortAndNeverDestroysItsTemporary) {
    const std::string three = task::render(Task::make("0003", "Fix the login", "The form drops the password."));
    // The empty file has no text to lose, so the whole task in the temporary can take its place.
    // Task 0004 differs in just this: its file has words of its own, and choosing between the two
    // could destroy one of them.
    write(tasks_dir() / "0003-fix-the-login.md", "");
    write(tasks_dir() / "0003-fix-the-login.md.tmp", three);
    const std::string four = task::render(Task::make("0004", "Other", "Whole."));
    write(tasks_dir() / "0004-other.md", "Notes by hand.\n");
    write(tasks_dir() / "0004-other.md.tmp", four);

    run(cli::TaskRepairArgs{});
    EXPECT_EQ(out.str(),
              "0003-fix-the-login.md: no YAML front matter (a `---` block on line 1) → would restore the whole "
              "task from 0003-fix-the-login.md.tmp (a filing cut short)\n"
              "0004-other.md: no YAML front matter (a `---` block on line 1) (0004-other.md.tmp beside it holds "
              "a whole task: compare the two and keep one by hand) — needs a person\n"
              "\nnothing was changed — re-run with `--write` to apply\n");

    run(cli::TaskRepairArgs{std::nullopt, true});
    const Task restored = task("3");
    EXPECT_EQ(restored.title, "Fix the login");
    EXPECT_EQ(body_of(restored), "The form drops the password.");
    // Restored byte for byte from the temporary, which is then gone. The backup is empty because
    // the file it was made from was empty.
    EXPECT_EQ(read(tasks_dir() / "0003-fix-the-login.md"), three);
    EXPECT_FALSE(fs::exists(tasks_dir() / "0003-fix-the-login.md.tmp"));
    EXPECT_EQ(read(tasks_dir() / "0003-fix-the-login.md.bak"), "");
    EXPECT_EQ(read(tasks_dir() / "0004-other.md"), "Notes by hand.\n");
    // Applying the repairs leaves both files of 0004 as they were, so a person can still compare
    // them.
    EXPECT_EQ(read(tasks_dir() / "0004-other.md.tmp"), four);
}

TEST_F(TaskCmd, DiagnosesEachUnusableFile) {
    EXPECT_TRUE(taskstore::diagnose_file(ws.home, "web", std::nullopt).empty());  // no directory yet

    using Kind = taskstore::RepairFix::Kind;
    const struct {
        const char* name;
        const char* text;  // nullptr: a directory of that name
        const char* message;
        Kind fix;
        // Findings are compared by position further down, so the cases stand in the order in which
        // the files are reported, by name. A null message means a YAML error, where just the start
        // of the text is checked.
        std::vector<std::string> keys;
    } cases[] = {
        {"0004-x.md", "prose only\n", "no YAML front matter (a `---` block on line 1)", Kind::AddFrontMatter, {}},
        {"0005-crlf.md", "---\r\ntitle: [x\r\n---\r\n", nullptr, Kind::Person, {}},
        {"0006-open.md",
         "---\ntitle: x\nno closing line\n",
         "no YAML front matter (a `---` block on line 1)",
         Kind::Person,
         {}},
        {"0007-blank.md",
         "---\ntitle: x\nstatus: ''\n---\n",
         "front matter is missing status, created",
         Kind::FillIn,
         {"status", "created"}},
        {"0008-bytes.md", "caf\xe9", "cannot be read: stream did not contain valid UTF-8", Kind::Person, {}},
        {"0009-dir.md", nullptr, "cannot be read: Is a directory", Kind::Person, {}},
        {"notes.md",
         "---\ntitle: x\nstatus: open\nassignee: tolvo\ncreated: 2026-01-01T00:00:00Z\n---\n",
         "file name is not `NNNN-slug.md`, so the file has no id",
         Kind::Person,
         {}},
    };
    // A case without text makes a directory under a task file's name, which turns up as a file
    // that cannot be read.
    for (const auto& c : cases) {
        if (c.text) write(tasks_dir() / c.name, c.text);
        else fs::create_directories(tasks_dir() / c.name);
    }
    // These three must give no finding: a good task, the README and a file that is not Markdown.
    // The count below would be off by one for each that did.
    put(ws.home, "0001", "Fine");
    write(tasks_dir() / "README.md", "not a task");
    write(tasks_dir() / "notes.txt", "not looked at");

    const auto found = taskstore::diagnose_file(ws.home, "web", std::nullopt);
    // Asserted so that the loop cannot index past the cases when there are more findings than
    // expected.
    ASSERT_EQ(found.size(), std::size(cases));
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(found[i].path, tasks_dir() / c.name);
        if (c.message) EXPECT_EQ(found[i].message, c.message) << c.name;
        else EXPECT_EQ(found[i].message.rfind("front matter is not valid YAML: ", 0), 0U) << found[i].message;
        // An opening `---` without a closing one goes to a person, while plain prose gets a
        // front-matter block added. For 0007 the absent assignee is not listed, although a blank
        // one counts as missing in the repair test.
        EXPECT_EQ(found[i].fix, (taskstore::RepairFix{c.fix, c.keys, {}})) << c.name;
    }
    // Index 3 is 0007-blank.md, the one case here whose fix is to fill in fields; the hint names
    // them in the same order.
    EXPECT_EQ(taskstore::repair_hint(found[3].fix), "fill in status, created");

    // An id looks at that task's files only: 0070-… is not 0007.
    write(tasks_dir() / "0070-x.md", "prose\n");
    const auto seven = taskstore::diagnose_file(ws.home, "web", "0007");
    ASSERT_EQ(seven.size(), 1U);
    EXPECT_EQ(seven[0].path, tasks_dir() / "0007-blank.md");
}

// The check reads task files as the listing does: a FIFO or a link to a device is one
// finding, never a stalled or endless read.
TEST_F(TaskCmd, DiagnosisReadsOnlyRegularFiles) {
    put(ws.home, "0001", "Fine");
    // Opening a FIFO for reading waits until someone writes, and /dev/zero has no end. A check
    // that tried to read either would hang here instead of failing.
    ASSERT_EQ(::mkfifo((tasks_dir() / "0002-fifo.md").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tasks_dir() / "0003-zero.md");
    const auto found = taskstore::diagnose_file(ws.home, "web", std::nullopt);
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].path, tasks_dir() / "0002-fifo.md");
    EXPECT_EQ(found[0].message, "cannot be read: not a regular file");
    EXPECT_EQ(found[1].path, tasks_dir() / "0003-zero.md");
    // The link is judged by what it points to: a device is not a regular file. A link as such is
    // not named as the fault.
    EXPECT_EQ(found[1].message, "cannot be read: not a regular file");
}

// ---- tree and board ----------------------------------------------------------------------

TEST_F(TaskCmd, TreeAndBoardDrawTheStore) {
    put(ws.home, "0001", "Root");
    put(ws.home, "0002", "Child", "", TaskStatus::Doing, "0001");
    Task dep = put(ws.home, "0003", "Waits");
    // 0003 waits for 0002, which is still being worked on, so one dependency serves both the arrow
    // in the tree and the hold on the board.
    dep.after = {"0002"};
    taskstore::write_task(ws.home, "web", dep);
    write(tasks_dir() / "bad.md", "x");

    run(cli::TaskTreeArgs{});
    EXPECT_EQ(out.str(), "0001  open     Root\n  0002  doing    Child\n0003  open     Waits  ← after 0002\n");
    // The warning goes to the error stream, unlike in the list, so a diagram sent to a file or
    // another program holds nothing but the diagram.
    EXPECT_EQ(err.str(), "⚠ " + (tasks_dir() / "bad.md").string() + ": file name must be `NNNN-slug.md`\n");

    // With both formats asked for, d2 is the one drawn.
    run(cli::TaskTreeArgs{.d2 = true, .mermaid = true});
    EXPECT_EQ(out.str().rfind("direction: down\n", 0), 0U);
    // A subtask is nested in its parent, so its full name in d2 is t0001.t0002. The arrow runs
    // from the task waited for to the one that waits.
    EXPECT_TRUE(out.str().ends_with("t0001.t0002 -> t0003: after\n")) << out.str();
    run(cli::TaskTreeArgs{.mermaid = true});
    EXPECT_EQ(out.str(),
              "mindmap\n  root((web))\n    0001 Root (open)\n      0002 Child (doing)\n"
              "    0003 Waits (open) after 0002\n");

    // Without operator.toml nothing is held; with it, the hold reasons sort the cards.
    run(cli::TaskBoardArgs{});
    EXPECT_NE(out.str().find("  ready[Ready]\n    t0001[0001 Root]"), std::string::npos) << out.str();
    // With the file in place 0001 moves from `Ready` to `Held`, since its subtask 0002 is not
    // finished. Its priority is the default 3, drawn as `Low`.
    write(ws.home / "operator.toml", "");
    run(cli::TaskBoardArgs{});
    EXPECT_NE(out.str().find("  held[Held]\n    t0001[0001 Root — waiting on subtask 0002]@{ priority: 'Low', "
                             "assigned: 'tolvo' }\n    t0003[0003 Waits — waiting on 0002]"),
              std::string::npos)
        << out.str();
    // 0002 is being worked on and waits for nothing, so its card stands under `Doing` while the
    // two tasks that depend on it are held.
    EXPECT_NE(out.str().find("  doing[Doing]\n    t0002[0002 Child]"), std::string::npos);
}

}  // namespace
}  // namespace tolvo
