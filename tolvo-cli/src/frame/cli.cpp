// The command line, parsed once by our own lexer against the grammar tables
// (cli_grammar.hpp): each word is classified as a command word, an option with its value, a
// flag or a positional of the command it stands under, in line order. The checks on those
// occurrences (repeats, twins, required arguments, `--force` without `--stop`) and every
// conversion run afterwards, on the occurrences of the command the line ends in.
#include "frame/cli.hpp"

#include <filesystem>
#include <fmt/core.h>
#include <map>
#include <optional>
#include <stdexcept>

#include "frame/cli_grammar.hpp"
#include "text.hpp"

namespace tolvo::cli {

namespace {

using grammar::Arg;
using grammar::Cmd;
using grammar::Form;
using grammar::Type;
using CmdPath = std::vector<const Cmd*>;

/// A line that does not fit the grammar: the message and the command it happened in.
struct LineError {
    // Holds a copy of the path, so it outlives the Lexer or Values that threw it; the pointers in
    // it lead to the grammar's own commands. An empty path stands for the root, see usage_error.
    // The type does not derive from std::exception, so a handler for that would not catch it:
    // parse() is where it turns into an exit.
    CmdPath path;
    std::string message;
};

// A lone "-" has size 1 and counts as an ordinary word. "--" does pass this test, which is why
// Lexer::run looks for it first.
bool dash_word(std::string_view w) { return w.size() > 1 && w.front() == '-'; }

// ---- classification ------------------------------------------------------------------------

/// One argument as the line gave it, under the command it belongs to.
struct Occurrence {
    // Compared by address in collect() to tell the arguments of the final command from those given
    // to a command above it.
    const Cmd* cmd = nullptr;
    const Arg* arg = nullptr;
    std::string value;  ///< empty for a flag
};

// What the Lexer fills in. It belongs to the caller, so the path reached so far can still be read
// after the Lexer has thrown.
struct Lexed {
    CmdPath path;                   ///< the commands the line names, root first
    std::vector<Occurrence> items;  ///< in line order
    /// The first command (index into `path`) given -h or --help, and whether --help was
    /// among them there (the long page).
    std::optional<std::size_t> help_at;
    bool help_long = false;
    // Set only by -V or --version under a command whose grammar entry has `version`; elsewhere
    // those words fall through to the option checks.
    bool version = false;
};

// Walks the words from left to right with the last command of the path as the current one. A
// subcommand word moves it one level down, and from then on option names and positional slots are
// looked up in that command alone, so an option has to follow the command it belongs to. The root
// is pushed at construction, so the path is never empty.
class Lexer {
public:
    explicit Lexer(Lexed& out) : out_(out) { out_.path.push_back(&grammar::root()); }

    void run(const std::vector<std::string>& args) { run(args, args.size()); }

    /// Classifies args[1..end); a word that is not UTF-8 is refused by name, under the
    /// command the words before it reached.
    void run(const std::vector<std::string>& args, std::size_t end) {
        // After the first "--" each further word is a positional, even "-h" or another "--". The
        // current command can no longer change from there on.
        bool options_done = false;
        // Index 0 is the program's own name.
        for (std::size_t i = 1; i < end; ++i) {
            const std::string& w = args[i];
            if (options_done) {
                positional(w);
            } else if (w == "--") {
                options_done = true;
            } else if (dash_word(w)) {
                // Gives back the index of the last word it used: `i` itself, or `i + 1` when the
                // next word was taken as the option's value, so that the loop does not classify
                // that word again.
                i = dashed(args, i, end);
            } else {
                plain(w);
            }
        }
    }

private:
    const Cmd& cur() const { return *out_.path.back(); }
    // Under the help command the words are names to look up later, not subcommands to enter, so
    // they are collected as positionals and options other than the help flags are refused.
    bool in_help() const { return out_.path.size() > 1 && cur().word == grammar::kHelpWord; }

    [[noreturn]] void fail(std::string message) const { throw LineError{out_.path, std::move(message)}; }

    // The first command given a help flag decides the page, and later flags under other commands
    // change nothing. With `tolvo -h run --help`, help_at is 0 from the first flag; the second
    // stands at 1, so the root's page stays the short one.
    void help(bool long_form) {
        const std::size_t at = out_.path.size() - 1;
        if (!out_.help_at) out_.help_at = at;
        if (*out_.help_at == at && long_form) out_.help_long = true;
    }

