/*
 * Builds the whole command-line grammar as one tree of Cmd and Arg values and answers questions
 * about it: lookups by word, long name or id, usage lines, help pages and checked number
 * conversion. Small builder functions fill the tree, build_root() assembles it, and root() keeps
 * the single copy that the lookups return pointers into. The help renderer turns the last command
 * of a path into rows, then lays each section out by its widest name. The number checks stand
 * apart from the tree and report through a bool, an output value and a reason text.
 */
#include "frame/cli_grammar.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fmt/core.h>

#include "text.hpp"

namespace tolvo::cli::grammar {

namespace {

// Makes the placeholder shown in help from an argument's id, so `max_iterations` is displayed as
// `MAX_ITERATIONS`.
std::string upper(std::string_view id) { return text::ascii_upper(id); }

// Turns an id into its default long name: `max_iterations` becomes `max-iterations`. The result
// has no leading dashes; display() adds them and by_long() compares without them.
std::string dashed(std::string_view id) {
    std::string s(id);
    for (char& c : s)
        if (c == '_') c = '-';
    return s;
}

// A positional argument. Its place in the command's list is its place on the line, because
// Cmd::positionals() keeps declaration order. An empty `def` means that help shows no default.
Arg pos(std::string id, Type type, bool required, std::string help, std::string def = {}) {
    Arg a;
    // The placeholder has to be derived before the next statement moves `id` away.
    a.value_name = upper(id);
    a.id = std::move(id);
    a.form = Form::Positional;
    a.type = type;
    a.required = required;
    a.help = std::move(help);
    a.def = std::move(def);
    return a;
}

// An option that takes a value. An empty `long_name` means the name follows from the id; passing
// one separates the two, as with the id `siblings`, which is typed as `--sibling` yet still shows
// `SIBLINGS` as its placeholder.
Arg opt(std::string id, Type type, std::string help, std::string def = {}, std::string long_name = {}) {
    Arg a;
    a.value_name = upper(id);
    // Both names read `id`, so they are set before it is moved into the argument.
    a.long_name = long_name.empty() ? dashed(id) : std::move(long_name);
    a.id = std::move(id);
    a.form = Form::Option;
    a.type = type;
    a.help = std::move(help);
    a.def = std::move(def);
    return a;
}

// A switch without a value, so no placeholder is set and display() prints the long name alone. The
// id may differ from what is typed: `in_loop` is spelled `--loop`.
Arg flag(std::string id, std::string help, std::string long_name = {}) {
    Arg a;
    a.long_name = long_name.empty() ? dashed(id) : std::move(long_name);
    a.id = std::move(id);
    a.form = Form::Flag;
    a.type = Type::Flag;
    a.help = std::move(help);
    return a;
}

// Links one half of an on/off pair to the other by id, not by long name: `--loop` carries
// `no_loop`, and `--no-loop` carries `in_loop`. The link runs one way, so a pair needs this call
// on both halves.
Arg twin(Arg a, std::string other) {
    a.twin = std::move(other);
    return a;
}

// Assembles a command without subcommands. Subcommands and the version switch have no parameter
// here; callers set them on the returned value.
Cmd cmd(std::string word, std::string about, std::vector<Arg> args, std::string long_about = {}) {
    Cmd c;
    c.word = std::move(word);
    c.about = std::move(about);
    c.long_about = std::move(long_about);
    c.args = std::move(args);
    return c;
}

// Every command with subcommands offers `help [COMMAND]...`, listed last.
Cmd with_help(Cmd c) {
    // Appending is what puts help last, so this must run after the subcommand list has been
    // assigned; a later assignment to `subs` would drop the entry.
    c.subs.push_back(cmd(std::string(kHelpWord), "Print this message or the help of the given subcommand(s)",
                         {pos("command", Type::List, false, "Print help for the subcommand(s)")}));
    return c;
}

// Joins a summary and its details with a blank line between them. The summary is repeated in the
// long text because render_help() prints the long text in place of the short one, not after it.
std::string paragraphs(std::string_view a, std::string_view b) { return fmt::format("{}\n\n{}", a, b); }

// Shared by `run` and `plan`, so the two help pages cannot drift apart.
const std::string kClaudeBinHelp = "Path to the `claude` binary, if not on PATH";
const std::string kOneRepoHelp = "One repository; omit for all";

// The options here are of the optional or list kinds and carry no defaults, which lets ConfigArgs
// tell an absent key from one set to an empty value. The negative half of each pair has empty
// help, so it is listed by name only, under the half that explains both.
Cmd config_cmd() {
    return cmd(
        "config", "Read or write a repository's `[repos.<name>]` stanza in `operator.toml`",
        {
            pos("repo", Type::OptText, false,
                "A repository. Omit for one line per configured repo; give it with no flags to "
                "print that repo's stanza"),
            twin(flag("in_loop", "Put this repo in the continuous task loop", "loop"), "no_loop"),
            twin(flag("no_loop", ""), "in_loop"),
            twin(flag("triage", "Let it propose its own tasks when its queue runs dry"), "no_triage"),
            twin(flag("no_triage", ""), "triage"),
            twin(flag("pr", "Open a pull/merge request when a run passes and pushes"), "no_pr"),
            twin(flag("no_pr", ""), "pr"),
            opt("merge", Type::OptText, "Merge policy for a passed run's branch: `manual` or `auto`"),
            opt("gate", Type::OptText, "Gate override for daemon runs. Empty = inferred from the repo"),
            opt("model", Type::OptText, "Pin every rung of the ladder to one model"),
            opt("remote", Type::OptText, "Where the repo lives, overriding the bare origin's own `remote.origin.url`"),
            opt("host", Type::OptText, "`github` or `gitlab`, when the URL cannot say"),
            opt("siblings", Type::List,
                "A checkout cloned beside a run's work checkout so relative path deps resolve "
                "(repeatable). Replaces the list outright",
                {}, "sibling"),
            opt("unset", Type::List, "Delete a key, returning it to its default (repeatable). E.g. `--unset model`"),
        },
        paragraphs("Read or write a repository's `[repos.<name>]` stanza in `operator.toml`.",
                   "`tolvo add` creates a repo's bare origin; this is what tells the daemon it "
                   "may do anything with it. Only the keys you name are touched — the file's "
                   "comments, and every other repo in it, are left exactly as they were."));
}

// Defaults are written as text here and as member initialisers in RunArgs, so a change to one
// needs the same change in the other: "12" for max_iterations, "5" for budget, "3600" for
// turn_timeout_secs, "claude" for claude_bin.
Cmd run_cmd() {
    // Built outside the list because flag() has no parameter for an alias.
    Arg push = flag("push_remote",
                    "Also push the branch to the repo's remote — GitHub, GitLab, any git URL (the "
                    "runner does this, with your stored credentials; the model still cannot touch "
                    "remotes)");
    // A second accepted spelling. by_long() matches it, while display() prints only the long name,
    // so help does not mention it.
    push.alias = "push-forge";
    return cmd("run", "Run an agent against a repository, to completion",
               {
                   pos("repo", Type::Text, true, "The repository name (as registered with `add`)"),
                   pos("prompt", Type::Text, false, "The prompt, for the default `prompt` mode"),
                   opt("mode", Type::Text,
                       "`prompt`, `task`, `triage`, `fix`, or `incident` (the prompt is evidence). Default: `task` "
                       "with --task, else `prompt`"),
                   opt("task", Type::Text, "The task id to work (task mode)"),
                   opt("gate", Type::Text, "The command that decides the run is done. Empty is inferred from the repo"),
                   opt("model", Type::Text,
                       "Pin a model (fable, opus, sonnet, haiku, or a full id). Empty is the point: the "
                       "ladder starts cheap and climbs only when a turn buys nothing"),
                   opt("max_iterations", Type::U32, "", "12"),
                   opt("budget", Type::F64, "", "5"),
                   flag("sandbox",
                        "Confine each command with Claude Code's OS sandbox (needs bubblewrap+socat on "
                        "Linux)"),
                   opt("claude_bin", Type::Text, kClaudeBinHelp, "claude"),
                   push,
                   flag("pr",
                        "If the run passes and pushes, open a pull request (GitHub) or merge request "
                        "(GitLab) for its branch. Needs `gh`/`glab` logged in. Implies --push-remote"),
                   opt("siblings", Type::List,
                       "A local checkout to clone beside the work checkout, so relative path deps "
                       "resolve (repeatable). Defaults to the repo's `siblings` in operator.toml",
                       {}, "sibling"),
                   opt("turn_timeout_secs", Type::U64,
                       "Kill a `claude` turn that runs longer than this (seconds). A hung stream must "
                       "not wedge an unattended run. For testing only",
                       "3600"),
               });
}

// The subcommands stand in the same order as the alternatives of TaskCommand::Sub; keep the two in
// step when adding one. Priority is a checked number for `new` but plain text for `edit`, where an
// empty string has to be able to mean that the option was not given.
Cmd task_cmd() {
    // `repo` and `id` are templates copied into the lists below. `repo` comes first in each
    // subcommand, matching TaskCommand, which stores it once outside the variant.
    const Arg repo = pos("repo", Type::Text, true, "");
    const Arg id = pos("id", Type::Text, true, "");
    // Joins the leading positionals and the remaining arguments into one list. `head` is taken by
    // value, so appending changes only this call's copy and the shared templates stay as they are.
    auto with = [&](std::vector<Arg> head, std::vector<Arg> rest) {
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    };
    Cmd t = cmd("task", "The work list: file, list, show and close tasks", {});
    // This replaces the whole vector, which is why the help entry is added only at the return.
    t.subs = {
        cmd("new", "File a task on the repository's default branch",
            with({repo, pos("title", Type::Text, true, "")},
                 {
                     opt("body", Type::Text, "The brief"),
                     opt("body_file", Type::Text,
                         "Read the body from a file, or `-` for stdin (which is how another "
                         "system files one)"),
                     opt("kind", Type::Text, "", "chore"),
                     opt("priority", Type::U8, "1 highest … 4 lowest", "3"),
                     opt("effort", Type::Text, "", "unknown"),
                     opt("author", Type::Text, "Who filed it: human, sensor, ci, …", "human"),
                     opt("assignee", Type::Text, "`human` keeps the loop's hands off it entirely", "tolvo"),
                     opt("labels", Type::List, "", {}, "label"),
                     opt("gate", Type::Text, "Per-task gate override"),
                     opt("model", Type::Text, "Pin a model for this task"),
                     opt("parent", Type::Text,
                         "File this task as a child of an existing task. The parent runs last, "
                         "once all its children are settled — its run is the plan's integration "
                         "pass"),
                     opt("after", Type::List,
                         "Wait for this task to settle first (repeatable). Siblings with no "
                         "`--after` edge between them are independent; filing order is not an "
                         "edge"),
                     flag("track",
                          "Start a track: a root task whose body is the spec (Goal, Acceptance "
                          "criteria, Out of scope, Design) that every child's run is handed. With "
                          "no `--body`, the template is used; with one, its sections are checked"),
                 })),
        cmd("list", "A repository's tasks, queue order (children indented under their parent)",
            {repo, flag("all", "Include done, blocked and wontfix")}),
        cmd("show", "One task, in full", {repo, id}),
        cmd("edit", "Edit a task on the repository's default branch",
            with({repo, id},
                 {
                     opt("title", Type::Text, "Non-interactive: set title"),
                     opt("priority", Type::Text, "Non-interactive: set priority (1-4)"),
                     opt("assignee", Type::Text, "Non-interactive: set assignee"),
                     opt("kind", Type::Text,
                         "Non-interactive: set kind (bug, feature, chore, refactor, docs, test, "
                         "incident)"),
                     opt("effort", Type::Text, "Non-interactive: set effort (small, medium, large, unknown)"),
                     opt("gate", Type::Text,
                         "Non-interactive: set gate (per-task gate override, or empty to use "
                         "repo's)"),
                     opt("model", Type::Text, "Non-interactive: set model (pin to a model, or empty for ladder)"),
                 })),
        cmd("close", "Settle a task by hand on the default branch",
            {repo, id, opt("status", Type::Text, "", "done"), opt("note", Type::Text, "Why")}),
        cmd("retry", "Let a person retry a task the loop gave up on",
            {repo, id, flag("force", "Force clearing even if a branch is pending merge")}),
        cmd("resume", "Reopen a `paused` task after answering its question in the body", {repo, id}),
        cmd("tree",
            "The task tree with its `after` edges — as text, or as a diagram (`--d2`, "
            "`--mermaid`) to paste into a spec, a README or `d2 > tree.svg`",
            {repo, flag("d2", ""), flag("mermaid", ""),
             flag("all", "Include settled (done, wontfix) tasks in the diagram forms")}),
        cmd("board",
            "The board: every task in its column (ready, held, doing, waiting for merge, "
            "question, blocked, yours, done). Mermaid `kanban` by default — it renders on GitHub "
            "as-is; `--d2` for the fleet's own renderer (`| d2 > board.svg`)",
            {repo, flag("d2", ""), opt("done", Type::Size, "How many settled cards to keep per column", "8")}),
        cmd("import",
            "One-time migration: copy a repository's committed `tasks/` tree into the workspace "
            "store (`~/.tolvo/tasks/<repo>/`). Idempotent, and never writes to the repository",
            {repo}),
        cmd("repair",
            "Diagnose task files the store cannot read — and fix the ones that can be fixed "
            "without guessing",
            {repo, pos("id", Type::OptText, false, "One task, by id. Omit for the whole store"),
             flag("write", "Apply the fixes instead of only describing them")},
            paragraphs("Diagnose task files the store cannot read — and fix the ones that can be fixed "
                       "without guessing.",
                       "⚠ Reports by default. `--write` applies only the mechanical repairs (a file with "
                       "no front matter at all; front matter missing a defaulted field) and keeps a "
                       "`.bak`. Broken YAML inside a real front-matter block is never auto-fixed: a "
                       "truncated write and a value containing a colon look identical, so a plausible "
                       "repair of the wrong one silently changes what the task says.")),
    };
    return with_help(std::move(t));
}

// The entries express no dependency between flags. That `force` needs `stop` is only wording at
// this level, so the rule stated on DaemonArgs has to be upheld where the record is filled.
Cmd daemon_cmd() {
    return cmd("daemon", "The operator daemon: works each repository's queue on a schedule",
               {
                   flag("once", "One tick, then exit (for cron and for testing)"),
                   flag("stop",
                        "Stop the running daemon: unload the launchd job if one is loaded (its "
                        "`KeepAlive` would otherwise restart it), else SIGTERM the pid in `daemon.lock`. "
                        "It exits between ticks, so a run in flight finishes first"),
                   flag("force",
                        "With `--stop`: SIGKILL it when it has not gone in 30s, losing whatever the run "
                        "in flight had not committed"),
                   flag("init", "Write a starter `operator.toml` and exit"),
                   flag("install",
                        "Write the launchd agent (`~/Library/LaunchAgents/com.halvorn.tolvo.plist`) so "
                        "the daemon runs at login and is kept alive, then print how to load it. macOS only: "
                        "on Linux it writes nothing and says to run `tolvo daemon` under a service manager, "
                        "or `tolvo daemon --once` from cron"),
               });
}

// `kind` and `effort` are plain text whose empty value stands for absent, while `repo` and `task`
// are optional and keep the two apart, as the fields of RouteArgs do.
Cmd route_cmd() {
    Arg set = opt("set", Type::List, "");
    // Overrides the placeholder opt() derived, so help reads `--set <KEY=VALUE>` instead of `--set
    // <SET>`. The text is for display only; nothing here splits or checks the value.
    set.value_name = "KEY=VALUE";
    return cmd("route",
               "Which model a run would start on, and why — the router's decision without running. "
               "With `--set key=value` / `--unset key`, edit the policy rows it reads (live)",
               {
                   pos("repo", Type::OptText, false, "The repository; omit to only show or edit the policy"),
                   opt("task", Type::OptText, "Decide for this task (its kind and effort)"),
                   opt("kind", Type::Text, "…or for a kind of work: bug, feature, chore, docs, test, refactor"),
                   opt("effort", Type::Text, "small, medium, large"),
                   opt("mode", Type::Text, "task, prompt, triage, fix, incident", "task"),
                   set,
                   opt("unset", Type::List, ""),
               });
}

// The subcommands follow the order of OllamaCommand::Sub: models, probe, show, chat.
Cmd ollama_cmd() {
    Cmd o = cmd("ollama",
                "Ollama Cloud, the built-in provider: models, a model's capabilities, one chat "
                "turn. Key: `OLLAMA_API_KEY` or `~/.tolvo/ollama.key`",
                {});
    o.subs = {
        cmd("models", "The models this key can run", {}),
        cmd("probe",
            "Measure every catalogue model — runs on this plan or not, tool call, round trip, "
            "speed — into `~/.tolvo/knowledge/ollama/catalogue/<date>.json`",
            {flag("diff", "Also print what changed since the previous snapshot")}),
        cmd("show", "One model's capabilities and context length", {pos("model", Type::Text, true, "")}),
        cmd("chat", "One chat turn, streamed to stdout",
            {pos("model", Type::Text, true, ""), pos("prompt", Type::Text, true, ""), opt("system", Type::OptText, ""),
             flag("think", "Show a thinking model's thinking (on stderr)")}),
    };
    return with_help(std::move(o));
}

// Builds the tree from scratch at each call; root() is the caller that makes sure this happens
// once.
Cmd build_root() {
    Cmd r = cmd("tolvo", "Local autonomous Claude Code runner for your own repositories", {});
    // Set on the root alone, so only the top-level help page gets a version row.
    r.version = true;
    Cmd db = cmd("db", "The model store (`~/.tolvo/tolvo.db`)", {});
    // Only the real subcommand is set here; the help entry is appended where `db` is moved into
    // the root's list.
    db.subs = {cmd("import",
                   "Rebuild the store from every run.json, bench result and catalogue snapshot "
                   "(idempotent)",
                   {})};
    // The order matches the alternatives of Command and the entries of kCommandWords. The
    // static_asserts in the header compare those two with each other but do not see this list, so
    // a new command must be put in the same position here by hand.
    r.subs = {
        cmd("add", "Register a repository — adopting the checkout you already have, when there is one",
            {
                pos("name", Type::Text, true,
                    "A short name. Its checkout is `<root>/<name>` unless `--path` says otherwise"),
                opt("from", Type::OptText,
                    "Clone it from here first — only needed for a repository this machine does "
                    "not have yet. A URL is remembered as the repo's remote, so GitHub and GitLab "
                    "repos need nothing else"),
                opt("remote", Type::OptText,
                    "Where the repo lives, when that is not where it was seeded from — or when "
                    "there was no source at all. Overrides what `--from` recorded"),
                opt("default_branch", Type::Text,
                    "Default branch, when it cannot be discovered from the repository itself", "main"),
                opt("path", Type::OptText, "The checkout's path, when it is not `<root>/<name>`"),
            }),
        cmd("list", "List managed repositories", {}),
        cmd("forget", "Hand a repository back: the operator forgets it. Your checkout is left alone",
            {pos("name", Type::Text, true, "The registered name"),
             flag("dry_run", "Print what would go, and change nothing")}),
        cmd("adopt", "Migrate a workspace built on bare origins to local checkouts. Non-destructive",
            {opt("root", Type::Text, "The parent directory holding the checkouts", "~/halvorn"),
             flag("dry_run", "Report what would happen and change nothing")}),
        config_cmd(),
        cmd("status", "One screen: what the operator is doing, and what is waiting for you",
            {pos("repos", Type::List, false, "Repositories to show; omit for every registered one")},
            paragraphs("One screen: what the operator is doing, and what is waiting for you.",
                       "Read-only — it fetches nothing, spends no turn, and repairs nothing. "
                       "`next` is the loop's own selection, so what it names is what `tolvo loop` "
                       "would take.")),
        cmd("sync", "Fast-forward local bare origins from their remotes (all registered repos, or one)",
            {pos("repo", Type::OptText, false, "One repository. Omit for every registered repository")},
            paragraphs("Fast-forward local bare origins from their remotes (all registered "
                       "repos, or one).",
                       "Runs do this themselves before they clone; this is for doing it by hand "
                       "— after a push from another machine, or to see what the remote has that "
                       "you do not.")),
        run_cmd(),
        task_cmd(),
        cmd("loop", "Work the task queue: cheapest model first, climbing on evidence",
            {pos("repos", Type::List, false, "Repositories; omit for every `loop = true` one"),
             flag("once", "One pass, then exit"), opt("max", Type::U32, "Stop after this many runs (0 = no cap)", "0"),
             flag("no_triage", "Do not propose new tasks when a queue runs dry"),
             flag("dry_run", "Show what a pass would do without starting any run")}),
        cmd("triage", "Ask a run to propose new tasks, implementing nothing",
            {pos("repo", Type::Text, true, ""), pos("focus", Type::Text, false, "Optional area to concentrate on"),
             opt("gate", Type::Text,
                 "The gate a triage run must still pass — proposing tasks must not break the "
                 "build. Empty = the repo's configured or inferred gate")}),
        cmd("plan", "Plan work interactively: an attended `claude` session that ends with tasks filed",
            {pos("repo", Type::Text, true, ""),
             pos("focus", Type::Text, false, "What to plan; opens the session with it. Omit to be asked in-session"),
             opt("model", Type::Text, "Pin a model. Empty = `[models] plan` (default `fable`)"),
             opt("assignee", Type::Text, "`tolvo` (the loop works the filed tasks) or `human` (filed as drafts)",
                 "tolvo"),
             opt("claude_bin", Type::Text, kClaudeBinHelp, "claude")},
            paragraphs("Plan work interactively: an attended `claude` session that ends with "
                       "tasks filed.",
                       "The one attended command — you and the model shape the plan together in "
                       "the repo's checkout, and the session files the agreed tasks through "
                       "`tolvo task new` with you approving each. The daemon never starts one.")),
        cmd("merge", "Land a reviewed tolvo branch on the local origin's default branch",
            {pos("repo", Type::Text, true, ""),
             pos("branch", Type::Text, false,
                 "The branch to land — the shared `tolvo` run branch unless a legacy "
                 "`morv/run-<id>` is named",
                 "tolvo"),
             flag("delete", "Delete the branch afterwards")}),
        cmd("runs", "Recent runs, newest first", {opt("limit", Type::Size, "", "20")}),
        cmd("log", "Print a run's log (defaults to the newest run)",
            {pos("id", Type::OptText, false, "A run id (see `tolvo runs`); omit for the latest")}),
        cmd("transcript",
            "Print what the model said and did in a run: its prose, tool calls and errors, turn "
            "by turn (defaults to the newest run)",
            {pos("what", Type::OptText, false,
                 "A run id, or a commit a run made (read from its `Tolvo-Run:` trailer, in the "
                 "current directory's repository)")}),
        cmd("watch", "Follow a run's log live (defaults to the newest run)", {pos("id", Type::OptText, false, "")}),
        daemon_cmd(),
        cmd("doctor", "Check every registered repository's setup, and say what is wrong", {}),
        cmd("gc",
            "Reap stale runs and strip finished run directories down to their records — run.json, "
            "log.txt and transcript.jsonl are kept permanently for later analysis. A finished "
            "run's clone (with its full build target/) is deleted: one busy day of them reached "
            "137 GB",
            {opt("keep", Type::Size, "The newest N runs are left whole, clone and all, for post-mortems", "5")}),
        cmd("cancel", "Ask a running run to stop after its current turn", {pos("id", Type::Text, true, "")}),
        cmd("usage",
            "What each task consumed of the subscription — tokens and list-price USD per task, "
            "joined from the permanently-kept run records (old transcripts are re-read on demand)",
            {pos("repo", Type::OptText, false, kOneRepoHelp)}),
        cmd("metrics",
            "Success rate, model distribution and cost per task **kind/effort**, joined from the "
            "permanently-kept run records — the cut that shows a pathological task type (one that "
            "always escalates to the top of the ladder) rather than one expensive task",
            {pos("repo", Type::OptText, false, kOneRepoHelp)}),
        cmd("bench",
            "Canary tasks through the real run loop on one rung — accuracy before trust. Results "
            "in `~/.tolvo/knowledge/bench/`. `--all-free`: every free Ollama model the last probe "
            "found",
            {pos("rung", Type::OptText, false,
                 "A rung: `ollama:gpt-oss:120b`, or a Claude one (`haiku` — spends the Max "
                 "window)"),
             flag("all_free", ""), opt("only", Type::OptText, "One canary only")}),
        route_cmd(),
        with_help(std::move(db)),
        cmd("learn",
            "What the records say about each model per kind of task — runs, bench, catalogue. "
            "Derived every time; `--md` writes `~/.tolvo/knowledge/models.md`",
            {flag("md", "")}),
        ollama_cmd(),
    };
    // The root's own `help` entry comes after all the commands and has no alternative in Command,
    // so the subcommand list is one longer than the variant.
    return with_help(std::move(r));
}

// ---- help rendering -----------------------------------------------------------------------

struct HelpRow {
    // The name column, printed without wrapping. Leading spaces count towards its width, which
    // append_rows() uses to place the descriptions.
    std::string left;
    // The description, which may be empty; the row is then printed as the name alone.
    std::string right;
};

/// Appends `line` broken at spaces into lines of at most `room` columns, each after `indent`
/// except the first (the caller has placed it). A line that fits is kept as it is.
void wrap_line(std::string& out, std::string_view line, std::size_t room, std::string_view indent, bool first) {
    // Begins an output line. Clearing `first`, a by-value parameter, gives every later line of
    // this call its indent without affecting the caller.
    auto start = [&] {
        if (!first) out += indent;
        first = false;
    };
    // Text that fits keeps its inner runs of spaces, whereas the word loop below collapses them.
    // An empty line also takes this path, which is how the blank line between two paragraphs
    // survives.
    if (text::width(line) <= room) {
        start();
        out += line;
        out += '\n';
        return;
    }
    std::size_t used = 0;  // columns on the current output line; 0 before its first word
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        const std::string_view word = line.substr(0, space);
        // The last word has no space after it, and then the whole rest is removed. Adding 1 to
        // npos would wrap to 0, remove nothing and leave the loop running forever.
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        // Two spaces in a row, or a leading one, give an empty word; skipping it keeps a wrapped
        // line from starting with or doubling a space.
        if (word.empty()) continue;
        const std::size_t w = text::width(word);
        // The 1 is the joining space. With room 10 and 5 columns used, a 4-column word fits
        // exactly (5 + 1 + 4 = 10) and a 5-column word moves to the next line. A word wider than
        // the room is not split: with `used` at 0 the test is skipped and the word overflows on a
        // line of its own.
        if (used > 0 && used + 1 + w > room) {
            out += '\n';
            used = 0;
        }
        // `used` leaves out the indent, since `room` is the space to the right of it.
        if (used == 0) {
            start();
        } else {
            out += ' ';
            ++used;
        }
        out += word;
        used += w;
    }
    out += '\n';
}

/// Appends `text` wrapped to `room` columns, its lines after the first behind `indent`; the
/// line breaks it has are kept.
void wrap(std::string& out, std::string_view text, std::size_t room, std::string_view indent) {
    // Only the very first output line was placed by the caller. A line that follows a break in the
    // text gets the indent even though it is the first piece handed to its own wrap_line() call.
    bool first = true;
    for (const std::string_view line : text::split(text, '\n')) {
        // The room may arrive as 0 when the name column takes the whole width; a floor of 1 then
        // puts one word on each line.
        wrap_line(out, line, std::max<std::size_t>(room, 1), indent, first);
        first = false;
    }
}

// Where the names take so much of the width that their descriptions would be squeezed into
// a narrow column, each description goes below its name, indented as cargo's help does.
constexpr std::string_view kBelowIndent = "          ";

// Prints one section of a help page. The rows are scanned twice before printing, once for the
// widest name and once for the layout, so the whole section is either side by side or stacked.
// Without rows the heading is left out too.
void append_rows(std::string& out, std::string_view heading, const std::vector<HelpRow>& rows, std::size_t width) {
    if (rows.empty()) return;
    std::size_t w = 0;
    for (const HelpRow& r : rows) w = std::max(w, text::width(r.left));
    // Where descriptions start: a margin of 2, the widest name, and a gap of 2. A widest name of
    // 13 columns gives 17.
    const std::size_t column = 2 + w + 2;
    bool below = false;
    for (const HelpRow& r : rows) {
        // True when the description would not fit on one line beside the names.
        const bool overflows = column + text::width(r.right) > width;
        // One row is enough to switch the whole section, and it needs both a description that
        // overflows and a column past 40% of the width. For `run` at width 80 the longest name is
        // `    --turn-timeout-secs <TURN_TIMEOUT_SECS>`, 43 columns, so the column is 47; that
        // exceeds 32, and its long descriptions overflow, so they all go below their names.
        below = below ||
                (!r.right.empty() && overflows && static_cast<double>(column) > 0.4 * static_cast<double>(width));
    }
    out += fmt::format("\n{}:\n", heading);
    for (const HelpRow& r : rows) {
        // Handled first so that a name without a description gets neither padding nor an empty
        // line below it.
        if (r.right.empty()) {
            out += fmt::format("  {}\n", r.left);
        } else if (below) {
            out += fmt::format("  {}\n{}", r.left, kBelowIndent);
            // The subtraction is unsigned, so the indent is capped at the width: 80 leaves 70,
            // while a width of 5 leaves 0 instead of wrapping to a huge number.
            wrap(out, r.right, width - std::min(width, kBelowIndent.size()), kBelowIndent);
        } else {
            out += fmt::format("  {}  ", text::pad_right(r.left, w));
            // Continuation lines are indented by the full column and so line up under the first
            // line of the description. With the column at 17, a width of 80 leaves 63 for text.
            wrap(out, r.right, width - std::min(width, column), std::string(column, ' '));
        }
    }
}

// The description with its default added at the end. An argument with a default but no help still
// gets a description: `max_iterations` shows just `[default: 12]`, without a leading space.
std::string with_default(const Arg& a) {
    std::string s = a.help;
    if (!a.def.empty()) {
        if (!s.empty()) s += ' ';
        s += fmt::format("[default: {}]", a.def);
    }
    return s;
}

}  // namespace

