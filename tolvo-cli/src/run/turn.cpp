#include "run/turn.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <tuple>

#include <unistd.h>

#include "base/child.hpp"
#include "base/signals.hpp"
#include "ollama/client_error.hpp"
#include "ollama/endpoint.hpp"
#include "ollama/turn.hpp"
#include "clock.hpp"
#include "error.hpp"
#include "prompt.hpp"
#include "records/record_dir.hpp"
#include "records/record_liveness.hpp"
#include "route.hpp"
#include "run/failure.hpp"
#include "run/state.hpp"
#include "run/stream.hpp"
#include "text.hpp"

namespace tolvo::run {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr unsigned kMaxRetries = 4;
/// A rejected window further away than this is not waited for.
constexpr std::int64_t kLongestWindowWait = 120;

/// The most whole seconds a time limit can hold in milliseconds without overflowing.
constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);

/// Whole seconds as a deadline the child layer can hold without overflowing.
milliseconds limit_of(std::uint64_t secs) {
    return milliseconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs) * 1000));
}

void record_child(RunState& state, long long pid) {
    if (pid <= 0 || pid > std::numeric_limits<std::uint32_t>::max()) return;
    const auto id = static_cast<std::uint32_t>(pid);
    state.record.claude_pid = id;
    state.record.claude_pid_started = record::process_started(id);
    checkpoint(state);
}

TurnOutcome claude_attempt(const TurnRun& run) {
    TurnOutcome out;
    const fs::path settings = run.work / ".claude" / "settings.local.json";
    const std::string preamble = prompt::system_preamble(child::which("git").has_value());

    child::Spec spec;
    spec.argv.push_back(run.claude_bin);
    for (auto& a : claude_args(settings.string(), preamble, run.model, budget_left(run.budget_usd, run.spent_usd))) {
        spec.argv.push_back(std::move(a));
    }
    spec.cwd = run.work;
    spec.env.remove = claude_env_removed();
    spec.stdin_bytes = run.prompt;
    spec.timeout = limit_of(run.timeout_secs);
    spec.on_start = run.on_start;
    // A tool call it left running in the background (a server, `sleep 600 &`) ends with it.
    spec.end_group = true;

    StreamReader reader(run.run_dir / "transcript.jsonl", run.run_dir, out);
    LineTail stderr_tail;
    // A sandboxed turn whose program says its sandbox is off is stopped at that line, which it
    // prints as it starts: no command of the turn runs unconfined.
    std::optional<std::string> unconfined;
    std::stop_source halt;
    const std::stop_callback forward(run.stop, [&halt] { halt.request_stop(); });
    child::Exit exit;
    try {
        exit = child::run_streaming(
            spec,
            [&](const child::Line& line) {
                if (!line.is_stderr) {
                    reader.line(line.text, line.cut);
                    return;
                }
                stderr_tail.push(line.text);
                if (run.sandbox && !unconfined) {
                    unconfined = sandbox_disabled(line.text);
                    if (unconfined) halt.request_stop();
                }
            },
            halt.get_token());
    } catch (const std::exception& e) {
        out.end = TurnEnd::CouldNotRun;
        out.error = to_error(e).message();
        return out;
    }
    reader.finish();
    if (unconfined) {
        out.end = TurnEnd::Misconfigured;
        out.error = std::move(*unconfined);
        return out;
    }
    // The turn must not outlive the run that pays for it: a stop ends its whole group.
    if (exit.stopped) {
        out.end = TurnEnd::Stopped;
        return out;
    }
    if (exit.timed_out) {
        record::log(run.run_dir,
                    fmt::format("turn killed after {}s — a hung stream must not wedge the run", run.timeout_secs));
        out.end = TurnEnd::TimedOut;
        return out;
    }
    if (exit.success()) {
        out.end = TurnEnd::Completed;
        return out;
    }
    out.end = TurnEnd::Failed;

    // Empty lines before the first words say nothing: the joined text starts at that line.
    std::vector<std::string> lines = stderr_tail.lines();
    lines.erase(lines.begin(),
                std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); }));
    const std::string joined = text::join(lines, " | ");
    if (!joined.empty()) record::log(run.run_dir, "claude stderr: " + text::clip(joined, 500));
    // What no retry and no other model can cure comes first: an API error of that kind reads
    // like a network failure to the phrases below.
    if (std::optional<std::string> why = claude_misconfigured(joined, out)) {
        out.end = TurnEnd::Misconfigured;
        out.error = std::move(*why);
        return out;
    }
    if (claude_model_not_found(out)) {
        out.end = TurnEnd::CannotServe;
        out.kind = FailureKind::NotFound;
        out.error = "model not found";
        return out;
    }
    const std::string classified = joined + " | " + (out.is_error ? out.final_text : std::string());
    if (const std::optional<TurnEnd> end = classify_turn_failure(classified, out.rate_limited_until.has_value())) {
        out.end = *end;
        out.kind = failure_kind(*end);
        out.error = std::string(failure_label(*end));
    }
    return out;
}

