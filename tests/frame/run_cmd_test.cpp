/*
 * Checks how `frame::run_options` combines the command line, operator.toml, the task store and the
 * checkout into the options of a run, and how the lines around a run are worded. The fixture
 * supplies arguments for the repository `web`, and the tests change a few inputs at a time and
 * read back either the options or the error message. Much of this is about precedence, such as
 * which gate or which remote wins when several are given. No run is started: the closing texts are
 * built from a record filled in by hand.
 */
#include "frame/run_cmd.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "config/workspace.hpp"
#include "run_fixture.hpp"
#include "support/record_series.hpp"
#include "records/record.hpp"
#include "run/options.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Fixture : testing::RegisteredCheckout {
    // The default gate is given outright, so tests that are not about gates never depend on what
    // could be inferred from the checkout.
    static cli::RunArgs args(std::string prompt = "do it", std::string gate = "true") {
        cli::RunArgs a;
        a.repo = "web";
        a.prompt = std::move(prompt);
        a.gate = std::move(gate);
        return a;
    }

    // Drops the warnings; a test that needs them calls `run_options` with its own stream.
    RunOptions options(const cli::RunArgs& a) const {
        std::ostringstream warnings;
        return frame::run_options(ws, a, warnings);
    }

    // The warnings are written to a stream that outlives the failing call, so they can be read
    // even though no options came back.
    std::string error(const cli::RunArgs& a, std::string* warnings = nullptr) const {
        std::ostringstream w;
        std::string msg = testing::message_of([&] { frame::run_options(ws, a, w); });
        if (warnings != nullptr) *warnings = w.str();
        return msg;
    }
};

TEST(RunCommand, ModeAndInputChecks) {
    Fixture f;
    struct Case {
        const char* repo;
        const char* mode;
        const char* prompt;
        const char* task;
        const char* error;
    };
    // The first two rows pair a bad mode with an unknown repository and expect the mode error, so
    // the mode is checked first, and with its case. A prompt of blanks counts as empty, and so
    // does a blank task id. Short ids are padded to four digits, 12 becoming 0012, while the
    // longer 12345 is left alone.
    const Case cases[] = {
        {"nosuch", "Task", "", "", "unknown mode `Task`"},
        {"nosuch", "", "x", "", "unknown mode ``"},
        {"web", "prompt", "", "", "a prompt run needs input: `tolvo run web \"...\"`"},
        {"web", "prompt", "  \t", "", "a prompt run needs input: `tolvo run web \"...\"`"},
        {"web", "incident", "", "", "a incident run needs input: `tolvo run web \"...\"`"},
        {"web", "task", "", " ", "a task run needs `--task <id>` (see `tolvo task list web`)"},
        {"web", "task", "", "12", "no task `0012` in web"},
        {"web", "task", "", "12345", "no task `12345` in web"},
    };
    for (const auto& c : cases) {
        cli::RunArgs a = Fixture::args(c.prompt);
        a.repo = c.repo;
        a.mode = c.mode;
        a.task = c.task;
        EXPECT_EQ(f.error(a), c.error) << c.mode << " " << c.prompt;
    }
    // These modes bring their own work, so an empty prompt is accepted.
    for (const char* mode : {"fix", "triage", "scout"}) {
        cli::RunArgs a = Fixture::args("");
        a.mode = mode;
        EXPECT_EQ(f.options(a).prompt, "") << mode;
    }
    // `scout` is a second name for triage, and the options carry the triage mode.
    cli::RunArgs scout = Fixture::args("");
    scout.mode = "scout";
    EXPECT_EQ(f.options(scout).mode, RunMode::Triage);
}