// The argument as usage lines and help rows show it: `<REPO>` when required, `[PROMPT]` when
// optional, `[REPOS]...` for a list, `--budget <BUDGET>` for an option and `--once` for a flag.
std::string Arg::display() const {
    switch (form) {
    case Form::Positional:
        // Tested before `required`, so a list positional is shown in brackets whichever way that
        // field is set.
        if (type == Type::List) return fmt::format("[{}]...", value_name);
        return required ? fmt::format("<{}>", value_name) : fmt::format("[{}]", value_name);
    case Form::Option: return fmt::format("--{} <{}>", long_name, value_name);
    case Form::Flag: break;
    }
    return "--" + long_name;
}

// Exact match on the word, with no abbreviations. The pointer refers into `subs`, so it is valid
// as long as this command lives and its list is not changed; null means there is no such
// subcommand.
const Cmd* Cmd::sub(std::string_view w) const {
    for (const Cmd& c : subs)
        if (c.word == w) return &c;
    return nullptr;
}

// Expects the name without its leading dashes. Positionals are skipped because their long name is
// empty, and an empty alias is never compared, so an empty `name` cannot match an argument merely
// for lacking one of these.
const Arg* Cmd::by_long(std::string_view name) const {
    for (const Arg& a : args)
        if (a.form != Form::Positional && (a.long_name == name || (!a.alias.empty() && a.alias == name))) return &a;
    return nullptr;
}

