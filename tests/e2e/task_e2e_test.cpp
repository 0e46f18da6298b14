// `tolvo task` as a person runs it: file, list, edit and close a task in a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "git_fixture.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"
#include "task.hpp"
#include "taskfile.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::RunResult;

// Runs `tolvo task` commands against a temporary home that registers one repository, `web`, and
// checks exit codes, output and the task files on disk. The commands of a test share state through
// those files, so their order matters: ids count up from 0001, and later steps rely on what
// earlier ones filed or closed. The editor tests pass a small shell script as `EDITOR`, and the
// control character test writes its task file directly and reads it back through a pipe and a
// terminal.
struct TaskHome : testing::TolvoHome {
    fs::path repo = tmp.path() / "repo";
    // Named here but not created, so its absence after a command shows that nothing was filed.
    fs::path tasks = home / "tasks" / "web";

    TaskHome() {
        testing::init_repo(repo);
        // Gives the repository a commit without a `tasks/` directory, which is the state the
        // import refusal below depends on.
        testing::commit_file(repo, "README", "hi", "init");
        testing::write(home / "repos.toml", "[repos.web]\npath = \"" + repo.string() + "\"\n");
    }

    // A call that sets only `env` has to pass `std::nullopt` for the input, as the edit tests do.
    RunResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_bytes = std::nullopt,
                  std::map<std::string, std::string> env = {}) const {
        testing::RunOptions o;
        o.env = std::move(env);
        o.stdin_bytes = std::move(stdin_bytes);
        return tolvo(args, o);
    }
};

