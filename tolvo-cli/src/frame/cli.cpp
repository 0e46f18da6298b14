// The command line, parsed with CLI11 (the only translation unit that includes it).
//
// CLI11 differs from the grammar tolvo promises in a handful of ways: it reads "-5" as a
// positional, drops empty positional values, accepts `--flag=value`, has no `help`
// command, switches to a sibling command when a positional happens to be named like one,
// and reads numbers with base prefixes. So every word is first classified against our own
// grammar tables (cli_grammar.hpp): option names and command words pass through, and every
// value is replaced by an opaque token that CLI11 can only store. CLI11 then matches the
// line and keeps occurrences and their order; the checks it lacks (repeats, twins, required
// arguments, `--force` without `--stop`) and all conversions run on its matches.
#include "frame/cli.hpp"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fmt/core.h>
#include <map>
#include <memory>
#include <stdexcept>

#include "frame/cli_grammar.hpp"
#include "text.hpp"

namespace tolvo::cli {

namespace {

using grammar::Arg;
using grammar::Cmd;
using grammar::Form;
using grammar::Type;
using Path = std::vector<const Cmd*>;

constexpr char kTokenMark = '\x01';

/// A line that does not fit the grammar: the message and the command it happened in.
struct LineError {
    Path path;
    std::string message;
};

bool dash_word(std::string_view w) { return w.size() > 1 && w.front() == '-'; }

// ---- classification ------------------------------------------------------------------------

struct Lexed {
    std::vector<std::string> words;   ///< for CLI11, without the program path
    std::vector<std::string> values;  ///< the original text of every token
};

class Lexer {
public:
    explicit Lexer(Lexed& out) : out_(out) { path_.push_back(&grammar::root()); }

    void run(const std::vector<std::string>& args) {
        // Every field is text: bytes that are not UTF-8 would reach records, TOML and JSON
        // files that no later reading accepts.
        for (std::size_t i = 1; i < args.size(); ++i)
            if (!text::is_utf8(args[i])) fail("invalid UTF-8 was detected in one or more arguments");
        bool options_done = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& w = args[i];
            if (options_done) {
                positional(w);
            } else if (w == "--") {
                options_done = true;
            } else if (dash_word(w)) {
                i = dashed(args, i);
            } else {
                plain(w);
            }
        }
    }

private:
    const Cmd& cur() const { return *path_.back(); }
    bool in_help() const { return path_.size() > 1 && cur().word == grammar::kHelpWord; }

    [[noreturn]] void fail(std::string message) const { throw LineError{path_, std::move(message)}; }

    std::string token(const std::string& value) {
        out_.values.push_back(value);
        return std::string(1, kTokenMark) + std::to_string(out_.values.size() - 1);
    }

    std::size_t dashed(const std::vector<std::string>& args, std::size_t i) {
        const std::string& w = args[i];
        if (w == "-h" || w == "--help" || (cur().version && (w == "-V" || w == "--version"))) {
            out_.words.push_back(w);
            return i;
        }
        if (!w.starts_with("--") || in_help()) fail(fmt::format("unexpected argument '{}' found", w));
        const std::size_t eq = w.find('=');
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const Arg* a = cur().by_long(name);
        if (a == nullptr) fail(fmt::format("unexpected argument '{}' found", w));
        out_.words.push_back("--" + name);
        if (a->form == Form::Flag) {
            if (eq != std::string::npos)
                fail(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                 w.substr(eq + 1), a->display()));
            return i;
        }
        if (eq != std::string::npos) {
            out_.words.push_back(token(w.substr(eq + 1)));
            return i;
        }
        // A word that looks like an option is never taken as a value: `--gate=-x` says it.
        if (i + 1 >= args.size() || dash_word(args[i + 1]) || args[i + 1] == "--")
            fail(fmt::format("a value is required for '{}' but none was supplied", a->display()));
        out_.words.push_back(token(args[i + 1]));
        return i + 1;
    }