// Looks up by id, with underscores, across all three forms. The `twin` values in this tree are ids
// as well, so they resolve here and not in by_long(). The first match is returned, which makes an
// id meaningful only within its own command.
const Arg* Cmd::by_id(std::string_view id) const {
    for (const Arg& a : args)
        if (a.id == id) return &a;
    return nullptr;
}

// The order is the order of declaration, the one in which usage shows them. The pointers refer
// into `args` and must not outlive the command.
std::vector<const Arg*> Cmd::positionals() const {
    std::vector<const Arg*> out;
    for (const Arg& a : args)
        if (a.form == Form::Positional) out.push_back(&a);
    return out;
}

// The tree is built on the first call and shared from then on. The language guarantees one
// initialisation even with concurrent first calls, and since the tree is const, pointers obtained
// from it stay good until static destruction at exit.
const Cmd& root() {
    static const Cmd tree = build_root();
    return tree;
}

// `path` runs from the root to the command in question and must not be empty. For `task new` with
// the program name `tolvo` the result is `Usage: tolvo task new [OPTIONS] <REPO> <TITLE>`.
std::string usage_line(const std::vector<const Cmd*>& path, std::string_view prog) {
    std::string s = fmt::format("Usage: {}", prog);
    // Starts at 1 because `prog` stands in for the root's own word.
    for (std::size_t i = 1; i < path.size(); ++i) s += " " + path[i]->word;
    const Cmd& c = *path.back();
    // A command with subcommands shows only the `<COMMAND>` slot; its own arguments, if it had
    // any, would not appear.
    if (c.has_subs()) {
        return s + " <COMMAND>";
    }
    bool options = false;
    // Only declared options count. The built-in help switch does not, so `list` has the usage line
    // `Usage: tolvo list` although its page has an Options section.
    for (const Arg& a : c.args) options = options || a.form != Form::Positional;
    if (options) s += " [OPTIONS]";
    for (const Arg* a : c.positionals()) s += " " + a->display();
    return s;
}