    std::size_t dashed(const std::vector<std::string>& args, std::size_t i, std::size_t end) {
        const std::string& w = args[i];
        if (w == "-h" || w == "--help") {
            help(w == "--help");
            return i;
        }
        // Tested before the "--" check below, since -V would otherwise be refused as an unknown
        // short option. Apart from -h and -V, a word with a single dash is an error here, negative
        // numbers included; such a positional has to come after "--".
        if (cur().version && (w == "-V" || w == "--version")) {
            out_.version = true;
            return i;
        }
        if (!w.starts_with("--") || in_help()) fail(fmt::format("unexpected argument '{}' found", w));
        // Splits at the first '=' only, so a value may contain more of them. For `--gate=-x`, eq
        // is 6, the name is the 4 characters from index 2 ("gate") and the value is "-x".
        // `--gate=` gives an empty value, which still counts as given.
        const std::size_t eq = w.find('=');
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const Arg* a = cur().by_long(name);
        if (a == nullptr) fail(fmt::format("unexpected argument '{}' found", w));
        // A flag refuses even an empty `=`, because the test is on the sign and not on the text
        // after it.
        if (a->form == Form::Flag) {
            if (eq != std::string::npos)
                fail(fmt::format("unexpected value '{}' for '{}' found; no more were expected", w.substr(eq + 1),
                                 a->display()));
            add(a, {});
            return i;
        }
        if (eq != std::string::npos) {
            add(a, w.substr(eq + 1));
            return i;
        }
        // A word that looks like an option is never taken as a value: `--gate=-x` says it.
        if (i + 1 >= end || dash_word(args[i + 1]) || args[i + 1] == "--")
            fail(fmt::format("a value is required for '{}' but none was supplied", a->display()));
        add(a, args[i + 1]);
        return i + 1;
    }

    void plain(const std::string& w) {
        // A command with subcommands takes its next plain word as one of them; a command without
        // any takes it as a positional.
        if (!cur().has_subs() || in_help()) {
            positional(w);
            return;
        }
        const Cmd* sub = cur().sub(w);
        if (sub == nullptr) fail(fmt::format("unrecognized subcommand '{}'", w));
        out_.path.push_back(sub);
        // Slots are counted per command, so the new one starts at its first.
        positionals_used_ = 0;
    }

    // Fills the slots in grammar order, one word each. Once they are used up, a last slot of type
    // List takes in the rest: with two slots, the second a list, the words a b c give a to the
    // first and both b and c to the second. With any other last slot the third word is refused.
    void positional(const std::string& w) {
        const auto slots = cur().positionals();
        // A command with subcommands gets here only after "--", where a word can no longer name
        // one.
        if (cur().has_subs() || slots.empty()) fail(fmt::format("unexpected argument '{}' found", w));
        if (positionals_used_ >= slots.size()) {
            if (slots.back()->type != Type::List) fail(fmt::format("unexpected argument '{}' found", w));
            add(slots.back(), w);
        } else {
            add(slots[positionals_used_++], w);
        }
    }

    void add(const Arg* a, std::string value) { out_.items.push_back(Occurrence{&cur(), a, std::move(value)}); }

    Lexed& out_;
    // Index of the next free slot of the current command. It stops at the number of slots; further
    // words for a trailing list do not advance it.
    std::size_t positionals_used_ = 0;
};

/// Every field is text: bytes that are not UTF-8 would reach records, TOML and JSON files
/// that no later reading accepts. The first such argument is named (shown lossily) under the
/// usage of the command the words before it reached.
void refuse_invalid_utf8(const std::vector<std::string>& args) {
    // Runs over the whole line before the real lexing, so a bad byte is reported ahead of any
    // grammar error, wherever that one stands.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (text::is_utf8(args[i])) continue;
        Lexed before;
        try {
            // Stops short of word `i`. If that word was to be an option's value, this run ends in
            // "a value is required", which the handler drops. `before` is filled through a
            // reference, so its path holds up to the point of the throw.
            Lexer(before).run(args, i);
        } catch (const LineError&) {
            // The words before it are judged once it is fixed; here only the command counts.
        }
        throw LineError{before.path,
                        fmt::format("invalid UTF-8 was detected in one or more arguments: '{}'", text::lossy(args[i]))};
    }
}

// ---- occurrences to records -----------------------------------------------------------------

class Values {
public:
    // The texts collected for the last command of `path`, with typed access by argument id. Apart
    // from given(), the readers first check that the id exists in that command, so a misspelt id
    // in build() shows up as a logic_error even when the line did not use the argument. That is
    // not a LineError and passes through parse() to the caller.
    explicit Values(CmdPath path) : path_(std::move(path)) {}

