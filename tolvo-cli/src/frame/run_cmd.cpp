#include "frame/run_cmd.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <optional>

#include "config/operator.hpp"
#include "config/remote.hpp"
#include "base/signals.hpp"
#include "config/workspace.hpp"
#include "error.hpp"
#include "frame/console.hpp"
#include "queue/queue_step.hpp"
#include "run/driver.hpp"
#include "run/options_build.hpp"
#include "run/notify.hpp"
#include "tasks/taskstore.hpp"
#include "text.hpp"
#include "prompt.hpp"

namespace tolvo::frame {

namespace {

bool interrupted() { return signals::event() != signals::Event::none; }

/// The run mode the flags ask for: `--mode` as given, else task mode with `--task` and prompt
/// mode without. A task id beside another explicit mode is refused rather than ignored.
RunMode mode_of(const cli::RunArgs& args) {
    const bool task_given = !text::is_blank(args.task);
    if (!args.mode) return task_given ? RunMode::Task : RunMode::Prompt;
    const std::optional<RunMode> mode = runmode::parse(*args.mode);
    if (!mode) throw Error(fmt::format("unknown mode `{}`", *args.mode));
    if (task_given && *mode != RunMode::Task) {
        throw Error(
            fmt::format("`--task {}` works a task, but `--mode {}` asks for a {} run — drop --mode, or make it "
                        "`--mode task`",
                        args.task, *args.mode, runmode::word(*mode)));
    }
    return *mode;
}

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

/// The path as a shell word: unchanged when nothing in it needs quoting.
std::string shell_word(const std::string& path) {
    bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
    });
    return plain ? path : prompt::shell_quote(path);
}

}  // namespace

std::string summary_line(const RunRecord& rec) {
    std::string pushed = rec.pushed ? fmt::format(" pushed {}", rec.remote_branch.value_or(rec.branch)) : std::string();
    return fmt::format("{} — {} · {} commits{} · {}", rec.id, rec.status.word(), rec.commits, pushed,
                       text::join(rec.models_used(), " → "));
}

std::optional<std::string> review_hint(const RunRecord& rec, const std::string& checkout) {
    if (rec.pr_url) return fmt::format("review it:  {}", *rec.pr_url);
    if (!rec.pushed) return std::nullopt;
    // A branch that reached the remote is fetched from there; one that was only published
    // into the registered checkout is already in it.
    if (rec.remote_pushed) {
        return fmt::format("review it:  git -C <your checkout> fetch origin {0} && git switch {0}",
                           rec.remote_branch.value_or(rec.branch));
    }
    return fmt::format("review it:  git -C {} switch {}", checkout.empty() ? "<your checkout>" : shell_word(checkout),
                       rec.branch);
}

std::string start_line(std::string_view repo, const std::string& gate, run::GateSource source) {
    return fmt::format("starting run against {} (gate: {}{})", repo, gate,
                       source == run::GateSource::Inferred ? ", inferred" : "");
}

RunOptions run_options(const Workspace& ws, const cli::RunArgs& args, std::ostream& warnings,
                       run::GateSource* gate_source) {
    const RunMode mode = mode_of(args);
    check_input(mode, args);
    run::RunInputs in;
    in.mode = mode;
    in.prompt = args.prompt;
    if (mode == RunMode::Task) in.task = find_task(ws, args, warnings);
    in.gate = args.gate;
    in.model = args.model;
    // The flag's default "claude" wins over TOLVO_CLAUDE_BIN: only --claude-bin picks another.
    in.claude_bin = args.claude_bin;
    in.siblings = args.siblings;
    in.push = args.push_remote;
    in.pr = args.pr;
    in.budget_usd = std::clamp(args.budget, 0.01, 100.0);
    in.max_iterations = std::clamp<std::uint32_t>(args.max_iterations, 1, 100);
    in.turn_timeout_secs = args.turn_timeout_secs;
    // A person's run keeps the default gate time limit and never lands its branch by itself.
    in.gate_timeout_secs = RunOptions{}.gate_timeout_secs;
    in.auto_merge = false;
    in.sandbox = args.sandbox;

    // A missing or broken operator.toml leaves the run to its flags and defaults.
    const std::optional<operator_::Operator> op = operator_::load_optional(ws.home);
    // The same precedence as a queued run's: the flag, the task's gate, the repository's
    // configured gate, the inferred one. Chosen here so that the start line can say where it
    // came from; handed on as the run's gate, so nothing is inferred twice.
    const run::GateChoice gate = run::choose_gate(ws, op ? &*op : nullptr, args.repo, in);
    if (gate_source != nullptr) *gate_source = gate.source;
    in.gate = gate.gate;
    RunOptions o = run::build_options(ws, op ? &*op : nullptr, args.repo, std::move(in));
    if (o.gate.empty()) {
        throw Error(fmt::format(
            "no gate could be inferred for {} — a run without a gate is a single unchecked pass reported as "
            "`passed`. Name one with --gate CMD (or `--gate true` to explicitly run ungated).",
            args.repo));
    }
    return o;
}

void cmd_run(Workspace& ws, const cli::RunArgs& args, Console io) {
    // From here on a Ctrl-C, SIGTERM or SIGHUP ends the turn or gate in flight and the run
    // closes cancelled: claude and the gate run in process groups of their own, which a
    // terminal's Ctrl-C does not reach, so tolvo must stop them itself. A second one ends
    // everything within two seconds.
    signals::install();
    signals::exit_on_second_stop(kInterruptedStatus);
    run::GateSource gate_source = run::GateSource::None;
    RunOptions options = run_options(ws, args, io.err, &gate_source);
    if (interrupted()) throw QuietExit{kInterruptedStatus};  // nothing started yet
    io.line(start_line(args.repo, options.gate, gate_source));
    const bool task_run = options.task.has_value();
    if (task_run) {
        // Kept before the task hears of the outcome, so that a close-out cut short is
        // finished with it.
        options.remember = queue::remember_run(ws, args.repo, options.task->id);
    }
    RunRecord rec = run::run_to_completion(std::move(options), ws, args.repo);
    if (!task_run) notify::run_outcome(rec);
    std::string checkout;
    try {
        checkout = ws.checkout(args.repo).string();
    } catch (const std::exception&) {
        // Forgotten during the run: the hint names no place.
    }
    io.out << "\n" << summary_line(rec) << "\n";
    if (std::optional<std::string> hint = review_hint(rec, checkout)) io.out << *hint << "\n";
    io.out.flush();
    // Whatever the run's status, the command did its job: the summary line tells the outcome.
    // A run the person interrupted ends as an interrupted command does.
    if (interrupted()) throw QuietExit{kInterruptedStatus};
}

}  // namespace tolvo::frame
