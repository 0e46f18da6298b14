#include "frame/run_cmd.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>

#include "config/operator.hpp"
#include "config/remote.hpp"
#include "base/signals.hpp"
#include "config/workspace.hpp"
#include "error.hpp"
#include "frame/console.hpp"
#include "git/hook.hpp"
#include "queue/memory.hpp"
#include "run/driver.hpp"
#include "run/gate.hpp"
#include "run/notify.hpp"
#include "tasks/taskstore.hpp"
#include "text.hpp"

namespace tolvo::frame {

namespace {

/// The exit status of a command ended by a stop event (128 + SIGINT, as a shell reports it).
constexpr int kInterrupted = 130;

bool interrupted() { return signals::event() != signals::Event::none; }

void check_input(RunMode mode, const cli::RunArgs& args) {
    std::string_view word = runmode::word(mode);
    if ((mode == RunMode::Prompt || mode == RunMode::Incident) && text::is_blank(args.prompt)) {
        throw Error(fmt::format("a {} run needs input: `tolvo run {} \"...\"`", word, args.repo));
    }
    if (mode == RunMode::Task && text::is_blank(args.task)) {
        throw Error(fmt::format("a task run needs `--task <id>` (see `tolvo task list {}`)", args.repo));
    }
}

Task find_task(const Workspace& ws, const cli::RunArgs& args, std::ostream& warnings) {
    TaskList list = taskstore::list_tasks(ws.home, args.repo);
    for (const auto& w : list.warnings) warnings << "warning: " << w << "\n";
    warnings.flush();
    std::string id = task::normalize_id(args.task);
    auto found = std::find_if(list.tasks.begin(), list.tasks.end(), [&](const Task& t) { return t.id == id; });
    if (found == list.tasks.end()) throw Error(fmt::format("no task `{}` in {}", id, args.repo));
    return *found;
}

std::string choose_gate(const Workspace& ws, const cli::RunArgs& args, const std::optional<Task>& task) {
    if (!text::is_blank(args.gate)) return args.gate;
    if (task && !text::is_blank(task->gate)) return std::string(text::trim(task->gate));
    std::string inferred = run::infer_gate(ws, args.repo);
    if (!text::is_blank(inferred)) return inferred;
    throw Error(
        fmt::format("no gate could be inferred for {} — a run without a gate is a single unchecked pass reported as "
                    "`passed`. Name one with --gate CMD (or `--gate true` to explicitly run ungated).",
                    args.repo));
}

std::optional<operator_::Operator> load_operator(const Workspace& ws) {
    try {
        return operator_::load(ws.home);
    } catch (const std::exception&) {
        // A missing or broken operator.toml leaves the run to its flags and defaults.
        return std::nullopt;
    }
}

/// The path as a shell word: unchanged when nothing in it needs quoting.
std::string shell_word(const std::string& path) {
    bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
    });
    return plain ? path : git::shell_quote(path);
}

}  // namespace

std::string summary_line(const RunRecord& rec) {
    std::string pushed = rec.pushed ? fmt::format(" pushed {}", rec.branch) : std::string();
    return fmt::format("{} — {} · {} commits{} · {}", rec.id, rec.status.word(), rec.commits, pushed,
                       text::join(rec.models_used(), " → "));
}

std::optional<std::string> review_hint(const RunRecord& rec, const std::string& checkout) {
    if (rec.pr_url) return fmt::format("review it:  {}", *rec.pr_url);
    if (!rec.pushed) return std::nullopt;
    // A branch that reached the remote is fetched from there; one that was only published
    // into the registered checkout is already in it.
    if (rec.remote_pushed) {
        return fmt::format("review it:  git -C <your checkout> fetch origin {0} && git switch {0}", rec.branch);
    }
    return fmt::format("review it:  git -C {} switch {}", checkout.empty() ? "<your checkout>" : shell_word(checkout),
                       rec.branch);
}

RunOptions run_options(const Workspace& ws, const cli::RunArgs& args, std::ostream& warnings) {
    auto mode = runmode::parse(args.mode);
    if (!mode) throw Error(fmt::format("unknown mode `{}`", args.mode));
    check_input(*mode, args);
    std::optional<Task> task;
    if (*mode == RunMode::Task) task = find_task(ws, args, warnings);
    std::string gate = choose_gate(ws, args, task);

    std::optional<operator_::Operator> op = load_operator(ws);
    const operator_::Operator* opp = op ? &*op : nullptr;
    const operator_::Repo* stanza = op ? op->stanza(args.repo) : nullptr;
    bool pr = args.pr || (stanza != nullptr && stanza->pr);
    std::optional<std::string> url = remote::remote_url(ws, args.repo, opp);

    RunOptions o = RunOptions::make();
    o.mode = *mode;
    o.prompt = args.prompt;
    o.task = std::move(task);
    o.gate = std::move(gate);
    o.model = args.model;
    o.ladder = op ? operator_::resolved_ladder(*op, args.repo, *mode) : LadderConfig::defaults();
    // The flag's default "claude" wins over TOLVO_CLAUDE_BIN: only --claude-bin picks another.
    o.claude_bin = args.claude_bin;
    if (!args.siblings.empty()) {
        o.siblings = args.siblings;
    } else if (stanza != nullptr) {
        o.siblings = stanza->siblings;
    }
    if (args.push_remote || pr) o.push_remote = url;
    if (op && op->remote.sync && url) o.sync_remote = url;
    if (url) o.forge = remote::forge_of(opp, args.repo, *url);
    o.pr = pr;
    o.budget_usd = std::clamp(args.budget, 0.01, 100.0);
    o.max_iterations = std::clamp<std::uint32_t>(args.max_iterations, 1, 100);
    o.turn_timeout_secs = args.turn_timeout_secs;
    o.sandbox = args.sandbox;
    return o;
}

void cmd_run(Workspace& ws, const cli::RunArgs& args) {
    // From here on a Ctrl-C, SIGTERM or SIGHUP ends the turn or gate in flight and the run
    // closes cancelled: claude and the gate run in process groups of their own, which a
    // terminal's Ctrl-C does not reach, so tolvo must stop them itself. A second one ends
    // everything within two seconds.
    signals::install();
    signals::exit_on_second_stop(kInterrupted);
    RunOptions options = run_options(ws, args, std::cerr);
    if (interrupted()) throw QuietExit{kInterrupted};  // nothing started yet
    std::cout << fmt::format("starting run against {} (gate: {})\n", args.repo, options.gate);
    std::cout.flush();
    std::optional<std::string> task_id = options.task ? std::optional(options.task->id) : std::nullopt;
    RunRecord rec = run::run_to_completion(std::move(options), ws, args.repo);
    if (task_id) memory::record_outcome(ws.home, args.repo, *task_id, rec);
    notify::run_outcome(rec);
    std::string checkout;
    try {
        checkout = ws.checkout(args.repo).string();
    } catch (const std::exception&) {
        // Forgotten during the run: the hint names no place.
    }
    std::cout << "\n" << summary_line(rec) << "\n";
    if (std::optional<std::string> hint = review_hint(rec, checkout)) std::cout << *hint << "\n";
    std::cout.flush();
    // Whatever the run's status, the command did its job: the summary line tells the outcome.
    // A run the person interrupted ends as an interrupted command does.
    if (interrupted()) throw QuietExit{kInterrupted};
}

}  // namespace tolvo::frame