    void plain(const std::string& w) {
        if (!cur().has_subs() || in_help()) {
            positional(w);
            return;
        }
        const Cmd* sub = cur().sub(w);
        if (sub == nullptr) fail(fmt::format("unrecognized subcommand '{}'", w));
        path_.push_back(sub);
        positionals_used_ = 0;
        out_.words.push_back(w);
    }

    void positional(const std::string& w) {
        const auto slots = cur().positionals();
        if (cur().has_subs() || slots.empty()) fail(fmt::format("unexpected argument '{}' found", w));
        if (positionals_used_ >= slots.size()) {
            if (slots.back()->type != Type::List)
                fail(fmt::format("unexpected argument '{}' found", w));
        } else {
            ++positionals_used_;
        }
        out_.words.push_back(token(w));
    }

    Lexed& out_;
    Path path_;
    std::size_t positionals_used_ = 0;
};

// ---- the CLI11 matcher ----------------------------------------------------------------------

class Matcher {
public:
    Matcher() : app_(std::make_unique<CLI::App>(grammar::root().about, grammar::root().word)) {
        declare(*app_, grammar::root());
    }

    CLI::App& app() { return *app_; }
    const Cmd& cmd_of(const CLI::App* a) const { return *cmds_.at(a); }
    const Arg* arg_of(const CLI::Option* o) const {
        auto it = args_.find(o);
        return it == args_.end() ? nullptr : it->second;
    }
    const CLI::Option* option_of(const CLI::App* a, const Arg& arg) const {
        return a->get_option_no_throw(cli11_name(arg));
    }

    /// The chosen commands, root first, with their CLI11 apps.
    std::vector<CLI::App*> chosen() {
        std::vector<CLI::App*> apps{app_.get()};
        for (;;) {
            auto subs = apps.back()->get_subcommands();
            if (subs.empty()) return apps;
            apps.push_back(subs.front());
        }
    }

private:
    static std::string cli11_name(const Arg& a) {
        if (a.form == Form::Positional) return a.id;
        return "--" + a.long_name;
    }

    void declare(CLI::App& app, const Cmd& cmd) {
        cmds_[&app] = &cmd;
        app.set_help_flag("-h", "Print help");
        app.set_help_all_flag("--help", "Print help");
        if (cmd.version) app.set_version_flag("-V,--version", "tolvo 0.1.0");
        for (const Arg& a : cmd.args) {
            std::string names = cli11_name(a);
            if (!a.alias.empty()) names += ",--" + a.alias;
            CLI::Option* o = nullptr;
            if (a.form == Form::Flag) {
                o = app.add_flag(names);
            } else {
                o = app.add_option(names);
                if (a.form == Form::Positional && a.type == Type::List)
                    o->expected(CLI::detail::expected_max_vector_size);
                else
                    o->expected(1);
                // Every occurrence is kept; repeats of single options are judged afterwards.
                o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            }
            args_[o] = &a;
        }
        if (cmd.has_subs()) {
            app.require_subcommand(0, 1);
            for (const Cmd& sub : cmd.subs) declare(*app.add_subcommand(sub.word, sub.about), sub);
        }
    }

    std::unique_ptr<CLI::App> app_;
    std::map<const CLI::App*, const Cmd*> cmds_;
    std::map<const CLI::Option*, const Arg*> args_;
};

// ---- matches to records ---------------------------------------------------------------------

class Values {
public:
    Values(Path path, const Lexed& lexed) : path_(std::move(path)), lexed_(lexed) {}