TEST(RunCommand, TaskLookupPadsTheIdAndPrintsTheLoadersWarnings) {
    Fixture f;
    Task t = Task::make("0007", "Fix the login page", "body");
    t.gate = "  make check  ";
    taskstore::file_task(f.home, "web", t);
    // The loader warns about this file and goes on, so 0007 is still found beside it.
    testing::write(f.home / "tasks" / "web" / "0009-broken.md", "not a task file\n");

    // The gate is left empty here so that the task's own gate gets its turn.
    cli::RunArgs a = Fixture::args("", "");
    a.mode = "task";
    a.task = " 7 ";
    std::ostringstream warnings;
    RunOptions o = frame::run_options(f.ws, a, warnings);
    ASSERT_TRUE(o.task);
    EXPECT_EQ(o.task->id, "0007");
    EXPECT_EQ(o.gate, "make check");  // the task's gate, trimmed
    EXPECT_EQ(warnings.str().rfind("warning: ", 0), 0u) << warnings.str();

    // A failed lookup must still pass on the loader's warning, because an unreadable file may be
    // the reason the task was not found.
    a.task = "8";
    std::string w;
    EXPECT_EQ(f.error(a, &w), "no task `0008` in web");
    EXPECT_EQ(w.rfind("warning: ", 0), 0u) << w;
}

TEST(RunCommand, ATaskIdChoosesTaskModeUnlessAnotherModeIsGiven) {
    Fixture f;
    Task t = Task::make("0003", "Fix the cart", "body");
    taskstore::file_task(f.home, "web", t);

    // No mode is set, and the id alone turns the run into a task run. The same id with `prompt`
    // typed out is refused below, so a mode that was given is told apart from the default.
    cli::RunArgs a = Fixture::args("", "true");
    a.task = "3";
    const RunOptions o = f.options(a);
    EXPECT_EQ(o.mode, RunMode::Task);
    ASSERT_TRUE(o.task);
    EXPECT_EQ(o.task->id, "0003");

    struct Case {
        const char* mode;
        const char* error;
    };
    // The message repeats the mode as typed but names the kind of run it stands for, so `scout` is
    // described as a triage run. An unknown mode is reported as such, ahead of the conflict with
    // the task.
    const Case refused[] = {
        {"prompt",
         "`--task 3` works a task, but `--mode prompt` asks for a prompt run — drop --mode, or make it `--mode task`"},
        {"scout",
         "`--task 3` works a task, but `--mode scout` asks for a triage run — drop --mode, or make it `--mode task`"},
        {"nope", "unknown mode `nope`"},
    };
    for (const Case& c : refused) {
        cli::RunArgs b = Fixture::args("do it", "true");
        b.task = "3";
        b.mode = c.mode;
        EXPECT_EQ(f.error(b), c.error) << c.mode;
    }
    // A blank id asks for nothing: the default mode stands.
    cli::RunArgs blank = Fixture::args("do it", "true");
    blank.task = "  ";
    EXPECT_EQ(f.options(blank).mode, RunMode::Prompt);
}

TEST(RunCommand, TheRepositorysConfiguredGateComesBeforeInference) {
    Fixture f;
    testing::commit_file(f.checkout, "pyproject.toml", "[project]\nname = \"web\"\n");
    cli::RunArgs a = Fixture::args("do it", "");
    // Starts as None, so that the checks show the call itself has filled it in.
    run::GateSource source = run::GateSource::None;
    std::ostringstream warnings;
    EXPECT_EQ(frame::run_options(f.ws, a, warnings, &source).gate, "python -m pytest -q");
    EXPECT_EQ(source, run::GateSource::Inferred);
    // An inferred gate is marked in the start line because nobody wrote it down; the configured
    // gate below appears without a mark.
    EXPECT_EQ(frame::start_line("web", "python -m pytest -q", source),
              "starting run against web (gate: python -m pytest -q, inferred)");

    // The manifest is still in the checkout, so this shows the configured gate winning over one
    // that could be inferred. It is also trimmed.
    testing::write(f.home / "operator.toml", "[repos.web]\ngate = \" python3 -m unittest \"\n");
    EXPECT_EQ(frame::run_options(f.ws, a, warnings, &source).gate, "python3 -m unittest");
    EXPECT_EQ(source, run::GateSource::Repository);
    EXPECT_EQ(frame::start_line("web", "python3 -m unittest", source),
              "starting run against web (gate: python3 -m unittest)");

    // The task's own gate, and then the flag, still come first.
    Task t = Task::make("0001", "t", "");
    t.gate = "make check";
    taskstore::file_task(f.home, "web", t);
    a.task = "1";
    EXPECT_EQ(frame::run_options(f.ws, a, warnings, &source).gate, "make check");
    EXPECT_EQ(source, run::GateSource::Task);
    // The task is still named, so the flag is seen to win over the task's gate, which in turn won
    // over the configured one.
    a.gate = "true";
    EXPECT_EQ(frame::run_options(f.ws, a, warnings, &source).gate, "true");
    EXPECT_EQ(source, run::GateSource::Override);
}