// Composes the page for the last command of `path`: text, usage, then subcommands, positionals and
// options. `long_form` falls back to the short text when the command has no long one. The usage
// line is not wrapped to `width`.
std::string render_help(const std::vector<const Cmd*>& path, std::string_view prog, bool long_form, std::size_t width) {
    const Cmd& c = *path.back();
    std::string out;
    wrap(out, (long_form && !c.long_about.empty()) ? c.long_about : c.about, width, "");
    out += "\n" + usage_line(path, prog) + "\n";

    std::vector<HelpRow> rows;
    for (const Cmd& s : c.subs) rows.push_back({s.word, s.about});
    append_rows(out, "Commands", rows, width);

    // The one vector serves all three sections, so it is emptied before each reuse.
    rows.clear();
    for (const Arg* a : c.positionals()) rows.push_back({a->display(), with_default(*a)});
    append_rows(out, "Arguments", rows, width);

    rows.clear();
    // The four leading spaces take the place of the `-h, ` prefix, so that long names line up with
    // `--help` and `--version` below them.
    for (const Arg& a : c.args)
        if (a.form != Form::Positional) rows.push_back({"    " + a.display(), with_default(a)});
    // The pointer to `--help` appears only on a short page whose command has a longer text;
    // elsewhere it would promise more than there is.
    const bool more = !long_form && !c.long_about.empty();
    // Help and version are not Args in the tree, so their rows are added by hand. This one is
    // unconditional, so the Options section is never empty.
    rows.push_back({"-h, --help", more ? "Print help (see more with '--help')" : "Print help"});
    if (c.version) rows.push_back({"-V, --version", "Print version"});
    append_rows(out, "Options", rows, width);
    return out;
}