    void add(const Arg* a, const std::string& raw) {
        // Every value went through the lexer as a token; anything else would be a matcher fault.
        if (raw.empty() || raw.front() != kTokenMark) throw std::logic_error("untokenised value");
        values_[a->id].push_back(lexed_.values.at(std::stoul(raw.substr(1))));
    }
    void set_flag(const Arg* a, bool on) { flags_[a->id] = on; }
    bool given(std::string_view id) const { return values_.contains(std::string(id)); }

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
        arg(id);
        auto it = flags_.find(std::string(id));
        return it != flags_.end() && it->second;
    }
    std::uint64_t number(std::string_view id, std::uint64_t max) const {
        const std::string t = text(id);
        std::uint64_t out = 0;
        std::string reason;
        if (!grammar::to_unsigned(t, max, out, reason)) invalid(id, t, reason);
        return out;
    }
    std::uint32_t u32(std::string_view id) const {
        return static_cast<std::uint32_t>(number(id, UINT32_MAX));
    }
    std::uint8_t u8(std::string_view id) const {
        return static_cast<std::uint8_t>(number(id, UINT8_MAX));
    }
    std::uint64_t u64(std::string_view id) const { return number(id, UINT64_MAX); }
    std::size_t size(std::string_view id) const {
        return static_cast<std::size_t>(number(id, SIZE_MAX));
    }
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
    const std::vector<std::string>* find(std::string_view id) const {
        arg(id);
        auto it = values_.find(std::string(id));
        return it == values_.end() ? nullptr : &it->second;
    }
    [[noreturn]] void invalid(std::string_view id, const std::string& t,
                              const std::string& reason) const {
        throw LineError{path_, fmt::format("invalid value '{}' for '{}': {}", t,
                                           arg(id).display(), reason)};
    }

    Path path_;
    const Lexed& lexed_;
    std::map<std::string, std::vector<std::string>> values_;
    std::map<std::string, bool> flags_;
};

TaskCommand::Sub task_sub(std::string_view w, const Values& v) {
    if (w == "new")
        return TaskNewArgs{v.text("title"), v.text("body"),     v.text("body_file"),
                           v.text("kind"),  v.u8("priority"),   v.text("effort"),
                           v.text("author"), v.text("assignee"), v.list("labels"),
                           v.text("gate"),  v.text("model"),    v.text("parent"),
                           v.list("after"), v.flag("track")};
    if (w == "list") return TaskListArgs{v.flag("all")};
    if (w == "show") return TaskShowArgs{v.text("id")};
    if (w == "edit")
        return TaskEditArgs{v.text("id"),       v.text("title"), v.text("priority"),
                            v.text("assignee"), v.text("kind"),  v.text("effort"),
                            v.text("gate"),     v.text("model")};
    if (w == "close") return TaskCloseArgs{v.text("id"), v.text("status"), v.text("note")};
    if (w == "retry") return TaskRetryArgs{v.text("id"), v.flag("force")};
    if (w == "resume") return TaskResumeArgs{v.text("id")};
    if (w == "tree") return TaskTreeArgs{v.flag("d2"), v.flag("mermaid"), v.flag("all")};
    if (w == "board") return TaskBoardArgs{v.flag("d2"), v.size("done")};
    if (w == "import") return TaskImportArgs{};
    if (w == "repair") return TaskRepairArgs{v.opt_text("id"), v.flag("write")};
    throw LineError{{}, fmt::format("the subcommand '{}' wasn't recognized", w)};
}

OllamaCommand::Sub ollama_sub(std::string_view w, const Values& v) {
    if (w == "models") return OllamaModelsArgs{};
    if (w == "probe") return OllamaProbeArgs{v.flag("diff")};
    if (w == "show") return OllamaShowArgs{v.text("model")};
    if (w == "chat")
        return OllamaChatArgs{v.text("model"), v.text("prompt"), v.opt_text("system"),
                              v.flag("think")};
    throw LineError{{}, fmt::format("the subcommand '{}' wasn't recognized", w)};
}

