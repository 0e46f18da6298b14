/*
 * Drives a run by alternating model turns with gate runs until a gate passes, a limit is reached,
 * or the run is stopped or cannot work. The checkout is prepared and a gate step may end the run
 * before the loop starts. A pass picks a prompt, runs one turn on the current model and turns the
 * way it ended into a decision to continue, stop, cancel or give up. A failing gate supplies the
 * next prompt and influences the ladder's choice of model. Apart from the current model, what one
 * pass hands to the next lives in the shared run state, so the order of updates matters.
 */
#include "run/iterate.hpp"

#include <fmt/core.h>

#include <chrono>
#include <limits>
#include <system_error>

#include "base/progress.hpp"
#include "envfail.hpp"
#include "error.hpp"
#include "failsig.hpp"
#include "marker.hpp"
#include "prompt.hpp"
#include "records/record_dir.hpp"
#include "route.hpp"
#include "run/failure.hpp"
#include "run/first_gate.hpp"
#include "run/gate.hpp"
#include "run/gate_report.hpp"
#include "run/prepare.hpp"
#include "run/push_branch.hpp"
#include "run/state.hpp"
#include "run/sweep.hpp"
#include "run/turn.hpp"
#include "run/winddown.hpp"
#include "taskprompt.hpp"
#include "tasks/taskstore.hpp"
#include "text.hpp"