TEST(RunCommand, GateChoice) {
    Fixture f;
    // A gate from the flag keeps its blanks, unlike those from a task or from operator.toml.
    cli::RunArgs a = Fixture::args("do it", "  npm test ");
    EXPECT_EQ(f.options(a).gate, "  npm test ");  // kept as typed

    // Nothing to infer from: the registered checkout has no manifest, and an unknown name has none.
    const std::string no_gate =
        " — a run without a gate is a single unchecked pass reported as `passed`. Name one with --gate CMD (or "
        "`--gate true` to explicitly run ungated).";
    // A flag of blanks alone counts as not given, so the choice moves on to inference, which finds
    // nothing.
    a.gate = "   ";
    EXPECT_EQ(f.error(a), "no gate could be inferred for web" + no_gate);
    // With no gate to be found, an unknown repository is reported for its gate and not for its
    // name.
    a.repo = "nosuch";
    EXPECT_EQ(f.error(a), "no gate could be inferred for nosuch" + no_gate);

    testing::commit_file(f.checkout, "go.mod", "module x\n");
    a.repo = "web";
    EXPECT_FALSE(f.options(a).gate.empty());
}

TEST(RunCommand, Clamps) {
    Fixture f;
    struct Case {
        std::uint32_t iterations;
        double budget;
        std::uint32_t want_iterations;
        double want_budget;
    };
    // Iterations are held within 1 to 100 and the budget within 0.01 to 100. The pair 500 and
    // 1000.0 becomes 100 and 100.0, and a budget of 0 or below becomes 0.01.
    for (auto c : {Case{0, 0.0, 1, 0.01}, Case{500, 1000.0, 100, 100.0}, Case{12, 5.0, 12, 5.0},
                   Case{100, -3.0, 100, 0.01}, Case{1, 0.5, 1, 0.5}}) {
        cli::RunArgs a = Fixture::args();
        a.max_iterations = c.iterations;
        a.budget = c.budget;
        // A timeout this short passes through unchanged.
        a.turn_timeout_secs = 7;
        RunOptions o = f.options(a);
        EXPECT_EQ(o.max_iterations, c.want_iterations);
        EXPECT_DOUBLE_EQ(o.budget_usd, c.want_budget);
        EXPECT_EQ(o.turn_timeout_secs, 7u);
    }
}