Command build(const Path& path, const Values& v) {
    const std::string& w = path.at(1)->word;
    if (w == "add")
        return AddArgs{v.text("name"), v.opt_text("from"), v.opt_text("remote"),
                       v.text("default_branch"), v.opt_text("path")};
    if (w == "list") return ListArgs{};
    if (w == "forget") return ForgetArgs{v.text("name"), v.flag("dry_run")};
    if (w == "adopt") return AdoptArgs{v.text("root"), v.flag("dry_run")};
    if (w == "config")
        return ConfigArgs{v.opt_text("repo"), v.flag("in_loop"),    v.flag("no_loop"),
                          v.flag("triage"),   v.flag("no_triage"),  v.flag("pr"),
                          v.flag("no_pr"),    v.opt_text("merge"),  v.opt_text("gate"),
                          v.opt_text("model"), v.opt_text("remote"), v.opt_text("host"),
                          v.list("siblings"), v.list("unset")};
    if (w == "status") return StatusArgs{v.list("repos")};
    if (w == "sync") return SyncArgs{v.opt_text("repo")};
    if (w == "run")
        return RunArgs{v.text("repo"),        v.text("prompt"),   v.text("mode"),
                       v.text("task"),        v.text("gate"),     v.text("model"),
                       v.u32("max_iterations"), v.f64("budget"),  v.flag("sandbox"),
                       v.text("claude_bin"),  v.flag("push_remote"), v.flag("pr"),
                       v.list("siblings"),    v.u64("turn_timeout_secs")};
    if (w == "task") return TaskCommand{v.text("repo"), task_sub(path.at(2)->word, v)};
    if (w == "loop")
        return LoopArgs{v.list("repos"), v.flag("once"), v.u32("max"), v.flag("no_triage"),
                        v.flag("dry_run")};
    if (w == "triage") return TriageArgs{v.text("repo"), v.text("focus"), v.text("gate")};
    if (w == "plan")
        return PlanArgs{v.text("repo"), v.text("focus"), v.text("model"), v.text("assignee"),
                        v.text("claude_bin")};
    if (w == "merge") return MergeArgs{v.text("repo"), v.text("branch"), v.flag("delete")};
    if (w == "runs") return RunsArgs{v.size("limit")};
    if (w == "log") return LogArgs{v.opt_text("id")};
    if (w == "transcript") return TranscriptArgs{v.opt_text("what")};
    if (w == "watch") return WatchArgs{v.opt_text("id")};
    if (w == "daemon")
        return DaemonArgs{v.flag("once"), v.flag("stop"), v.flag("force"), v.flag("init"),
                          v.flag("install")};
    if (w == "doctor") return DoctorArgs{};
    if (w == "gc") return GcArgs{v.size("keep")};
    if (w == "cancel") return CancelArgs{v.text("id")};
    if (w == "usage") return UsageArgs{v.opt_text("repo")};
    if (w == "metrics") return MetricsArgs{v.opt_text("repo")};
    if (w == "bench") return BenchArgs{v.opt_text("rung"), v.flag("all_free"), v.opt_text("only")};
    if (w == "route")
        return RouteArgs{v.opt_text("repo"), v.opt_text("task"), v.text("kind"),
                         v.text("effort"),   v.text("mode"),     v.list("set"),
                         v.list("unset")};
    if (w == "db") return DbCommand{DbImportArgs{}};
    if (w == "learn") return LearnArgs{v.flag("md")};
    if (w == "ollama") return OllamaCommand{ollama_sub(path.at(2)->word, v)};
    throw LineError{{}, fmt::format("the subcommand '{}' wasn't recognized", w)};
}

// ---- checks CLI11 does not make ------------------------------------------------------------

/// Walks the occurrences in line order: a later twin drops an earlier one, and a flag or
/// single-valued option that occurs while it is still in force is a repeat.
void collect(const Matcher& m, CLI::App& leaf, const Path& path, Values& values) {
    std::map<const Arg*, bool> active;
    for (const CLI::Option* o : leaf.parse_order()) {
        const Arg* a = m.arg_of(o);
        if (a == nullptr || a->form == Form::Positional) continue;
        if (active[a] && !a->repeatable())
            throw LineError{path, fmt::format("the argument '{}' cannot be used multiple times",
                                              a->display())};
        active[a] = true;
        if (!a->twin.empty()) active[path.back()->by_id(a->twin)] = false;
    }
    const Cmd& cmd = *path.back();
    for (const Arg& a : cmd.args) {
        if (a.form == Form::Flag) {
            values.set_flag(&a, active[&a]);
            continue;
        }
        const CLI::Option* o = m.option_of(&leaf, a);
        for (const std::string& raw : o->results()) values.add(&a, raw);
    }
    std::string missing;
    for (const Arg* a : cmd.positionals())
        if (a->required && !values.given(a->id)) missing += "\n  " + a->display();
    if (cmd.word == "daemon" && values.flag("force") && !values.flag("stop"))
        missing += "\n  " + cmd.by_id("stop")->display();
    if (!missing.empty())
        throw LineError{path, "the following required arguments were not provided:" + missing};
}