namespace tolvo::run {

namespace fs = std::filesystem;

namespace {

/// A turn at or above this many prompt tokens works within 80% of a 200000-token window.
constexpr std::uint64_t kPressureTokens = 160000;

/// A preparation that takes longer than this tells the person it is still at work.
constexpr std::chrono::seconds kSlowPreparation{1};

void log(const RunState& state, std::string_view text) { record::log(state.run_dir, text); }

// Task and triage modes read the task list when the prompt is built, so it reflects the tasks
// stored at that moment. No prompt, as in task mode without a task, makes the loop end with
// nothing left to do.
std::optional<std::string> first_prompt(const RunState& state) {
    switch (state.options.mode) {
    case RunMode::Prompt: return state.options.prompt;
    case RunMode::Task: {
        if (!state.task) return std::nullopt;
        const TaskList list = taskstore::list_tasks(state.workspace.home, state.repo);
        return taskprompt::task_prompt(*state.task, list.tasks);
    }
    case RunMode::Triage: {
        const TaskList list = taskstore::list_tasks(state.workspace.home, state.repo);
        std::vector<std::string> titles;
        for (const Task& t : taskprompt::retain_open_tasks(list.tasks)) titles.push_back(t.title);
        return taskprompt::triage_prompt(state.options.prompt, titles);
    }
    case RunMode::Incident: return prompt::incident(state.options.prompt);
    case RunMode::Fix:
        // A fix run reaches its first turn only after its gate failed.
        return std::nullopt;
    }
    return std::nullopt;
}

std::uint64_t latency_ms(std::chrono::steady_clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

/// The turn as the record keeps it; `gate` empty for a turn that stepped aside.
Turn turn_record(const RunState& state, const std::string& model, const TurnOutcome& out, std::uint64_t latency,
                 std::string gate, bool pressure) {
    Turn t;
    t.n = state.iterations;
    t.model = model;
    t.cost_usd = out.cost_usd;
    // Without a gate verdict the turn is recorded as not ok even if the model call itself
    // succeeded, as happens when a stop request ends the gate.
    t.ok = gate.empty() ? false : out.ok();
    t.commits = state.commits;
    t.usage = out.usage;
    t.context_pressure = pressure;
    t.vendor = route::split_vendor(model).first;
    t.latency_ms = latency;
    t.tool_calls = out.tool_calls;
    t.refused = out.refused;
    t.error = out.kind ? std::string(word(*out.kind)) : std::string();
    if (!gate.empty() && out.windows) {
        t.window_5h = out.windows->window_5h;
        t.window_7d = out.windows->window_7d;
        t.resets_5h = out.windows->resets_5h;
        t.resets_7d = out.windows->resets_7d;
    }
    // Moved last, because the `ok` flag and the window figures above still test whether `gate` is
    // empty.
    t.gate = std::move(gate);
    return t;
}

/// Where a turn led: on to the next iteration, to the end of the loop, to the end of a run
/// that was asked to stop, or to the end of a run that cannot work on this machine.
enum class Next { Continue, Stop, Cancel, Misconfigured };

/// The loop's own state beside the run's: the current model.
class Loop {
public:
    explicit Loop(RunState& state) : s_(state), model_(state.ladder.current()) {}

    RunStatus run();

private:
    Next turn(const std::string& prompt);
    Next step_aside(const TurnOutcome& out, std::uint64_t latency, const std::string& prompt);
    Next never_ran(const TurnOutcome& out);
    Next misconfigured(const TurnOutcome& out);
    Next stopped();
    Next normal(const TurnOutcome& out, std::uint64_t latency);
    void stop_failed();
    /// The run's `cancel` file exists, or its stop was requested.
    bool cancel_asked() const { return is_cancelled(s_.run_dir) || s_.options.stop.stop_requested(); }
    RunStatus cancel();
    RunStatus finish();

    RunState& s_;
    // A copy of the ladder's current rung. It must be reassigned whenever the ladder hands out
    // another model, or turns would go on running on the old one.
    std::string model_;
};

RunStatus Loop::run() {
    log(s_, s_.ladder.describe());
    while (s_.iterations < s_.options.max_iterations) {
        if (cancel_asked()) return cancel();
        if (budget_spent(s_.options.budget_usd, s_.cost_usd)) {
            log(s_, fmt::format("budget exhausted at ${:.2f}", s_.cost_usd));
            break;
        }
        std::optional<std::string> prompt;
        if (s_.pending_prompt) {
            prompt = std::move(s_.pending_prompt);
            // Moving out of an optional leaves it engaged, so without the reset the next pass
            // would find a pending prompt with moved-from text.
            s_.pending_prompt.reset();
        } else {
            prompt = next_prompt(s_);
        }
        if (!prompt) {
            log(s_, "nothing left to do");
            break;
        }
        const Next next = turn(*prompt);
        if (next == Next::Cancel) return cancel();
        if (next == Next::Misconfigured) return RunStatus::Misconfigured;
        if (next == Next::Stop) break;
    }
    return finish();
}

RunStatus Loop::cancel() {
    log(s_, "cancelled");
    push_branch(s_);
    return RunStatus::Cancelled;
}

Next Loop::turn(const std::string& prompt) {
    // Counted before the model runs, so a turn that steps aside also uses up one of the allowed
    // iterations.
    s_.iterations += 1;
    s_.record.model = model_;
    log(s_, fmt::format("iteration {} · {}", s_.iterations, model_));
    checkpoint(s_);
    if (s_.record.start_model.empty()) s_.record.start_model = model_;
    const auto start = std::chrono::steady_clock::now();

    TurnOutcome out = model_turn(s_, model_, prompt);

    const std::uint64_t latency = latency_ms(std::chrono::steady_clock::now() - start);
    const bool ollama = route::split_vendor(model_).first == "ollama";
    // Added before the outcome is examined, so turns that step aside or fail also count against
    // the budget.
    s_.cost_usd += out.cost_usd;
    if (!out.final_text.empty()) {
        s_.final_text = out.final_text;
        std::string verdict = marker::final_marker(out.final_text);
        // A text without a marker leaves an earlier verdict standing.
        if (!verdict.empty()) s_.record.verdict = std::move(verdict);
        log(s_, "tolvo: " + text::clip(out.final_text, 400));
    }
    switch (out.end) {
    case TurnEnd::Completed:
    case TurnEnd::TimedOut:
    case TurnEnd::Failed: return normal(out, latency);
    case TurnEnd::CannotServe: return step_aside(out, latency, prompt);
    case TurnEnd::RateLimited:
    // On an ollama model these two failures move the run to another rung; on other vendors they
    // end it.
    case TurnEnd::Transport: return ollama ? step_aside(out, latency, prompt) : never_ran(out);
    case TurnEnd::Stopped: return stopped();
    case TurnEnd::Misconfigured: return misconfigured(out);
    case TurnEnd::CouldNotRun: break;
    }
    // A model whose program cannot be run ends the run with the reason.
    throw Error(out.error);
}

// Records the turn without running a gate, then retries the same prompt on the next rung.
// `last_gate` and the gate output stay as they were, so the failure of this model is not mistaken
// for a failure of the code.
Next Loop::step_aside(const TurnOutcome& out, std::uint64_t latency, const std::string& prompt) {
    s_.record.usage.add_assign(out.usage);
    s_.record.turns.push_back(turn_record(s_, model_, out, latency, "", false));
    if (std::optional<std::string> next = s_.ladder.step_aside()) {
        log(s_, fmt::format("{} — {} cannot serve this run; moving to {} (not a climb)", out.error, model_, *next));
        model_ = std::move(*next);
        // Needed because the iteration count is no longer zero: after a first turn that stepped
        // aside, `next_prompt` would give none and the run would end without the work being tried.
        s_.pending_prompt = prompt;
        checkpoint(s_);
        return Next::Continue;
    }
    log(s_, fmt::format("{} — and there is no rung to move to; stopping", out.error));
    stop_failed();
    return Next::Stop;
}

// Unlike a step aside, this adds neither a turn nor its usage to the record, though any cost was
// already added in `turn`.
Next Loop::never_ran(const TurnOutcome& out) {
    log(s_, fmt::format("{} — the turn never really happened, so it does not climb the ladder; stopping the run",
                        out.error));
    stop_failed();
    return Next::Stop;
}

Next Loop::misconfigured(const TurnOutcome& out) {
    // Nothing of the turn is kept, and no other model or later try would fare better: the
    // person is told what to fix, and the task is not charged an attempt.
    log(s_, "misconfigured: " + out.error);
    s_.misconfigured = out.error;
    s_.final_text = "misconfigured: " + out.error;
    return Next::Misconfigured;
}

Next Loop::stopped() {
    // What the model did before it was stopped stays on the branch, as after `tolvo cancel`.
    log(s_, "the turn was stopped");
    sweep(s_);
    s_.commits = commits_ahead(s_);
    return Next::Cancel;
}

// Sweeps before counting commits, so that the count includes what the sweep commits. The `stopped`
// flag makes `finish` skip the summary and report a failure whatever the last gate said.
void Loop::stop_failed() {
    sweep(s_);
    s_.commits = commits_ahead(s_);
    s_.stopped = true;
}

// Handles completed, failed and timed-out turns alike: the gate judges the checkout, not how the
// model exited, so a turn that timed out can still pass the run. The checks after the gate go from
// most to least decisive: pass, the model's own verdict, an environment failure, then the ladder.
Next Loop::normal(const TurnOutcome& out, std::uint64_t latency) {
    sweep(s_);
    s_.commits = commits_ahead(s_);
    GateResult gate = run_announced_gate(gate_run(s_), s_.run_dir);
    if (gate.stopped) {
        // The turn happened and is accounted for; its gate gave no verdict.
        s_.record.usage.add_assign(out.usage);
        s_.record.turns.push_back(turn_record(s_, model_, out, latency, "", false));
        checkpoint(s_);
        return Next::Cancel;
    }
    // Saved before the new output replaces it, since the progress test below compares the two.
    const std::string previous = std::move(s_.gate_output);
    s_.last_gate = gate.passed;
    s_.gate_output = std::move(gate.output);
    if (gate.passed) log(s_, "gate: pass");
    else report_failed_gate(s_.run_dir, "gate: FAIL", s_.gate_output, s_.iterations);
    s_.record.usage.add_assign(out.usage);
    const std::uint64_t tokens = prompt_tokens(out.usage);
    const bool pressure = tokens >= kPressureTokens;
    if (pressure) {
        s_.record.context_pressure_turns += 1;
        log(s_, fmt::format("turn {} used {} prompt tokens — within {}% of the {} context window", s_.iterations,
                            tokens, 80, 200000));
    }
    s_.record.turns.push_back(turn_record(s_, model_, out, latency, gate.passed ? "pass" : "fail", pressure));
    checkpoint(s_);

    if (gate.passed) return Next::Stop;
    if (!s_.record.verdict.empty()) {
        log(s_, fmt::format("the model reported {} — stopping", s_.record.verdict));
        return Next::Stop;
    }
    const std::string work = s_.work_dir.string();
    if (std::optional<std::string> line = envfail::classify(s_.options.gate, work, s_.gate_output)) {
        log(s_, fmt::format("gate fails on the environment — {} — stopping rather than escalating", *line));
        // A verdict set here also keeps `finish` from asking for a summary, which would spend
        // another model call on a failure already explained.
        s_.record.verdict = "blocked";
        s_.final_text = fmt::format(
            "BLOCKED: the gate `{}` fails on what looks like the environment, not the code — no further turns were "
            "spent climbing the ladder for this. Matched: {}\n\nFull gate output:\n\n{}",
            s_.options.gate, *line, s_.gate_output);
        return Next::Stop;
    }
    // Progress means only that the failure signature changed, not that fewer things fail. Two
    // gates in a row with the same signature give false, and the ladder may then climb or run out.
    const bool progress = failsig::failure_signature(work, s_.gate_output) !=
                          failsig::failure_signature(work, previous);
    std::optional<std::string> next = s_.ladder.record_turn(progress);
    if (!next) {
        log(s_,
            "no progress, and the ladder is out of rungs — stopping rather than spending the iteration cap on a loop");
        return Next::Stop;
    }
    if (*next != model_) {
        log(s_, fmt::format("no progress on {} — escalating to {}", model_, *next));
        model_ = std::move(*next);
    }
    if (!out.ok()) log(s_, "claude exited non-zero");
    if (out.end == TurnEnd::TimedOut) {
        log(s_, "turn killed due to timeout — a hung stream must not wedge the run");
        return Next::Stop;
    }
    return Next::Continue;
}

// Before any gate has run, `last_gate` equals neither false nor true, so no summary is asked for
// and the status is exhausted. The stop request is tested again after the summary because that is
// a further model call during which it can arrive.
RunStatus Loop::finish() {
    if (s_.options.stop.stop_requested()) return cancel();
    if (s_.last_gate == false && s_.record.verdict.empty() && !s_.stopped &&
        !budget_spent(s_.options.budget_usd, s_.cost_usd)) {
        ask_summary(s_, model_);
        if (s_.options.stop.stop_requested()) return cancel();
    }
    close_todo_item(s_);
    push_branch(s_);
    if (s_.stopped) return RunStatus::Failed;
    // A run whose gate never ran after a turn (every turn stepped aside, or nothing to do)
    // proved nothing: it is not credited with a pass.
    return s_.last_gate == true ? RunStatus::Passed : RunStatus::Exhausted;
}

}  // namespace

// Follows links and accepts any file type, so a directory named `cancel` counts, while a dangling
// link does not.
bool is_cancelled(const fs::path& run_dir) {
    std::error_code ec;
    const fs::file_status st = fs::status(run_dir / "cancel", ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// The failed gate is tested before the iteration count, so a gate that failed before the first
// turn replaces the mode's own prompt. This is what gives a fix run its first prompt.
std::optional<std::string> next_prompt(const RunState& state) {
    if (state.last_gate == false) return prompt::gate_failing(state.options.gate, state.gate_output);
    if (state.iterations != 0) return std::nullopt;
    return first_prompt(state);
}

std::uint64_t prompt_tokens(const Usage& usage) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = usage.input_tokens;
    for (std::uint64_t part : {usage.cache_read_tokens, usage.cache_creation_tokens}) {
        // Compares against the room left before adding, so the sum cannot wrap. With a total 5
        // below the maximum and a part of 10, 10 > 5 yields the maximum. Ordinary figures just add
        // up: 100000 input, 50000 cache-read and 12000 cache-creation tokens give 162000, which
        // `normal` flags as context pressure.
        total = part > kMax - total ? kMax : total + part;
    }
    return total;
}

RunStatus iterate(RunState& state) {
    // A run that could not start its first turn must not clone first: say so and stop.
    if (route::split_vendor(state.ladder.current()).first != "ollama") {
        if (std::optional<std::string> missing = claude_not_found(state.options.claude_bin)) {
            log(state, "misconfigured: " + *missing);
            state.misconfigured = *missing;
            state.final_text = "misconfigured: " + *missing;
            return RunStatus::Misconfigured;
        }
    }
    {
        // The enclosing braces end the notice's life with the preparation, before the gate step
        // begins.
        const progress::Delayed notice(kSlowPreparation, [&state] { log(state, "preparing the work checkout …"); });
        prepare_checkout(state);
    }
    // A status returned here ends the run before the loop is built, so neither `finish` nor
    // `cancel` runs for it.
    if (const std::optional<RunStatus> ended = gate_before_first_turn(state)) return *ended;
    return Loop(state).run();
}

}  // namespace tolvo::run