TEST(RunCommand, WithoutOperatorToml) {
    Fixture f;
    ::setenv("TOLVO_CLAUDE_BIN", "/opt/fake-claude", 1);
    cli::RunArgs a = Fixture::args();
    a.siblings = {"../b", "../a"};
    a.model = " opus ";
    a.sandbox = true;
    // The variable is set around this call to show that it has no effect on the command's options.
    // It belongs to the whole process, so it is removed again before other tests read it.
    RunOptions o = f.options(a);
    ::unsetenv("TOLVO_CLAUDE_BIN");
    EXPECT_EQ(o.claude_bin, "claude");  // only --claude-bin picks another program
    EXPECT_EQ(o.ladder, LadderConfig{});
    // The siblings keep the order they were typed in.
    EXPECT_EQ(o.siblings, (std::vector<std::string>{"../b", "../a"}));
    EXPECT_EQ(o.model, " opus ");
    EXPECT_TRUE(o.sandbox);
    EXPECT_FALSE(o.pr);
    EXPECT_FALSE(o.push_remote);
    EXPECT_FALSE(o.sync_remote);
    // The checkout has no origin, so there is no address from which to tell the forge.
    EXPECT_FALSE(o.forge);
    EXPECT_FALSE(o.auto_merge);
    EXPECT_FALSE(o.run_id);
    EXPECT_FALSE(o.gate_slots);
    EXPECT_EQ(o.gate_timeout_secs, 1800u);

    a.claude_bin = "/opt/other";
    EXPECT_EQ(f.options(a).claude_bin, "/opt/other");
}

TEST(RunCommand, RemoteAndStanza) {
    Fixture f;
    testing::git(f.checkout, {"remote", "add", "origin", "https://gitlab.com/team/web.git"});
    // No operator.toml: the checkout's origin, no sync, a push only when asked.
    cli::RunArgs a = Fixture::args();
    RunOptions o = f.options(a);
    EXPECT_FALSE(o.push_remote);
    EXPECT_FALSE(o.sync_remote);
    // The forge is read from the origin's address even though nothing is to be pushed.
    EXPECT_EQ(o.forge, remote::Forge::Gitlab);
    a.pr = true;  // a review request needs the branch pushed
    o = f.options(a);
    EXPECT_EQ(o.push_remote, "https://gitlab.com/team/web.git");
    EXPECT_TRUE(o.pr);

    testing::write(f.home / "operator.toml",
                   "[models]\nladder = [\"sonnet\", \"opus\"]\n"
                   "[repos.web]\npr = true\nsiblings = [\"../lib\"]\nremote = \" https://github.com/team/web.git \"\n");
    a = Fixture::args();
    // The configured remote, trimmed, replaces the checkout's origin, and the forge follows it
    // from GitLab to GitHub. `pr = true` in the file has the same effect as the flag, so the push
    // address is set as well.
    o = f.options(a);
    EXPECT_TRUE(o.pr);
    EXPECT_EQ(o.push_remote, "https://github.com/team/web.git");
    EXPECT_EQ(o.sync_remote, "https://github.com/team/web.git");  // [remote] sync defaults to true
    EXPECT_EQ(o.forge, remote::Forge::Github);
    EXPECT_EQ(o.siblings, std::vector<std::string>{"../lib"});
    EXPECT_EQ(o.ladder.rungs, (std::vector<std::string>{"sonnet", "opus"}));
    // Siblings on the command line replace the configured ones; the two lists are not joined.
    a.siblings = {"../mine"};
    EXPECT_EQ(f.options(a).siblings, std::vector<std::string>{"../mine"});

    testing::write(f.home / "operator.toml", "[remote]\nsync = false\n[repos.web]\nhost = \"other\"\n");
    a = Fixture::args();
    a.push_remote = true;
    o = f.options(a);
    EXPECT_FALSE(o.pr);
    // This file names no remote, so the push goes back to the checkout's origin.
    EXPECT_EQ(o.push_remote, "https://gitlab.com/team/web.git");
    EXPECT_FALSE(o.sync_remote);
    // The configured host wins over the address, which alone would give GitLab.
    EXPECT_EQ(o.forge, remote::Forge::Other);

    // A broken operator.toml is the same as none, silently.
    testing::write(f.home / "operator.toml", "[repos.web\n");
    o = f.options(Fixture::args());
    EXPECT_FALSE(o.sync_remote);
    EXPECT_EQ(o.ladder, LadderConfig{});
}