    void add(const Arg* a, const std::string& value) { values_[a->id].push_back(value); }
    void set_flag(const Arg* a, bool on) { flags_[a->id] = on; }
    bool given(std::string_view id) const { return values_.contains(std::string(id)); }

    // An argument that was not given yields the grammar's default, so the caller cannot tell the
    // two cases apart; opt_text is for those who must.
    std::string text(std::string_view id) const {
        const auto* v = find(id);
        return v ? v->front() : arg(id).def;
    }
    std::optional<std::string> opt_text(std::string_view id) const {
        const auto* v = find(id);
        if (!v) return std::nullopt;
        return v->front();
    }
    std::vector<std::string> list(std::string_view id) const {
        const auto* v = find(id);
        return v ? *v : std::vector<std::string>{};
    }
    bool flag(std::string_view id) const {
        // Called only for its check: without it an unknown id would quietly read as false.
        arg(id);
        auto it = flags_.find(std::string(id));
        return it != flags_.end() && it->second;
    }
    // The default goes through the same conversion as a typed value, so the grammar's default for
    // a numeric argument has to be a valid number itself. `max` is the limit of the target type;
    // the casts in the wrappers below rely on to_unsigned refusing anything above it.
    std::uint64_t number(std::string_view id, std::uint64_t max) const {
        const std::string t = text(id);
        std::uint64_t out = 0;
        std::string reason;
        if (!grammar::to_unsigned(t, max, out, reason)) invalid(id, t, reason);
        return out;
    }
    std::uint32_t u32(std::string_view id) const { return static_cast<std::uint32_t>(number(id, UINT32_MAX)); }
    std::uint8_t u8(std::string_view id) const { return static_cast<std::uint8_t>(number(id, UINT8_MAX)); }
    std::uint64_t u64(std::string_view id) const { return number(id, UINT64_MAX); }
    std::size_t size(std::string_view id) const { return static_cast<std::size_t>(number(id, SIZE_MAX)); }
    double f64(std::string_view id) const {
        const std::string t = text(id);
        double out = 0;
        std::string reason;
        if (!grammar::to_finite_double(t, out, reason)) invalid(id, t, reason);
        return out;
    }

private:
    const Arg& arg(std::string_view id) const {
        const Arg* a = path_.back()->by_id(id);
        if (a == nullptr) throw std::logic_error("no argument " + std::string(id));
        return *a;
    }
    // Null means the line did not give the argument. A vector that is found has at least one
    // element, since add() creates and fills it in one step; front() in the callers depends on
    // that.
    const std::vector<std::string>* find(std::string_view id) const {
        arg(id);
        auto it = values_.find(std::string(id));
        return it == values_.end() ? nullptr : &it->second;
    }
    [[noreturn]] void invalid(std::string_view id, const std::string& t, const std::string& reason) const {
        throw LineError{path_, fmt::format("invalid value '{}' for '{}': {}", t, arg(id).display(), reason)};
    }

