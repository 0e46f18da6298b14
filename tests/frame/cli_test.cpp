// The command-line grammar, driven by tables of lines: what each line yields, and which
// lines are refused with status 2 before any command could start.
#include "frame/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/cli_grammar.hpp"
#include "text.hpp"

namespace tolvo::cli {
namespace {

using Args = std::vector<std::string>;

// Callers leave out the program name; it is added here as a full path, as a shell might pass it.
// The usage lines are expected to show just its last part, tolvo.
std::variant<Cli, ParseExit> run_parse(Args words) {
    words.insert(words.begin(), "/usr/local/bin/tolvo");
    return parse(words);
}

/// `s` with every run of blanks and line breaks made one space: a text as it reads, whatever
/// the width it was wrapped to.
std::string flat(std::string_view s) {
    std::string out;
    // Remembers that blanks were seen but not yet written, so that a run of them costs one space
    // however long it is.
    bool blank = false;
    for (char c : s) {
        if (c == ' ' || c == '\n') {
            blank = true;
            continue;
        }
        // The space is written just before the next visible character, and not at the start of the
        // text, so leading blanks vanish.
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    // One trailing space is kept, so a sought text such as "help " still demands a blank or a line
    // break after the word. A text of nothing but blanks becomes a single space.
    if (blank) out += ' ';
    return out;
}

// Brackets make empty words and words with spaces visible in a failure message: run, r and an
// empty prompt show as tolvo [run] [r] [].
std::string show(const Args& a) {
    std::string s = "tolvo";
    for (const auto& w : a) s += " [" + w + "]";
    return s;
}

// One row pairs the words after the program name with the whole command expected, so a field the
// row does not set must come out with its default.
struct Accepted {
    Args line;
    Command want;
};

// Carries no state of its own; it exists to tie the table of rows to the test body below.
class CliAcceptedLines : public ::testing::TestWithParam<Accepted> {};

// A refusal ends the test at once, because reading the command out of the result would throw.
TEST_P(CliAcceptedLines, YieldTheRecord) {
    const Accepted& c = GetParam();
    auto got = run_parse(c.line);
    // Both texts are printed, since a refusal writes to the error text while a help page goes to
    // the output text.
    if (auto* e = std::get_if<ParseExit>(&got)) {
        FAIL() << show(c.line) << " was refused (status " << e->status << "):\n" << e->err << e->out;
    }
    const Command& cmd = std::get<Cli>(got).command;
    // Comparing the index first tells a line that reached the wrong command from one that reached
    // the right command with wrong fields.
    EXPECT_EQ(cmd.index(), c.want.index()) << show(c.line);
    EXPECT_TRUE(cmd == c.want) << show(c.line);
}

// The repository belongs to each task subcommand alike, so it sits beside the variant of
// subcommands and not inside its alternatives.
TaskCommand task_command(std::string repo, TaskCommand::Sub sub) {
    return TaskCommand{std::move(repo), std::move(sub)};
}

// Some rows pin rules that are easy to break. The last of two opposite flags wins, so --loop
// --no-loop --loop ends as in_loop. The first -- ends the options and a second one is an ordinary
// word, so status a -- -- -b yields a, -- and -b. A lone - is a positional. Numbers are decimal
// despite leading zeros, so 010 is 10. A negative value is taken when joined with =, as in
// --budget=-1. A list option does not split on commas, so --sibling=a,b is one entry.
INSTANTIATE_TEST_SUITE_P(
    CliGrammar, CliAcceptedLines,
    ::testing::Values(
        // repository commands
        Accepted{{"add", "r"}, AddArgs{.name = "r"}},
        Accepted{{"add", "r", "--from", "https://x/y.git", "--remote=git@h:y", "--default-branch", "dev", "--path",
                  "~/c"},
                 AddArgs{"r", "https://x/y.git", "git@h:y", "dev", "~/c"}},
        Accepted{{"list"}, ListArgs{}}, Accepted{{"forget", "r", "--dry-run"}, ForgetArgs{"r", true}},
        Accepted{{"adopt"}, AdoptArgs{.root = "~/halvorn"}},
        Accepted{{"adopt", "--root", "/w", "--dry-run"}, AdoptArgs{"/w", true}},
        // config: absent means no change; twins override by position
        Accepted{{"config"}, ConfigArgs{}}, Accepted{{"config", "r"}, ConfigArgs{.repo = "r"}},
        Accepted{{"config", "r", "--loop", "--no-loop"}, ConfigArgs{.repo = "r", .in_loop = false, .no_loop = true}},
        Accepted{{"config", "r", "--no-loop", "--loop"}, ConfigArgs{.repo = "r", .in_loop = true, .no_loop = false}},
        Accepted{{"config", "r", "--loop", "--no-loop", "--loop"}, ConfigArgs{.repo = "r", .in_loop = true}},
        Accepted{{"config", "r", "--triage", "--no-pr", "--pr", "--no-triage"},
                 ConfigArgs{.repo = "r", .no_triage = true, .pr = true}},
        Accepted{{"config", "r", "--sibling", "a", "--sibling", "b", "--unset", "model"},
                 ConfigArgs{.repo = "r", .siblings = {"a", "b"}, .unset = {"model"}}},
        Accepted{{"config", "r", "--gate", ""}, ConfigArgs{.repo = "r", .gate = ""}},
        Accepted{{"config", "r", "--gate=", "--merge", "auto", "--model", "m", "--remote", "u", "--host", "gitlab"},
                 ConfigArgs{.repo = "r", .merge = "auto", .gate = "", .model = "m", .remote = "u", .host = "gitlab"}},
        Accepted{{"status"}, StatusArgs{}}, Accepted{{"status", "a", "b"}, StatusArgs{{"a", "b"}}},
        Accepted{{"status", "a", "--", "--", "-b"}, StatusArgs{{"a", "--", "-b"}}}, Accepted{{"sync"}, SyncArgs{}},
        Accepted{{"sync", "r"}, SyncArgs{"r"}},
        // run
        Accepted{{"run", "r"}, RunArgs{.repo = "r"}},
        Accepted{{"run", "r", "--", "-p"}, RunArgs{.repo = "r", .prompt = "-p"}},
        Accepted{{"run", "--", "r", "-p"}, RunArgs{.repo = "r", .prompt = "-p"}},
        Accepted{{"run", "r", "-"}, RunArgs{.repo = "r", .prompt = "-"}},
        Accepted{{"run", "r", "list"}, RunArgs{.repo = "r", .prompt = "list"}},
        Accepted{{"run", "r", ""}, RunArgs{.repo = "r", .prompt = ""}},
        Accepted{{"run", "r", "--push-forge"}, RunArgs{.repo = "r", .push_remote = true}},
        Accepted{{"run", "r", "--push-remote", "--pr", "--sandbox"},
                 RunArgs{.repo = "r", .sandbox = true, .push_remote = true, .pr = true}},
        Accepted{{"run", "r", "--max-iterations", "0", "--budget", "0"},
                 RunArgs{.repo = "r", .max_iterations = 0, .budget = 0.0}},
        Accepted{{"run", "r", "--max-iterations", "010", "--budget", "2.5e-1"},
                 RunArgs{.repo = "r", .max_iterations = 10, .budget = 0.25}},
        Accepted{{"run", "r", "--max-iterations=4294967295", "--budget=-1"},
                 RunArgs{.repo = "r", .max_iterations = UINT32_MAX, .budget = -1.0}},
        Accepted{{"run", "r", "--turn-timeout-secs", "18446744073709551615", "--budget", ".5"},
                 RunArgs{.repo = "r", .budget = 0.5, .turn_timeout_secs = UINT64_MAX}},
        Accepted{{"run", "r", "the prompt", "--mode", "task", "--task", "0003", "--gate", "make", "--model", "haiku",
                  "--claude-bin", "/c", "--sibling=a,b"},
                 RunArgs{.repo = "r",
                         .prompt = "the prompt",
                         .mode = "task",
                         .task = "0003",
                         .gate = "make",
                         .model = "haiku",
                         .claude_bin = "/c",
                         .siblings = {"a,b"}}},
        // task
        Accepted{{"task", "new", "r", "t"}, task_command("r", TaskNewArgs{.title = "t"})},
        Accepted{{"task", "new", "r", "t", "--priority", "0"},
                 task_command("r", TaskNewArgs{.title = "t", .priority = 0})},
        Accepted{{"task", "new", "r", "t", "--priority", "9", "--body-file", "-"},
                 task_command("r", TaskNewArgs{.title = "t", .body_file = "-", .priority = 9})},
        Accepted{{"task", "new",        "r",     "t",        "--label", "a",      "--label",  "b",     "--after",
                  "0003", "--after",    "0005",  "--track",  "--kind",  "bug",    "--effort", "small", "--author",
                  "ci",   "--assignee", "human", "--parent", "0001",    "--body", "B"},
                 task_command("r", TaskNewArgs{.title = "t",
                                               .body = "B",
                                               .kind = "bug",
                                               .effort = "small",
                                               .author = "ci",
                                               .assignee = "human",
                                               .labels = {"a", "b"},
                                               .parent = "0001",
                                               .after = {"0003", "0005"},
                                               .track = true})},
        Accepted{{"task", "list", "r", "--all"}, task_command("r", TaskListArgs{true})},
        Accepted{{"task", "show", "r", "0001"}, task_command("r", TaskShowArgs{"0001"})},
        Accepted{{"task", "edit", "r", "1"}, task_command("r", TaskEditArgs{.id = "1"})},
        Accepted{{"task", "edit", "r", "1", "--priority", "high", "--gate", ""},
                 task_command("r", TaskEditArgs{.id = "1", .priority = "high"})},
        Accepted{{"task", "close", "r", "1"}, task_command("r", TaskCloseArgs{.id = "1"})},
        Accepted{{"task", "close", "r", "1", "--status", "wontfix", "--note", "dup"},
                 task_command("r", TaskCloseArgs{"1", "wontfix", "dup"})},
        Accepted{{"task", "retry", "r", "1", "--force"}, task_command("r", TaskRetryArgs{"1", true})},
        Accepted{{"task", "resume", "r", "1"}, task_command("r", TaskResumeArgs{"1"})},
        Accepted{{"task", "tree", "r", "--d2", "--mermaid", "--all"},
                 task_command("r", TaskTreeArgs{true, true, true})},
        Accepted{{"task", "board", "r"}, task_command("r", TaskBoardArgs{})},
        Accepted{{"task", "board", "r", "--done", "0", "--d2"}, task_command("r", TaskBoardArgs{true, 0})},
        Accepted{{"task", "import", "r"}, task_command("r", TaskImportArgs{})},
        Accepted{{"task", "repair", "r"}, task_command("r", TaskRepairArgs{})},
        Accepted{{"task", "repair", "r", "7", "--write"}, task_command("r", TaskRepairArgs{"7", true})},
        // loop, triage, plan, merge
        Accepted{{"loop"}, LoopArgs{}},
        Accepted{{"loop", "a", "b", "--once", "--max", "3", "--no-triage", "--dry-run"},
                 LoopArgs{{"a", "b"}, true, 3, true, true}},
        Accepted{{"triage", "r"}, TriageArgs{.repo = "r"}},
        Accepted{{"triage", "r", "docs", "--gate", "g"}, TriageArgs{"r", "docs", "g"}},
        Accepted{{"plan", "r"}, PlanArgs{.repo = "r"}}, Accepted{{"merge", "r"}, MergeArgs{.repo = "r"}},
        Accepted{{"merge", "r", "morv/run-1", "--delete"}, MergeArgs{"r", "morv/run-1", true}},
        // records, daemon, models
        Accepted{{"runs"}, RunsArgs{20}}, Accepted{{"runs", "--limit", "+3"}, RunsArgs{3}},
        Accepted{{"log"}, LogArgs{}}, Accepted{{"log", "abc"}, LogArgs{"abc"}},
        Accepted{{"transcript", "HEAD"}, TranscriptArgs{"HEAD"}}, Accepted{{"watch"}, WatchArgs{}},
        Accepted{{"daemon"}, DaemonArgs{}},
        Accepted{{"daemon", "--stop", "--force"}, DaemonArgs{.stop = true, .force = true}},
        Accepted{{"daemon", "--force", "--stop"}, DaemonArgs{.stop = true, .force = true}},
        Accepted{{"daemon", "--once", "--init", "--install"}, DaemonArgs{.once = true, .init = true, .install = true}},
        Accepted{{"doctor"}, DoctorArgs{}}, Accepted{{"gc"}, GcArgs{5}}, Accepted{{"gc", "--keep", "0"}, GcArgs{0}},
        Accepted{{"cancel", "x"}, CancelArgs{"x"}}, Accepted{{"usage"}, UsageArgs{}},
        Accepted{{"metrics", "r"}, MetricsArgs{"r"}}, Accepted{{"bench", "--all-free"}, BenchArgs{.all_free = true}},
        Accepted{{"bench", "haiku", "--only", "c1"}, BenchArgs{"haiku", false, "c1"}}, Accepted{{"route"}, RouteArgs{}},
        Accepted{{"route", "--set", "a=1", "--set", "b=2", "--unset", "c"},
                 RouteArgs{.set = {"a=1", "b=2"}, .unset = {"c"}}},
        Accepted{{"route", "r", "--task", "0002", "--kind", "bug", "--effort", "large", "--mode", "fix"},
                 RouteArgs{"r", "0002", "bug", "large", "fix", {}, {}}},
        Accepted{{"db", "import"}, DbCommand{DbImportArgs{}}}, Accepted{{"learn", "--md"}, LearnArgs{true}},
        Accepted{{"ollama", "models"}, OllamaCommand{OllamaModelsArgs{}}},
        Accepted{{"ollama", "probe", "--diff"}, OllamaCommand{OllamaProbeArgs{true}}},
        Accepted{{"ollama", "show", "m"}, OllamaCommand{OllamaShowArgs{"m"}}},
        Accepted{{"ollama", "chat", "m", "hi", "--system", "s", "--think"},
                 OllamaCommand{OllamaChatArgs{"m", "hi", "s", true}}}));

// Lines the parser must refuse: status 2, the message on standard error, nothing on
// standard output.
struct Refused {
    // The words after the program name, as in the accepted rows.
    Args line;
    std::string message;  ///< a part of the error text that names the problem
};

// Like the accepted fixture, it only binds rows to a test; the shared expectations are in the body
// below.
class CliRefusedLines : public ::testing::TestWithParam<Refused> {};

// Holds each refused line to the same shape: status 2, an error line first, then a usage line and
// a pointer to --help, with nothing on standard output that a script could mistake for a result.
TEST_P(CliRefusedLines, AreUsageErrors) {
    const Refused& c = GetParam();
    auto got = run_parse(c.line);
    auto* e = std::get_if<ParseExit>(&got);
    // This has to be an ASSERT, because the checks below read through the pointer and it is null
    // when the line was accepted.
    ASSERT_NE(e, nullptr) << show(c.line) << " parsed";
    EXPECT_EQ(e->status, 2) << show(c.line);
    EXPECT_EQ(e->out, "") << show(c.line);
    EXPECT_TRUE(e->err.starts_with("error: ")) << e->err;
    // Only a part is compared, so a row can pin the words that identify the problem without
    // repeating the whole message.
    EXPECT_NE(e->err.find(c.message), std::string::npos) << show(c.line) << "\n" << e->err;
    EXPECT_NE(e->err.find("\nUsage: tolvo"), std::string::npos) << e->err;
    EXPECT_NE(e->err.find("--help"), std::string::npos) << e->err;
}

// Rows come in near pairs that mark where a rule begins. Repeating --loop is refused although
// alternating it with --no-loop is not, and --push-forge counts as a repeat of --push-remote. A
// separate word starting with a dash is not taken as a value, so --gate -x lacks one. Limits are
// tried one past the top: 4294967296 for 32 bits, 256 for a priority. Blanks around a number,
// hexadecimal and a decimal comma are refused, not partly read. After --, a word is no longer a
// subcommand, so task -- new fails.
INSTANTIATE_TEST_SUITE_P(
    CliGrammar, CliRefusedLines,
    ::testing::Values(
        Refused{{"bogus"}, "unrecognized subcommand 'bogus'"}, Refused{{"ad"}, "unrecognized subcommand 'ad'"},
        Refused{{"run"}, "required arguments were not provided:\n  <REPO>"}, Refused{{"forget"}, "<NAME>"},
        Refused{{"cancel"}, "<ID>"}, Refused{{"task", "show", "r"}, "<ID>"}, Refused{{"task", "new", "r"}, "<TITLE>"},
        Refused{{"task", "list"}, "<REPO>"}, Refused{{"ollama", "show"}, "<MODEL>"},
        Refused{{"ollama", "chat", "m"}, "<PROMPT>"}, Refused{{"run", "r", "p", "q"}, "unexpected argument 'q' found"},
        Refused{{"run", "r", "p", "--", "q"}, "unexpected argument 'q' found"},
        Refused{{"run", "r", "-p"}, "unexpected argument '-p' found"},
        Refused{{"run", "r", "-5"}, "unexpected argument '-5' found"},
        Refused{{"list", "x"}, "unexpected argument 'x' found"},
        Refused{{"list", "--bogus"}, "unexpected argument '--bogus' found"},
        Refused{{"run", "r", "--version"}, "unexpected argument '--version' found"},
        Refused{{"run", "r", "-V"}, "unexpected argument '-V' found"},
        Refused{{"run", "r", "--max-iterations=4294967295", "--budget-", "x"}, "unexpected argument '--budget-' found"},
        Refused{{"run", "r", "--sandbox=true"}, "unexpected value 'true' for '--sandbox'"},
        Refused{{"run", "r", "--gate"}, "a value is required for '--gate <GATE>'"},
        Refused{{"run", "r", "--gate", "-x"}, "a value is required for '--gate <GATE>'"},
        Refused{{"run", "r", "--sandbox", "--sandbox"}, "'--sandbox' cannot be used multiple times"},
        Refused{{"run", "r", "--push-remote", "--push-forge"}, "'--push-remote' cannot be used multiple times"},
        Refused{{"run", "r", "--gate", "a", "--gate=b"}, "'--gate <GATE>' cannot be used multiple times"},
        Refused{{"config", "r", "--loop", "--loop"}, "'--loop' cannot be used multiple times"},
        Refused{{"route", "--task", "a", "--task", "b"}, "'--task <TASK>' cannot be used multiple times"},
        Refused{{"task", "new", "r", "t", "--track", "--track"}, "'--track' cannot be used"},
        Refused{{"daemon", "--force"}, "required arguments were not provided:\n  --stop"},
        Refused{{"daemon", "--once", "--force"}, "--stop"},
        Refused{{"run", "r", "--max-iterations", "-1"}, "'--max-iterations <MAX_ITERATIONS>'"},
        Refused{{"run", "r", "--max-iterations=-1"}, "invalid value '-1'"},
        Refused{{"run", "r", "--max-iterations", "4294967296"}, "4294967296 is not in 0..=4294967295"},
        Refused{{"run", "r", "--max-iterations", "99999999999999999999999"}, "is not in 0..=4294967295"},
        Refused{{"run", "r", "--max-iterations", "3x"}, "invalid value '3x'"},
        Refused{{"run", "r", "--max-iterations", "0x10"}, "invalid value '0x10'"},
        Refused{{"run", "r", "--max-iterations", " 3"}, "invalid value ' 3'"},
        Refused{{"run", "r", "--max-iterations", "3 "}, "invalid value '3 '"},
        Refused{{"run", "r", "--max-iterations", ""}, "invalid value ''"},
        Refused{{"run", "r", "--max-iterations", "++3"}, "invalid value '++3'"},
        Refused{{"run", "r", "--turn-timeout-secs", "18446744073709551616"}, "is not in 0..="},
        Refused{{"run", "r", "--budget", "five"}, "invalid value 'five' for '--budget <BUDGET>'"},
        Refused{{"run", "r", "--budget", "nan"}, "not a finite number"},
        Refused{{"run", "r", "--budget", "inf"}, "not a finite number"},
        Refused{{"run", "r", "--budget=-Infinity"}, "not a finite number"},
        Refused{{"run", "r", "--budget", "1e999"}, "not a finite number"},
        Refused{{"run", "r", "--budget", "0x1p3"}, "invalid value '0x1p3'"},
        Refused{{"run", "r", "--budget", "1,5"}, "invalid value '1,5'"},
        Refused{{"run", "r", "--budget", " 1"}, "invalid value ' 1'"},
        Refused{{"run", "r", "--budget", "."}, "invalid value '.'"},
        Refused{{"run", "r", "--budget", "1e"}, "invalid value '1e'"},
        Refused{{"runs", "--limit=-3"}, "invalid value '-3'"}, Refused{{"runs", "--limit", "3x"}, "invalid value '3x'"},
        Refused{{"gc", "--keep", "+"}, "invalid value '+'"},
        Refused{{"task", "new", "r", "t", "--priority", "256"}, "256 is not in 0..=255"},
        Refused{{"task", "new", "r", "t", "--priority=-1"}, "invalid value '-1'"},
        Refused{{"task", "board", "r", "--done", "-1"}, "'--done <DONE>'"},
        Refused{{"loop", "--max", "1.5"}, "invalid value '1.5'"},
        Refused{{"task", "bogus"}, "unrecognized subcommand 'bogus'"},
        Refused{{"ollama", "chat2"}, "unrecognized subcommand 'chat2'"},
        Refused{{"help", "bogus"}, "unrecognized subcommand 'bogus'"},
        Refused{{"help", "run", "x"}, "unrecognized subcommand 'x'"},
        Refused{{"task", "--", "new"}, "unexpected argument 'new' found"},
        Refused{{"task", "new", "r", "t", "--label"}, "a value is required for '--label <LABELS>'"},
        Refused{{"run", "r", "caf\xe9"}, "invalid UTF-8 was detected in one or more arguments"},
        Refused{{"add", "r", "--path", "/x/\xff"}, "invalid UTF-8"},
        Refused{{"add", "r", "--path=/x/\xc3"}, "invalid UTF-8"}, Refused{{"status", "--", "\xfe"}, "invalid UTF-8"}));

// A word that is not UTF-8 is named, shown with U+FFFD for its bad bytes, under the usage of
// the command the words before it reached (the root's when it comes first).
TEST(CliUtf8, TheOffendingArgumentIsNamedUnderItsCommandsUsage) {
    // One row gives the line, the offending word as it must be displayed, and the usage line that
    // must follow.
    struct Case {
        Args line;
        // The quotes are part of the text, so a word shown cut short or with extra characters does
        // not match.
        std::string shown;
        // The leading line break requires the usage to start its own line.
        std::string usage;
    };
    // Each word has one bad byte, replaced by one U+FFFD, which is EF BF BD in UTF-8. The byte C3
    // would start a two-byte character but nothing follows it. In the last row the whole word is
    // named, option name included, and not just its value. The lone FE comes before any command
    // word, so the root's usage applies.
    const Case cases[] = {
        {{"run", "r", "caf\xe9"}, "'caf\xef\xbf\xbd'", "\nUsage: tolvo run "},
        {{"task", "new", "r", "t", "--label", "a\xff"}, "'a\xef\xbf\xbd'", "\nUsage: tolvo task new "},
        {{"\xfe"}, "'\xef\xbf\xbd'", "\nUsage: tolvo <COMMAND>"},
        {{"add", "r", "--path=/x/\xc3"}, "'--path=/x/\xef\xbf\xbd'", "\nUsage: tolvo add "},
    };
    for (const auto& c : cases) {
        auto got = run_parse(c.line);
        auto* e = std::get_if<ParseExit>(&got);
        ASSERT_NE(e, nullptr) << show(c.line);
        EXPECT_EQ(e->status, 2);
        // The line break right after the shown word makes this an exact match of the first line,
        // so nothing may follow the name.
        EXPECT_TRUE(e->err.starts_with("error: invalid UTF-8 was detected in one or more arguments: " + c.shown + "\n"))
            << e->err;
        EXPECT_NE(e->err.find(c.usage), std::string::npos) << e->err;
    }
}

// Help, version and the bare commands that need a subcommand.
struct Shown {
    // May be empty, which stands for the program called with no words at all.
    Args line;
    // 0 when help or the version was asked for, 2 when the page appears because a subcommand is
    // missing.
    int status;
    // Names the stream the page belongs on; the test requires the other one to be empty. Pages
    // that were asked for go to standard output, those standing in for an error to standard error.
    bool on_stdout;
    std::vector<std::string> contains;
    // Defaults to empty, so just the rows that must prove something absent fill it in.
    std::vector<std::string> lacks = {};
};

// Binds the page rows to the test; the row type carries the expected stream as well as the texts.
class CliShownLines : public ::testing::TestWithParam<Shown> {};

// Both the page and the sought text go through flat(), so a row can quote a sentence without
// knowing where the wrapping breaks it.
TEST_P(CliShownLines, PrintTheRightPage) {
    const Shown& c = GetParam();
    auto got = run_parse(c.line);
    auto* e = std::get_if<ParseExit>(&got);
    ASSERT_NE(e, nullptr) << show(c.line) << " parsed";
    EXPECT_EQ(e->status, c.status) << show(c.line);
    const std::string& page = c.on_stdout ? e->out : e->err;
    // Checks the stream the page was not expected on, so that a page written to both is caught.
    EXPECT_EQ(c.on_stdout ? e->err : e->out, "") << show(c.line);
    // Help is wrapped to 80 columns: a text longer than a line is looked for as it reads.
    for (const auto& s : c.contains)
        EXPECT_NE(flat(page).find(flat(s)), std::string::npos) << show(c.line) << " lacks " << s << "\n" << page;
    // Flattening matters even more here: without it, an unwanted sentence broken over two lines
    // would go unnoticed.
    for (const auto& s : c.lacks)
        EXPECT_EQ(flat(page).find(flat(s)), std::string::npos) << show(c.line) << " has " << s << "\n" << page;
}

// Shared by the rows that expect the root page, so a change of wording is made in one place.
const std::string kRootAbout = "Local autonomous Claude Code runner for your own repositories";
// Belongs to the long page of config. The rows expect it after --help and after help config, and
// expect it to be absent after -h.
const std::string kConfigLong =
    "`tolvo add` creates a repo's bare origin; this is what tells the daemon it may do anything with it.";

// Several rows settle which page wins. In -h run the option comes first, so the root page appears
// and must not show <REPO>. In run r --budget x -h the help request beats the bad value before it.
// The page for run must leave out the --push-forge spelling, although the parser accepts it, and
// the version option, which is refused there. The bare commands give the same kind of page on
// standard error with status 2.
INSTANTIATE_TEST_SUITE_P(
    CliGrammar, CliShownLines,
    ::testing::Values(
        Shown{{}, 2, false, {kRootAbout, "Usage: tolvo <COMMAND>", "ollama", "help "}},
        Shown{{"task"},
              2,
              false,
              {"The work list: file, list, show and close tasks", "Usage: tolvo task <COMMAND>", "repair"}},
        Shown{{"db"}, 2, false, {"The model store (`~/.tolvo/tolvo.db`)", "import"}},
        Shown{{"ollama"}, 2, false, {"Usage: tolvo ollama <COMMAND>", "chat"}},
        Shown{{"--version"}, 0, true, {"tolvo 0.1.0\n"}}, Shown{{"-V"}, 0, true, {"tolvo 0.1.0\n"}},
        Shown{{"--help"}, 0, true, {kRootAbout, "-V, --version"}},
        Shown{{"help"}, 0, true, {kRootAbout, "Usage: tolvo <COMMAND>"}},
        Shown{{"-h", "run"}, 0, true, {kRootAbout}, {"<REPO>"}},
        Shown{{"run", "-h"},
              0,
              true,
              {"Run an agent against a repository, to completion", "Usage: tolvo run [OPTIONS] <REPO> [PROMPT]",
               "--max-iterations <MAX_ITERATIONS>", "[default: 12]", "[default: 5]", "[default: 3600]",
               "--sibling <SIBLINGS>", "--push-remote"},
              {"--push-forge", "-V, --version"}},
        Shown{{"run", "r", "--budget", "x", "-h"}, 0, true, {"Usage: tolvo run"}},
        Shown{{"help", "run"}, 0, true, {"Usage: tolvo run [OPTIONS] <REPO> [PROMPT]"}},
        Shown{{"config", "-h"},
              0,
              true,
              {"Read or write a repository's `[repos.<name>]` stanza in `operator.toml`\n", "--loop", "--no-loop",
               "see more with '--help'"},
              {kConfigLong}},
        Shown{{"config", "--help"}, 0, true, {kConfigLong}}, Shown{{"help", "config"}, 0, true, {kConfigLong}},
        Shown{{"task", "help", "new"},
              0,
              true,
              {"Usage: tolvo task new [OPTIONS] <REPO> <TITLE>", "--label <LABELS>", "[default: chore]"}},
        Shown{{"help", "task", "new"}, 0, true, {"Usage: tolvo task new [OPTIONS] <REPO> <TITLE>"}},
        Shown{{"task", "repair", "--help"}, 0, true, {"Reports by default."}},
        Shown{{"task", "repair", "-h"},
              0,
              true,
              {"Usage: tolvo task repair [OPTIONS] <REPO> [ID]"},
              {"Reports by default."}},
        Shown{{"ollama", "help", "chat"},
              0,
              true,
              {"One chat turn, streamed to stdout", "<MODEL>", "<PROMPT>", "--system <SYSTEM>"}},
        Shown{{"db", "help"}, 0, true, {"Usage: tolvo db <COMMAND>"}},
        Shown{{"route", "-h"}, 0, true, {"--set <KEY=VALUE>", "[default: task]"}},
        Shown{{"status", "--help"}, 0, true, {"[REPOS]...", "Read-only"}},
        Shown{{"adopt", "-h"}, 0, true, {"[default: ~/halvorn]"}}));

// Every command and subcommand answers -h, --help and `help <path>` on standard output.
TEST(CliHelp, EveryCommandHasItsPage) {
    // Walks the grammar itself instead of a list of names, so a command added there is tested
    // without a new row.
    const auto& root = grammar::root();
    // The pointers refer into the grammar's own tables, which are only read here, so they stay
    // valid through the loops.
    std::vector<std::pair<Args, const grammar::Cmd*>> paths;
    // Covers two levels, a command and its subcommands. A third level of nesting would need
    // another loop.
    for (const auto& c : root.subs) {
        paths.push_back({{c.word}, &c});
        for (const auto& s : c.subs) paths.push_back({{c.word, s.word}, &s});
    }
    // Guards against a command dropping out of the grammar, which the loop would otherwise not
    // notice. Adding one means raising this number.
    ASSERT_EQ(root.subs.size(), 29u);  // 28 commands and help
    for (const auto& [path, cmd] : paths) {
        for (const std::string how : {"-h", "--help", "help"}) {
            Args line = path;
            if (how == "help") {
                // The word help goes before the last word of the path: run becomes help run, and
                // task new becomes task help new. The path is never empty, so the subtraction
                // cannot wrap.
                line.insert(line.begin() + static_cast<long>(path.size() - 1), "help");
            } else {
                line.push_back(how);
            }
            auto got = run_parse(line);
            auto* e = std::get_if<ParseExit>(&got);
            ASSERT_NE(e, nullptr) << show(line);
            EXPECT_EQ(e->status, 0) << show(line) << e->err;
            const std::string page = flat(e->out);
            // With -h the short text is expected, and so it is for a command that has no long one.
            // Otherwise --help and help must open with the long text.
            EXPECT_TRUE(page.starts_with(flat(how == "-h" || cmd->long_about.empty() ? cmd->about : cmd->long_about)))
                << show(line) << "\n"
                << e->out;
            for (const auto& a : cmd->args) {
                // The argument's name is sought in the page as printed, since names are never
                // broken, while its description below may be wrapped and is compared flattened.
                EXPECT_NE(e->out.find(a.display()), std::string::npos) << show(line) << " " << a.id;
                EXPECT_NE(page.find(flat(a.help)), std::string::npos) << show(line) << " " << a.id;
            }
            // Goes through the page line by line without copying it; each round looks at the text
            // up to the next line break.
            for (std::string_view rest = e->out; !rest.empty();) {
                const std::string_view l = rest.substr(0, rest.find('\n'));
                // Measures display width and not bytes, because a character of several bytes would
                // otherwise make a fitting line seem too long.
                EXPECT_LE(text::width(l), kHelpWidth) << show(line) << "\n" << l;
                // Drops the line and its break. The minimum matters for a last line without a
                // break, where one more than its length would run past the end.
                rest.remove_prefix(std::min(rest.size(), l.size() + 1));
            }
        }
    }
}

// Parses at a chosen width and returns the page from whichever stream holds it. The result is
// empty when the line was accepted as a command, which callers must treat as a failure.
std::string page_at(const Args& line, std::size_t width) {
    Args words = line;
    words.insert(words.begin(), "tolvo");
    auto got = parse(words, width);
    auto* e = std::get_if<ParseExit>(&got);
    // Joining the two texts is enough because the page tests above require one of them to be
    // empty.
    return e == nullptr ? "" : e->out + e->err;
}

// Keeps blank lines but adds none for a final line break: "a\n\nb\n" gives a, an empty line and b.
std::vector<std::string> lines_of(std::string_view page) {
    std::vector<std::string> out;
    while (!page.empty()) {
        const std::size_t nl = page.find('\n');
        out.emplace_back(page.substr(0, nl));
        // Without a line break left, the whole rest is consumed, which ends the loop; adding 1 to
        // npos would wrap to 0 and never advance.
        page.remove_prefix(nl == std::string_view::npos ? page.size() : nl + 1);
    }
    return out;
}

// Both layouts, pinned: descriptions under their own column while it leaves room, and below
// each name once the names take more than two fifths of the width.
TEST(CliHelpWrap, DescriptionsWrapUnderTheirColumnOrBelowTheirName) {
    // With indent and gap, the option names take 17 columns, and two fifths of 50 is 20, so the
    // descriptions stay beside them. A wrapped line continues at column 17, under the start of its
    // description.
    EXPECT_EQ(page_at({"forget", "-h"}, 50),
              "Hand a repository back: the operator forgets it.\n"
              "Your checkout is left alone\n"
              "\n"
              "Usage: tolvo forget [OPTIONS] <NAME>\n"
              "\n"
              "Arguments:\n"
              "  <NAME>  The registered name\n"
              "\n"
              "Options:\n"
              "      --dry-run  Print what would go, and change\n"
              "                 nothing\n"
              "  -h, --help     Print help\n");
    // Two fifths of 40 is 16, less than the 17 columns needed, so the option descriptions move
    // below their names with an indent of 10. The arguments need just 10 columns and keep the side
    // layout, so each section is laid out on its own.
    EXPECT_EQ(page_at({"forget", "-h"}, 40),
              "Hand a repository back: the operator\n"
              "forgets it. Your checkout is left alone\n"
              "\n"
              "Usage: tolvo forget [OPTIONS] <NAME>\n"
              "\n"
              "Arguments:\n"
              "  <NAME>  The registered name\n"
              "\n"
              "Options:\n"
              "      --dry-run\n"
              "          Print what would go, and\n"
              "          change nothing\n"
              "  -h, --help\n"
              "          Print help\n");
}

// At any width, wrapping only moves line breaks: the words are those of the unwrapped page,
// in order and whole. Where the usage line and the names fit (they are never broken), a line
// wider than the width is one word that could not be cut.
TEST(CliHelpWrap, WordsAreNeverCutAndLinesFitTheWidth) {
    // Mixes short and long pages, options and nested commands. The empty entry at the end is the
    // bare program, whose page comes with status 2 on the error stream.
    const Args lines[] = {{"--help"},   {"run", "-h"},    {"task", "new", "-h"},       {"config", "--help"},
                          {"gc", "-h"}, {"daemon", "-h"}, {"task", "board", "--help"}, {}};
    for (const Args& line : lines) {
        // So wide that no text reaches the edge, which makes this the reference for the order and
        // wholeness of the words.
        const std::string whole = page_at(line, 100000);
        // An empty page would mean the line ran as a command, and the comparisons below would then
        // hold without testing anything.
        ASSERT_FALSE(whole.empty()) << show(line);
        // 12 is narrower than many option names, which tests that the wrapping copes when hardly
        // any room is left.
        for (const std::size_t width : {12u, 30u, 55u, 80u, 132u}) {
            const std::string page = page_at(line, width);
            EXPECT_EQ(flat(page), flat(whole)) << show(line) << " at " << width << "\n" << page;
            // Below 55 columns a usage line or an option name can be wider than the page by
            // itself, so only the words are compared there.
            if (width < 55) continue;
            for (const std::string& l : lines_of(page)) {
                // The indentation is trimmed first, because its spaces would otherwise look like
                // places where the line could have been broken.
                const std::string_view words = text::trim(l);
                if (text::width(l) > width) {
                    EXPECT_EQ(words.find(' '), std::string_view::npos) << show(line) << " at " << width << ": " << l;
                }
            }
        }
    }
}

// Ties three orders together: the subcommands in the grammar, the table of command words and the
// alternatives of the Command variant. Code that goes from an index to a word relies on all three
// agreeing, so inserting a command means changing each at the same position.
TEST(CliParse, CommandsComeInTheirFixedOrder) {
    const auto& subs = grammar::root().subs;
    // The bound is the table of words, which does not contain help; that entry is checked
    // separately after the loop.
    for (std::size_t i = 0; i < std::size(kCommandWords); ++i) {
        EXPECT_EQ(subs.at(i).word, kCommandWords[i]);
        Args line{kCommandWords[i]};
        // The shortest line each command accepts.
        if (line[0] == "task") line = {"task", "list", "r"};
        if (line[0] == "db") line = {"db", "import"};
        if (line[0] == "ollama") line = {"ollama", "models"};
        const auto pos = subs.at(i).positionals();
        // Commands without a fixed line above get one "x" for each required positional, for
        // example forget x. The value is never looked at, since parsing does not check that a
        // repository exists.
        if (line.size() == 1)
            for (const auto* p : pos)
                if (p->required) line.push_back("x");
        auto got = run_parse(line);
        // The error text is fetched only when the assertion fails, which is exactly when the
        // result holds a ParseExit; fetching it from a successful parse would throw.
        ASSERT_TRUE(std::holds_alternative<Cli>(got)) << show(line) << std::get<ParseExit>(got).err;
        EXPECT_EQ(std::get<Cli>(got).command.index(), i) << show(line);
        // Compares the characters; comparing the two pointers would pass or fail by where the
        // strings happen to be stored.
        EXPECT_STREQ(command_word(std::get<Cli>(got).command), kCommandWords[i]);
    }
    // Help comes last, so it does not shift the positions of the real commands.
    EXPECT_EQ(subs.back().word, "help");
}

// The name comes from the last part of the first word's path, so a renamed binary shows usage
// lines that can be typed as they stand.
TEST(CliParse, UsageLineNamesTheProgramFile) {
    auto got = parse(Args{"/opt/x/tolvo-dev", "run"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
    EXPECT_NE(std::get<ParseExit>(got).err.find("Usage: tolvo-dev run"), std::string::npos);
}

// The decimal readers on their own: the cases that differ from strtoul/strtod.
TEST(CliNumbers, UnsignedDecimalOnly) {
    struct Case {
        std::string text;
        // The largest value still accepted, so 255 passes and 256 fails under the same limit.
        std::uint64_t max;
        bool ok;
        // Compared in accepted rows only; the 0 in refused rows is a filler.
        std::uint64_t value;
    };
    // A plus sign and leading zeros are fine, but any minus is refused, even in -0. The digit
    // three in another script is refused too, as only ASCII digits count. 18446744073709551616 is
    // one past the largest 64-bit value and must be reported as out of range, not wrapped to 0.
    const Case cases[] = {
        {"0", 255, true, 0},
        {"255", 255, true, 255},
        {"256", 255, false, 0},
        {"+7", 255, true, 7},
        {"007", 255, true, 7},
        {"-0", 255, false, 0},
        {"0x1", 255, false, 0},
        {"1e2", 255, false, 0},
        {"", 255, false, 0},
        {"+", 255, false, 0},
        {"٣", 255, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"4294967295", UINT32_MAX, true, UINT32_MAX},
    };
    for (const Case& c : cases) {
        // No row expects 99, so a reader that reports success without storing its result is
        // caught.
        std::uint64_t v = 99;
        std::string reason;
        EXPECT_EQ(grammar::to_unsigned(c.text, c.max, v, reason), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            // The reason ends up in the user's error message, so a refusal without one would leave
            // nothing to print.
            EXPECT_FALSE(reason.empty()) << c.text;
        }
    }
}

TEST(CliNumbers, FiniteDecimalFloats) {
    struct Case {
        std::string text;
        bool ok;
        // Compared only when the text is accepted, as in the unsigned cases.
        double value;
    };
    // The two extremes differ on purpose: 1e-400 is too small for a double and is accepted as 0,
    // whereas 1e400 would become infinity and is refused. Digits may be missing on one side of the
    // point, as in 5. and .5, but an exponent alone, as in e5, is no number. Spellings of infinity
    // and NaN are refused in whatever case.
    const Case cases[] = {
        {"5", true, 5},     {"+5", true, 5},        {"-1.5", true, -1.5}, {"5.", true, 5},     {".5", true, 0.5},
        {"1E2", true, 100}, {"1e-400", true, 0},    {"2.5e+1", true, 25}, {"nan", false, 0},   {"NaN", false, 0},
        {"-inf", false, 0}, {"infinity", false, 0}, {"1e400", false, 0},  {"0x10", false, 0},  {"1_0", false, 0},
        {"e5", false, 0},   {"", false, 0},         {"5 ", false, 0},     {"1.2.3", false, 0}, {"--1", false, 0},
    };
    for (const Case& c : cases) {
        // A start value that no row expects, so an accepted text whose value was not stored fails
        // the comparison.
        double v = -7;
        std::string reason;
        EXPECT_EQ(grammar::to_finite_double(c.text, v, reason), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
}

}  // namespace
}  // namespace tolvo::cli