TEST(RunOptionsMake, ClaudeBinFromTheEnvironment) {
    EXPECT_EQ(run::claude_bin_from(nullptr), "claude");
    EXPECT_EQ(run::claude_bin_from(""), "claude");
    EXPECT_EQ(run::claude_bin_from("  "), "claude");
    // A value that is not valid UTF-8 is treated like a blank one. The byte ff cannot occur in
    // UTF-8.
    EXPECT_EQ(run::claude_bin_from("\xff/claude"), "claude");
    EXPECT_EQ(run::claude_bin_from(" /opt/my claude "), " /opt/my claude ");

    TempDir tmp;
    testing::scrub_env(tmp.path());
    ::setenv("TOLVO_CLAUDE_BIN", " /opt/fake ", 1);
    // Unlike the command's `run_options`, `make` does read the variable, and it does so on each
    // call: once the variable is removed, the next call gives the default again.
    RunOptions o = RunOptions::make();
    ::unsetenv("TOLVO_CLAUDE_BIN");
    EXPECT_EQ(o.claude_bin, " /opt/fake ");
    EXPECT_EQ(RunOptions::make().claude_bin, "claude");
    EXPECT_EQ(o.mode, RunMode::Prompt);
    EXPECT_EQ(o.ladder, LadderConfig{});
    EXPECT_DOUBLE_EQ(o.budget_usd, 5.0);
    EXPECT_EQ(o.turn_timeout_secs, 3600u);
    EXPECT_EQ(o.max_iterations, 12u);
    EXPECT_TRUE(o.model.empty());
}

TEST(RunCommand, SummaryLineAndReviewHint) {
    RunRecord rec;
    rec.id = "00000000000000ab";
    rec.status = RunStatus::Passed;
    rec.commits = 2;
    rec.branch = "tolvo";
    rec.model = "opus";
    testing::set_turns(rec, {"haiku", "sonnet"});
    // The models listed are those of the turns, in order; the record's own `model`, here opus,
    // does not appear.
    EXPECT_EQ(frame::summary_line(rec), "00000000000000ab — passed · 2 commits · haiku → sonnet");
    // Nothing has been pushed yet, so there is no branch to point to.
    EXPECT_EQ(frame::review_hint(rec, "/w/web"), std::nullopt);

    rec.pushed = true;
    EXPECT_EQ(frame::summary_line(rec), "00000000000000ab — passed · 2 commits pushed tolvo · haiku → sonnet");
    EXPECT_EQ(frame::review_hint(rec, "/w/web"), "review it:  git -C /w/web switch tolvo");
    // A path with a space is quoted so that the line can be pasted into a shell.
    EXPECT_EQ(frame::review_hint(rec, "/w/my web"), "review it:  git -C '/w/my web' switch tolvo");
    // Without a known checkout a placeholder stands in for the path.
    EXPECT_EQ(frame::review_hint(rec, ""), "review it:  git -C <your checkout> switch tolvo");
    // Once the branch is on the remote, the hint has the reader fetch it from origin, and the
    // checkout path passed in is no longer used.
    rec.remote_pushed = true;
    EXPECT_EQ(frame::review_hint(rec, "/w/web"),
              "review it:  git -C <your checkout> fetch origin tolvo && git switch tolvo");
    // A run that went beside a remote branch holding commits of others is fetched from where
    // it went.
    rec.remote_branch = "tolvo-00000000000000ab";
    // The remote branch name replaces the local one in the summary and in both places of the hint.
    EXPECT_EQ(frame::summary_line(rec),
              "00000000000000ab — passed · 2 commits pushed tolvo-00000000000000ab · haiku → sonnet");
    EXPECT_EQ(frame::review_hint(rec, "/w/web"),
              "review it:  git -C <your checkout> fetch origin tolvo-00000000000000ab && git switch "
              "tolvo-00000000000000ab");
    // A review address outranks both kinds of push, so the hint is the link alone.
    rec.pr_url = "https://example.com/o/r/pull/1";
    EXPECT_EQ(frame::review_hint(rec, "/w/web"), "review it:  https://example.com/o/r/pull/1");
}

}  // namespace
}  // namespace tolvo