TEST(TaskE2E, NewListEditClose) {
    TaskHome h;
    RunResult r = h.run({"task", "new", "web", "Fix the login", "--body-file", "-", "--kind", "bug", "--priority", "2",
                         "--label", "auth"},
                        "The form drops the password.\n");
    ASSERT_EQ(r.code, 0) << r.err;
    // The first id in an empty home, followed by the title in lower case with hyphens for spaces.
    const fs::path file = h.tasks / "0001-fix-the-login.md";
    EXPECT_EQ(r.out, "filed 0001 — Fix the login\n  " + file.string() + "\n");
    EXPECT_NE(read(file).find("\n\nThe form drops the password.\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(h.home / "tasks" / "README.md"));

    r = h.run({"task", "new", "web", "Follow up", "--parent", "1", "--after", "1"});
    ASSERT_EQ(r.code, 0) << r.err;

    r = h.run({"task", "list", "web"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The second title is indented two further spaces because 0002 is a child of 0001; its p3 and
    // chore are the defaults, as the command gave neither.
    EXPECT_EQ(r.out,
              "0001  p2 open     bug      unknown     Fix the login\n"
              "0002  p3 open     chore    unknown       Follow up\n");

    // The editor gets a private copy and its change is saved.
    const fs::path editor = h.tmp.path() / "editor.sh";
    // Stands in for a person: it receives the path of the copy as `$1` and rewrites the effort
    // line in place.
    testing::write(editor, "#!/bin/sh\nsed -i 's/^effort: unknown/effort: small/' \"$1\"\n");
    ::chmod(editor.c_str(), 0755);
    r = h.run({"task", "edit", "web", "1"}, std::nullopt, {{"EDITOR", editor.string()}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "0001: updated — " + file.string() + "\n");
    EXPECT_NE(read(file).find("\neffort: small\n"), std::string::npos);

    r = h.run({"task", "edit", "web", "1", "--priority", "high"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: priority must be a number 1-4\n");

    r = h.run({"task", "close", "web", "1", "--note", "fixed in review"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "0001 → done\n");

    r = h.run({"task", "show", "web", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, read(file));
    EXPECT_NE(r.out.find("\nstatus: done\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nnote: fixed in review\n"), std::string::npos);

    r = h.run({"task", "list", "web"});
    // The closed 0001 leaves the list, and with its parent gone 0002 loses the extra indent.
    EXPECT_EQ(r.out, "0002  p3 open     chore    unknown     Follow up\n");
    r = h.run({"task", "tree", "web"});
    // The tree still shows the closed parent, and 0002 keeps its `after` note although 0001 is
    // done.
    EXPECT_EQ(r.out, "0001  done     Fix the login\n  0002  open     Follow up  ← after 0001\n");
}

TEST(TaskE2E, RefusalsExitWithStatusOne) {
    TaskHome h;
    RunResult r = h.run({"task", "list", "nope"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: no such repository `nope`\n");

    r = h.run({"task", "new", "web", "Orphan", "--parent", "7"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: no task `0007` in web\n");
    // The missing parent is noticed before anything is written, so not even the directory appears.
    EXPECT_FALSE(fs::exists(h.tasks));

    // In UTF-8 the byte E9 opens a sequence of three bytes; here the input ends right after it, so
    // it is invalid.
    r = h.run({"task", "new", "web", "Bad stdin", "--body-file", "-"}, std::string("caf\xe9"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: reading the body from stdin: stream did not contain valid UTF-8\n");

    // Nothing committed under tasks/: the import says so and files nothing.
    r = h.run({"task", "import", "web"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "web: no committed tasks/ tree on main — nothing to import\n");
    EXPECT_FALSE(fs::exists(h.tasks));

    r = h.run({"task", "retry", "web", "0042"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: no task `0042` in web\n");
    EXPECT_EQ(r.out, "");
}

// A task file can come from anywhere (by hand, `task import`, a model's NEXT: line): on a
// terminal its text is shown, never obeyed; through a pipe its bytes pass unchanged.
TEST(TaskE2E, ControlCharactersReachATerminalOnlyInAVisibleForm) {
    TaskHome h;
    // ESC `]0;` up to BEL is the sequence that sets a terminal's window title.
    const std::string title = "Evil \x1b]0;owned\x07 title";
    // Holds a clear-screen sequence, U+009B (the single-character form of ESC `[`) and the line
    // separator U+2028. The literal is split after `\x9b` because a hex escape takes in every hex
    // digit that follows, and the `2` would become part of it.
    const std::string body =
        "Body \x1b[2J clears \xc2\x9b"
        "2J and \xe2\x80\xa8 splits.";
    testing::write(h.tasks / "0001-evil.md", task::render(Task::make("0001", title, body)));
    // Makes sure the title survives being written and parsed; otherwise its absence from the
    // terminal output could come from the file.
    ASSERT_EQ(task::parse(read(h.tasks / "0001-evil.md"), "0001-evil.md").title, title);

    // The pipe half comes before the skip, so it also runs where `script` is not installed.
    RunResult piped = h.run({"task", "list", "web"});
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_NE(piped.out.find(title), std::string::npos);

    const std::string script = "/usr/bin/script";
    if (!fs::exists(script)) GTEST_SKIP() << "no `script` to give the program a terminal";
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    for (const std::string sub : {"list", "tree", "board", "show"}) {
        std::string line = testing::tolvo_bin().string() + " task " + sub + " web";
        if (sub == "show") line += " 1";
        testing::RunOptions o;
        o.env["TOLVO_HOME"] = h.home.string();
        o.env["HOME"] = h.tmp.path().string();
        // `-c` takes a single command line, hence the joined string; `-e` passes on the exit
        // status of the command, without which the check below would not see a failure of tolvo.
        const RunResult tty = testing::run_program({script, "-qec", line, "/dev/null"}, o);
        ASSERT_EQ(tty.code, 0) << sub << ": " << tty.out << tty.err;
        EXPECT_EQ(tty.out.find('\x1b'), std::string::npos) << sub << ": " << tty.out;
        EXPECT_EQ(tty.out.find('\x07'), std::string::npos) << sub;
        EXPECT_EQ(tty.out.find("\xc2\x9b"), std::string::npos) << sub;
        // The board quotes brackets its own way, and `show` prints the title YAML-escaped.
        if (sub == "list" || sub == "tree") {
            EXPECT_NE(tty.out.find("Evil " + r + "]0;owned" + r + " title"), std::string::npos) << sub << tty.out;
        }
        if (sub == "board") {
            EXPECT_NE(tty.out.find("Evil " + r), std::string::npos) << tty.out;
        }
        if (sub == "show") {
            // Each control character becomes one replacement character whatever its length in
            // bytes, and the printable rest, such as `[2J`, stays readable.
            EXPECT_NE(tty.out.find("Body " + r + "[2J clears " + r + "2J and " + r + " splits."), std::string::npos)
                << tty.out;
        }
    }
}

// A change that lands while a person has the task open in an editor is not silently undone by
// saving the whole edited file: the save is refused and the edit kept.
TEST(TaskE2E, AnEditorSaveNeverUndoesAChangeMadeMeanwhile) {
    TaskHome h;
    ASSERT_EQ(h.run({"task", "new", "web", "Fix the login"}).code, 0);
    const fs::path editor = h.tmp.path() / "editor.sh";
    // The script closes the same task before it touches its own copy, so the stored file changes
    // while the outer `edit` is still waiting for the editor.
    testing::write(editor, "#!/bin/sh\n" + testing::tolvo_bin().string() +
                               " task close web 1 --note 'done elsewhere' >/dev/null\n"
                               "sed -i 's/^effort: unknown/effort: small/' \"$1\"\n");
    ::chmod(editor.c_str(), 0755);
    const RunResult r = h.run({"task", "edit", "web", "1"}, std::nullopt, {{"EDITOR", editor.string()}});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("error: task 0001 changed while it was being edited — nothing saved (your edit is kept at "),
              std::string::npos)
        << r.err;
    // The stored file has the close but not the edit: effort is still unknown.
    const std::string file = read(h.tasks / "0001-fix-the-login.md");
    EXPECT_NE(file.find("\nstatus: done\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\neffort: unknown\n"), std::string::npos) << file;
}

}  // namespace
}  // namespace tolvo