TurnOutcome attempt(const TurnRun& run) {
    auto [vendor, name] = route::split_vendor(run.model);
    if (vendor == "ollama") return ollama_attempt(run, name);
    return claude_attempt(run);
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
}

std::string reset_time(std::int64_t unix_secs) {
    // The clock counts nanoseconds in 64 bits: a reset past 2262 is shown as that year's.
    constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    return clock::rfc3339(clock::Timestamp(std::chrono::seconds(std::min(unix_secs, kLatest))));
}

}  // namespace

std::vector<std::string> claude_args(const std::string& settings_path, const std::string& preamble,
                                     const std::string& model, const std::string& budget) {
    // Only the person's own settings beside the run's (`--setting-sources user`): a
    // repository's settings files could turn the guard's hook off, rewrite a command it
    // approved, or start programs of their own. WebFetch and WebSearch reach other hosts, and
    // the guard's hook is not asked about them.
    return {"-p",
            "--output-format",
            "stream-json",
            "--verbose",
            "--permission-mode",
            "bypassPermissions",
            "--settings",
            settings_path,
            "--setting-sources",
            "user",
            "--append-system-prompt",
            preamble,
            "--model",
            model,
            "--max-budget-usd",
            budget,
            "--disallowed-tools",
            "AskUserQuestion",
            "ExitPlanMode",
            "WebFetch",
            "WebSearch"};
}

std::string budget_left(double budget_usd, double spent_usd) {
    double left = budget_usd - spent_usd;
    // The program refuses a budget of 0.00; a run with less than this left starts no turn.
    if (!(left > kLeastTurnBudgetUsd)) left = kLeastTurnBudgetUsd;  // also NaN
    return fmt::format("{:.2f}", left);
}

bool budget_spent(double budget_usd, double spent_usd) { return !(budget_usd - spent_usd >= kSpentBelowUsd); }

const std::vector<std::string>& claude_env_removed() {
    static const std::vector<std::string> kRemoved{
        "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "TOLVO_GIT_TOKEN", "GH_TOKEN", "OLLAMA_API_KEY",
        "GIT_DIR",           "GIT_WORK_TREE",        "GIT_INDEX_FILE",
    };
    return kRemoved;
}

TurnOutcome ollama_attempt(const TurnRun& run, std::string_view name) {
    TurnOutcome out;
    ollama_turn::OllamaTurnRequest request;
    try {
        request.endpoint = ollama::endpoint(run.home);
    } catch (const Error& e) {
        out.end = TurnEnd::CannotServe;
        out.kind = FailureKind::Auth;
        out.error = e.message();
        return out;
    }
    request.model = std::string(name);
    request.checkout = run.work;
    request.system = ollama_turn::system_prompt(prompt::system_preamble(child::which("git").has_value()));
    request.prompt = run.prompt;
    const child::Interpreter shell = child::shell();
    request.shell = shell.program;
    request.shell_flag = shell.flag;
    request.guard = run.guard;
    request.deadline = std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(run.timeout_secs, kMaxSecs)));
    request.max_rounds = ollama_turn::kMaxRounds;

    ollama_turn::OllamaTurnResult result;
    try {
        result = ollama_turn::run_blocking(run.run_dir, request, run.stop);
    } catch (const std::exception& e) {
        record::log(run.run_dir, "the ollama turn failed inside: " + to_error(e).message());
        out.end = TurnEnd::CouldNotRun;
        out.error = "the ollama turn panicked";
        return out;
    }
    out.final_text = std::move(result.text);
    out.usage.input_tokens = result.input_tokens;
    out.usage.output_tokens = result.output_tokens;
    out.tool_calls = result.tool_calls;
    out.refused = result.refused;
    if (result.stopped) {
        out.end = TurnEnd::Stopped;
    } else if (result.error) {
        std::tie(out.end, out.kind) = ollama_failure(*result.error);
        out.error = result.error->display();
    } else if (result.timed_out) {
        out.end = TurnEnd::TimedOut;
    } else {
        out.end = result.completed ? TurnEnd::Completed : TurnEnd::Failed;
    }
    return out;
}