    CmdPath path_;
    std::map<std::string, std::vector<std::string>> values_;
    std::map<std::string, bool> flags_;
};

// `w` is the word of the command that `v` was built for, so each branch may ask only for ids in
// that subcommand's grammar. Adding a subcommand takes both a grammar entry and a branch here.
TaskCommand::Sub task_sub(std::string_view w, const Values& v) {
    if (w == "new")
        return TaskNewArgs{.title = v.text("title"),
                           .body = v.text("body"),
                           .body_file = v.text("body_file"),
                           .kind = v.text("kind"),
                           .priority = v.u8("priority"),
                           .effort = v.text("effort"),
                           .author = v.text("author"),
                           .assignee = v.text("assignee"),
                           .labels = v.list("labels"),
                           .gate = v.text("gate"),
                           .model = v.text("model"),
                           .parent = v.text("parent"),
                           .after = v.list("after"),
                           .track = v.flag("track")};
    if (w == "list") return TaskListArgs{.all = v.flag("all")};
    if (w == "show") return TaskShowArgs{.id = v.text("id")};
    // The priority stays text here, unlike in `new`, so this parser does not check it as a number.
    if (w == "edit")
        return TaskEditArgs{.id = v.text("id"),
                            .title = v.text("title"),
                            .priority = v.text("priority"),
                            .assignee = v.text("assignee"),
                            .kind = v.text("kind"),
                            .effort = v.text("effort"),
                            .gate = v.text("gate"),
                            .model = v.text("model")};
    if (w == "close") return TaskCloseArgs{.id = v.text("id"), .status = v.text("status"), .note = v.text("note")};
    if (w == "retry") return TaskRetryArgs{.id = v.text("id"), .force = v.flag("force")};
    if (w == "resume") return TaskResumeArgs{.id = v.text("id")};
    if (w == "tree") return TaskTreeArgs{.d2 = v.flag("d2"), .mermaid = v.flag("mermaid"), .all = v.flag("all")};
    if (w == "board") return TaskBoardArgs{.d2 = v.flag("d2"), .done = v.size("done")};
    if (w == "import") return TaskImportArgs{};
    if (w == "repair") return TaskRepairArgs{.id = v.opt_text("id"), .write = v.flag("write")};
    // Reached when the grammar knows a word that no branch above builds. The empty path makes the
    // error show the root's usage.
    throw LineError{{}, fmt::format("the subcommand '{}' wasn't recognized", w)};
}

OllamaCommand::Sub ollama_sub(std::string_view w, const Values& v) {
    if (w == "models") return OllamaModelsArgs{};
    if (w == "probe") return OllamaProbeArgs{.diff = v.flag("diff")};
    if (w == "show") return OllamaShowArgs{.model = v.text("model")};
    if (w == "chat")
        return OllamaChatArgs{.model = v.text("model"),
                              .prompt = v.text("prompt"),
                              .system = v.opt_text("system"),
                              .think = v.flag("think")};
    throw LineError{{}, fmt::format("the subcommand '{}' wasn't recognized", w)};
}

// Turns the collected values into the record of one command. parse_checked has already answered
// lines that end in a command with subcommands, so path[1] exists, and for `task` and `ollama`
// path[2] does too. Members are converted in the order written, so the first bad number is the one
// reported: in `run`, max_iterations before budget.
Command build(const CmdPath& path, const Values& v) {
    const std::string& w = path.at(1)->word;
    if (w == AddArgs::kWord)
        return AddArgs{.name = v.text("name"),
                       .from = v.opt_text("from"),
                       .remote = v.opt_text("remote"),
                       .default_branch = v.text("default_branch"),
                       .path = v.opt_text("path")};
    if (w == ListArgs::kWord) return ListArgs{};
    if (w == ForgetArgs::kWord) return ForgetArgs{.name = v.text("name"), .dry_run = v.flag("dry_run")};
    if (w == AdoptArgs::kWord) return AdoptArgs{.root = v.text("root"), .dry_run = v.flag("dry_run")};
    // Each on/off pair travels as two flags, so "neither was given" remains visible as both being
    // false; one bool could not carry that. The opt_text members keep the same distinction for
    // values.
    if (w == ConfigArgs::kWord)
        return ConfigArgs{.repo = v.opt_text("repo"),
                          .in_loop = v.flag("in_loop"),
                          .no_loop = v.flag("no_loop"),
                          .triage = v.flag("triage"),
                          .no_triage = v.flag("no_triage"),
                          .pr = v.flag("pr"),
                          .no_pr = v.flag("no_pr"),
                          .merge = v.opt_text("merge"),
                          .gate = v.opt_text("gate"),
                          .model = v.opt_text("model"),
                          .remote = v.opt_text("remote"),
                          .host = v.opt_text("host"),
                          .siblings = v.list("siblings"),
                          .unset = v.list("unset")};
    if (w == StatusArgs::kWord) return StatusArgs{.repos = v.list("repos")};
    if (w == SyncArgs::kWord) return SyncArgs{.repo = v.opt_text("repo")};
    if (w == RunArgs::kWord)
        return RunArgs{.repo = v.text("repo"),
                       .prompt = v.text("prompt"),
                       .mode = v.opt_text("mode"),
                       .task = v.text("task"),
                       .gate = v.text("gate"),
                       .model = v.text("model"),
                       .max_iterations = v.u32("max_iterations"),
                       .budget = v.f64("budget"),
                       .sandbox = v.flag("sandbox"),
                       .claude_bin = v.text("claude_bin"),
                       .push_remote = v.flag("push_remote"),
                       .pr = v.flag("pr"),
                       .siblings = v.list("siblings"),
                       .turn_timeout_secs = v.u64("turn_timeout_secs")};
    if (w == TaskCommand::kWord) return TaskCommand{.repo = v.text("repo"), .sub = task_sub(path.at(2)->word, v)};
    if (w == LoopArgs::kWord)
        return LoopArgs{.repos = v.list("repos"),
                        .once = v.flag("once"),
                        .max = v.u32("max"),
                        .no_triage = v.flag("no_triage"),
                        .dry_run = v.flag("dry_run")};
    if (w == TriageArgs::kWord)
        return TriageArgs{.repo = v.text("repo"), .focus = v.text("focus"), .gate = v.text("gate")};
    if (w == PlanArgs::kWord)
        return PlanArgs{.repo = v.text("repo"),
                        .focus = v.text("focus"),
                        .model = v.text("model"),
                        .assignee = v.text("assignee"),
                        .claude_bin = v.text("claude_bin")};
    // `delete` is a C++ keyword, hence the member's underscore; the grammar id has none.
    if (w == MergeArgs::kWord)
        return MergeArgs{.repo = v.text("repo"), .branch = v.text("branch"), .delete_ = v.flag("delete")};
    if (w == RunsArgs::kWord) return RunsArgs{.limit = v.size("limit")};
    if (w == LogArgs::kWord) return LogArgs{.id = v.opt_text("id")};
    if (w == TranscriptArgs::kWord) return TranscriptArgs{.what = v.opt_text("what")};
    if (w == WatchArgs::kWord) return WatchArgs{.id = v.opt_text("id")};
    if (w == DaemonArgs::kWord)
        return DaemonArgs{.once = v.flag("once"),
                          .stop = v.flag("stop"),
                          .force = v.flag("force"),
                          .init = v.flag("init"),
                          .install = v.flag("install")};
    if (w == DoctorArgs::kWord) return DoctorArgs{};
    if (w == GcArgs::kWord) return GcArgs{.keep = v.size("keep")};
    if (w == CancelArgs::kWord) return CancelArgs{.id = v.text("id")};
    if (w == UsageArgs::kWord) return UsageArgs{.repo = v.opt_text("repo")};
    if (w == MetricsArgs::kWord) return MetricsArgs{.repo = v.opt_text("repo")};
    if (w == BenchArgs::kWord)
        return BenchArgs{.rung = v.opt_text("rung"), .all_free = v.flag("all_free"), .only = v.opt_text("only")};
    if (w == RouteArgs::kWord)
        return RouteArgs{.repo = v.opt_text("repo"),
                         .task = v.opt_text("task"),
                         .kind = v.text("kind"),
                         .effort = v.text("effort"),
                         .mode = v.text("mode"),
                         .set = v.list("set"),
                         .unset = v.list("unset")};
    // The subcommand word is not looked at: import is the one record built for `db`.
    if (w == DbCommand::kWord) return DbCommand{.sub = DbImportArgs{}};
    if (w == LearnArgs::kWord) return LearnArgs{.md = v.flag("md")};
    if (w == OllamaCommand::kWord) return OllamaCommand{.sub = ollama_sub(path.at(2)->word, v)};
    throw LineError{{}, fmt::format("the subcommand '{}' wasn't recognized", w)};
}

// ---- checks on the occurrences --------------------------------------------------------------

/// Walks the occurrences of the command the line ends in, in line order: a later twin drops
/// an earlier one, and a flag or single-valued option that occurs while it is still in force
/// is a repeat.
void collect(const Lexed& lexed, Values& values) {
    const CmdPath& path = lexed.path;
    const Cmd& cmd = *path.back();
    // Keyed by address: the occurrences and the walk over cmd.args below must mean the same Arg
    // objects, so the grammar's lookups have to hand out its own elements and not copies.
    std::map<const Arg*, bool> active;
    for (const Occurrence& o : lexed.items) {
        if (o.cmd != &cmd) continue;
        const Arg* a = o.arg;
        if (a->form != Form::Positional) {
            // For two flags that are each other's twin, `A A` is refused, while `A B A` passes: B
            // sets A back to false, so the second A is no repeat, and A ends up on with B off.
            // Positionals skip this, as the lexer has already limited how many there are.
            if (active[a] && !a->repeatable())
                throw LineError{path, fmt::format("the argument '{}' cannot be used multiple times", a->display())};
            active[a] = true;
            if (!a->twin.empty()) active[cmd.by_id(a->twin)] = false;
        }
        if (a->form != Form::Flag) values.add(a, o.value);
    }
    // Has to come before the daemon check below, which reads these flags through `values`.
    for (const Arg& a : cmd.args)
        if (a.form == Form::Flag) values.set_flag(&a, active[&a]);
    // Gathers everything that is missing, one argument per line, so that a single error names them
    // all.
    std::string missing;
    for (const Arg* a : cmd.positionals())
        if (a->required && !values.given(a->id)) missing += "\n  " + a->display();
    if (cmd.word == "daemon" && values.flag("force") && !values.flag("stop"))
        missing += "\n  " + cmd.by_id("stop")->display();
    if (!missing.empty()) throw LineError{path, "the following required arguments were not provided:" + missing};
}

// An empty path, as thrown by build() and its helpers, falls back to the root's usage.
std::string usage_error(const CmdPath& path, std::string_view prog, const std::string& message) {
    const CmdPath where = path.empty() ? CmdPath{&grammar::root()} : path;
    return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                       grammar::usage_line(where, prog));
}