// ---- numbers ------------------------------------------------------------------------------

bool to_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out, std::string& reason) {
    // The form is checked before the size, so that text which is no number gets its own reason and
    // the range message below is kept for real numbers. Text starting with a minus sign is told
    // apart because it looks like a number to the user.
    if (!text::is_decimal(text)) {
        reason = text.starts_with('-') ? "a negative number is not allowed" : "not a decimal number";
        return false;
    }
    // With `max` at 255, the text `300` is refused here with the reason `300 is not in 0..=255`.
    // `max` itself is accepted.
    const std::optional<std::uint64_t> v = text::parse_decimal(text, max);
    if (!v) {
        reason = fmt::format("{} is not in 0..={}", text, max);
        return false;
    }
    // Reached only on success; on a refusal `out` keeps the value the caller had in it, and
    // `reason` is set instead.
    out = *v;
    return true;
}

bool to_finite_double(std::string_view text, double& out, std::string& reason) {
    // The scan position, shared with `digits` below. The checks move it forward through the text,
    // and the text is accepted only if it ends exactly at the end.
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        // The number of digits passed over; 0 means there were none at this point.
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::string_view word = text.substr(i);
    // These words are caught after the optional sign and in any letter case, so `-Inf` is reported
    // as not finite instead of as a malformed number.
    const std::string lower = text::ascii_lower(word);
    if (lower == "inf" || lower == "infinity" || lower == "nan") {
        reason = "not a finite number";
        return false;
    }
    // Digits before and after the point are added up, so `5.` and `.5` both pass while a lone `.`
    // has a count of 0 and fails.
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    bool ok = mantissa > 0;
    if (ok && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        // An exponent mark needs at least one digit after it: `1e3` and `1e-3` pass, `1e` and
        // `1e+` do not.
        ok = digits() > 0;
    }
    // The position test refuses whatever is left over. `5x` stops at 1 of 2 characters, and `0x10`
    // stops at the `x`, so hexadecimal, which strtod would accept, does not get through. Empty
    // text fails through the digit count.
    if (!ok || i != text.size()) {
        reason = "invalid float literal";
        return false;
    }
    // Plain decimal notation only reaches strtod, which reads it the same in the C locale
    // this program never leaves; an overflow comes back as infinity and is refused below.
    const std::string copy(text);
    errno = 0;
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    const double v = std::strtod(copy.c_str(), nullptr);
    // Catches well-formed text that is too large, such as `1e999`. Only finiteness is tested: a
    // negative number passes, so a caller that needs a range has to check it.
    if (!std::isfinite(v)) {
        reason = "not a finite number";
        return false;
    }
    out = v;
    return true;
}

}  // namespace tolvo::cli::grammar