TurnOutcome model_turn(const TurnRun& run) {
    const std::uint64_t base = retry_base_ms(std::getenv("TOLVO_RETRY_BASE_MS"));
    double carried = 0.0;
    for (unsigned k = 0;; ++k) {
        TurnOutcome out = attempt(run);
        out.cost_usd += carried;
        if (!out.retryable() || k >= kMaxRetries) return out;

        std::uint64_t delay = jitter(retry_delay_ms(base, k));
        if (out.rate_limited_until) {
            const std::int64_t now = unix_now();
            const std::int64_t until = *out.rate_limited_until;
            if (until > now) {
                if (until - now > kLongestWindowWait) {
                    out.error = fmt::format("{} — the window resets at {}, too far to wait", out.error,
                                            reset_time(until));
                    return out;
                }
                delay = static_cast<std::uint64_t>(until - now + 1) * 1000;
            }
        }
        record::log(run.run_dir, fmt::format("{} — retry {}/{} on {} in {:.1f}s (not a climb)", out.error, k + 1,
                                             kMaxRetries, run.model, static_cast<double>(delay) / 1000.0));
        carried = out.cost_usd;
        const std::uint64_t capped = std::min<std::uint64_t>(delay, std::numeric_limits<std::int64_t>::max());
        if (!signals::sleep_for(milliseconds(static_cast<std::int64_t>(capped)), run.stop)) {
            out.end = TurnEnd::Stopped;
            return out;
        }
    }
}

std::optional<std::string> claude_not_found(const std::string& program) {
    constexpr std::string_view kRemedy =
        "install Claude Code, or name the program with --claude-bin (TOLVO_CLAUDE_BIN for the loop and the daemon)";
    // The test the child layer's start makes: a regular file this process may execute.
    const auto runnable = [](const fs::path& file) {
        std::error_code ec;
        return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
    };
    if (program.find('/') != std::string::npos) {
        if (runnable(program)) return std::nullopt;
        return fmt::format("the claude program {} is not an executable file — {}", program, kRemedy);
    }
    const char* path = std::getenv("PATH");
    if (path != nullptr && !program.empty()) {
        for (const std::string& dir : child::path_dirs(path))
            if (runnable(fs::path(dir) / program)) return std::nullopt;
    }
    return fmt::format("the claude program `{}` is not on PATH ({}) — {}", program,
                       path != nullptr ? path : "PATH is unset", kRemedy);
}

TurnOutcome model_turn(RunState& state, std::string_view model, std::string_view prompt) {
    TurnRun run;
    run.model = std::string(model);
    run.prompt = std::string(prompt);
    run.claude_bin = state.options.claude_bin;
    run.work = state.work_dir;
    run.run_dir = state.run_dir;
    run.home = state.workspace.home;
    run.budget_usd = state.options.budget_usd;
    run.spent_usd = state.cost_usd;
    run.timeout_secs = state.options.turn_timeout_secs;
    run.guard = state.guard;
    run.sandbox = state.options.sandbox;
    run.stop = state.options.stop;
    run.on_start = [&state](long long pid) { record_child(state, pid); };
    return model_turn(run);
}

}  // namespace tolvo::run