/// `help [COMMAND]...` under `path` (which ends in the help command itself).
ParseExit help_command(const CmdPath& path, const Values& v, std::string_view prog, std::size_t width) {
    // Drops the help command and follows the words from its parent: `tolvo help task new` arrives
    // as the path root, help with the list task, new, and ends at root, task, new. An unknown word
    // is reported under the deepest command reached. The page is the long one.
    CmdPath target(path.begin(), path.end() - 1);
    for (const std::string& w : v.list("command")) {
        const Cmd* sub = target.back()->sub(w);
        if (sub == nullptr) throw LineError{target, fmt::format("unrecognized subcommand '{}'", w)};
        target.push_back(sub);
    }
    return ParseExit{0, grammar::render_help(target, prog, true, width), ""};
}

// The order decides which answer wins. Lexing errors come first, so an unknown word fails even
// beside --version; then version, then help. Required arguments are checked only after that, which
// lets a help flag work on an otherwise incomplete line. Pages that were asked for leave with
// status 0 in the second field, usage problems with status 2 in the third.
std::variant<Cli, ParseExit> parse_checked(const std::vector<std::string>& args, std::string_view prog,
                                           std::size_t width) {
    if (args.size() <= 1) return ParseExit{2, "", grammar::render_help({&grammar::root()}, prog, false, width)};
    refuse_invalid_utf8(args);
    Lexed lexed;
    Lexer(lexed).run(args);

    if (lexed.version) return ParseExit{0, "tolvo 0.1.0\n", ""};
    // `-h` or `--help`: the help of the command whose flag it is (`tolvo -h run` is the root's).
    if (lexed.help_at) {
        // help_at is an index, so one more is needed for the end of the range: `tolvo task -h new`
        // has help_at 1 and keeps root and task.
        const CmdPath shown(lexed.path.begin(), lexed.path.begin() + static_cast<std::ptrdiff_t>(*lexed.help_at) + 1);
        return ParseExit{0, grammar::render_help(shown, prog, lexed.help_long, width), ""};
    }

    const CmdPath& path = lexed.path;
    Values values(path);
    collect(lexed, values);
    if (path.size() > 1 && path.back()->word == grammar::kHelpWord) return help_command(path, values, prog, width);
    // The line stopped at a command that still needs a subcommand. This also guards build(), which
    // expects a complete path.
    if (path.back()->has_subs()) return ParseExit{2, "", grammar::render_help(path, prog, false, width)};
    return Cli{build(path, values)};
}

}  // namespace

std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args, std::size_t width) {
    std::string prog = "tolvo";
    if (!args.empty()) {
        // Help and errors show the name the program was called by, without its directories. An
        // empty argument list or an empty file name leaves "tolvo".
        std::string name = std::filesystem::path(args.front()).filename().string();
        if (!name.empty()) prog = std::move(name);
    }
    try {
        return parse_checked(args, prog, width);
    } catch (const LineError& e) {
        return ParseExit{2, "", usage_error(e.path, prog, e.message)};
    }
}

std::variant<Cli, ParseExit> parse(int argc, const char* const* argv, std::size_t width) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return parse(args, width);
}

// Indexed by the variant's position, so kCommandWords must list its words in the same order as the
// alternatives of Command; inserting one in the middle means changing both.
const char* command_word(const Command& command) { return kCommandWords[command.index()]; }

}  // namespace tolvo::cli