Path path_of(const Matcher& m, const std::vector<CLI::App*>& apps) {
    Path p;
    for (const CLI::App* a : apps) p.push_back(&m.cmd_of(a));
    return p;
}

std::string usage_error(const Path& path, std::string_view prog, const std::string& message) {
    const Path where = path.empty() ? Path{&grammar::root()} : path;
    return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                       grammar::usage_line(where, prog));
}

/// `help [COMMAND]...` under `path` (which ends in the help command itself).
ParseExit help_command(const Path& path, const Values& v, std::string_view prog) {
    Path target(path.begin(), path.end() - 1);
    for (const std::string& w : v.list("command")) {
        const Cmd* sub = target.back()->sub(w);
        if (sub == nullptr)
            throw LineError{target, fmt::format("unrecognized subcommand '{}'", w)};
        target.push_back(sub);
    }
    return ParseExit{0, grammar::render_help(target, prog, true), ""};
}

/// `-h` or `--help`: the help of the command whose flag it is (`tolvo -h run` is the root's).
ParseExit help_flag(Matcher& m, std::string_view prog) {
    Path path;
    for (CLI::App* app : m.chosen()) {
        path.push_back(&m.cmd_of(app));
        const CLI::Option* all = app->get_help_all_ptr();
        if (all != nullptr && all->count() > 0)
            return ParseExit{0, grammar::render_help(path, prog, true), ""};
        const CLI::Option* brief = app->get_help_ptr();
        if (brief != nullptr && brief->count() > 0)
            return ParseExit{0, grammar::render_help(path, prog, false), ""};
    }
    return ParseExit{0, grammar::render_help(path, prog, false), ""};
}

std::variant<Cli, ParseExit> parse_checked(const std::vector<std::string>& args,
                                           std::string_view prog) {
    if (args.size() <= 1)
        return ParseExit{2, "", grammar::render_help({&grammar::root()}, prog, false)};
    Lexed lexed;
    Lexer(lexed).run(args);

    Matcher m;
    std::vector<std::string> reversed(lexed.words.rbegin(), lexed.words.rend());
    try {
        m.app().parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return help_flag(m, prog);
    } catch (const CLI::CallForAllHelp&) {
        return help_flag(m, prog);
    } catch (const CLI::CallForVersion&) {
        return ParseExit{0, "tolvo 0.1.0\n", ""};
    } catch (const CLI::ParseError& e) {
        // The lexer has already refused every line CLI11 could object to; should CLI11 still
        // disagree, it is a usage error all the same.
        throw LineError{path_of(m, m.chosen()), e.what()};
    }

    const std::vector<CLI::App*> apps = m.chosen();
    const Path path = path_of(m, apps);
    Values values(path, lexed);
    collect(m, *apps.back(), path, values);
    if (path.size() > 1 && path.back()->word == grammar::kHelpWord)
        return help_command(path, values, prog);
    if (path.back()->has_subs())
        return ParseExit{2, "", grammar::render_help(path, prog, false)};
    return Cli{build(path, values)};
}

}  // namespace

std::variant<Cli, ParseExit> parse(const std::vector<std::string>& args) {
    std::string prog = "tolvo";
    if (!args.empty()) {
        std::string name = std::filesystem::path(args.front()).filename().string();
        if (!name.empty()) prog = std::move(name);
    }
    try {
        return parse_checked(args, prog);
    } catch (const LineError& e) {
        return ParseExit{2, "", usage_error(e.path, prog, e.message)};
    }
}

std::variant<Cli, ParseExit> parse(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return parse(args);
}

const char* command_word(const Command& command) { return kCommandWords[command.index()]; }

}  // namespace tolvo::cli
