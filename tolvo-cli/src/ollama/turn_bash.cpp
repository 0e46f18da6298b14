/*
 * Runs one command string through the given shell and turns its output and its way of ending into
 * a tool result. Unusable input is turned away before a process is set up. The two output streams
 * are collected apart while the command runs, then joined with a closing note on how it failed.
 * For a command that ran, that note also decides the error flag.
 */
#include "ollama/turn_bash.hpp"

#include <fmt/core.h>

#include "base/child.hpp"
#include "error.hpp"
#include "ollama/turn_clip.hpp"
#include "text.hpp"

namespace tolvo::ollama_turn {

namespace fs = std::filesystem;

namespace {

// Whole seconds print without a fraction, others with one decimal: 600000 ms gives "600", 1500 ms
// gives "1.5".
std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) : fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0);
}

/// The note after the output of a command that did not succeed; empty for a success.
std::string end_note(const child::Exit& exit, std::chrono::milliseconds limit) {
    // The order matters: a killed command is not a success either, so its cause is tested before
    // the exit code.
    if (exit.timed_out) return fmt::format("\n(killed after {}s)", seconds_text(limit));
    if (exit.stopped) return "\n(stopped)";
    if (exit.success()) return {};
    if (exit.exited) return fmt::format("\n(exit {})", exit.code);
    return "\n(exit by signal)";
}

}  // namespace

// The guard's script is started without these variables too, so a change here reaches both.
const std::vector<std::string>& bash_env_removed() {
    static const std::vector<std::string> kRemoved{
        "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_OAUTH_TOKEN", "OLLAMA_API_KEY",
        "GIT_DIR",           "GIT_WORK_TREE",        "GIT_INDEX_FILE",     "TOLVO_GIT_TOKEN",         "GH_TOKEN",
    };
    return kRemoved;
}

ToolOutcome tool_bash(const fs::path& checkout, const fs::path& shell, std::string_view shell_flag,
                      const json::Value& input, std::stop_token stop, const BashLimits& limits) {
    const std::string command = string_arg(input, "command");
    if (text::is_blank(command)) return ToolOutcome{"command is empty", true, false};
    // A program receives its arguments as NUL-terminated strings, so the shell would see only the
    // part before the NUL.
    if (command.find('\0') != std::string::npos) return ToolOutcome{"command holds a NUL character", true, false};

    child::Spec spec;
    spec.argv = {shell.string(), std::string(shell_flag), command};
    spec.cwd = checkout;
    spec.env.remove = bash_env_removed();
    spec.timeout = limits.run;
    spec.kill_grace = limits.drain;
    spec.end_group = true;
    // Tells the handler below whether an error came before or after the process started.
    bool started = false;
    spec.on_start = [&started](long long) { started = true; };

    // One collector per stream: a UTF-8 sequence split between two chunks must not be joined with
    // bytes of the other stream.
    KeptOutput out, err;
    child::Exit exit;
    try {
        exit = child::run_chunks(
            spec, [&](std::string_view bytes, bool is_stderr) { (is_stderr ? err : out).feed(bytes); },
            std::move(stop));
    } catch (const Error& e) {
        if (started) return ToolOutcome{"waiting for the shell: " + e.message(), true, false};
        return ToolOutcome{"cannot start the shell: " + e.cause(), true, false};
    }

    const KeptText stdout_text = out.finish();
    const KeptText stderr_text = err.finish();
    // With "a" on standard output and "b" on standard error the result is "a\nb"; after "a\n" no
    // line feed is added.
    const KeptText separator = KeptText::of(
        !stderr_text.blank() && !stdout_text.empty() && !stdout_text.ends_with_newline() ? "\n" : "");
    const KeptText none;
    const KeptText note = KeptText::of(end_note(exit, limits.run));
    const bool ok = note.empty();
    if (ok && stdout_text.blank() && stderr_text.blank()) return ToolOutcome{"(no output)", false, false};
    // The note goes last so that clipping keeps it: 20000 characters of output plus the 9 of
    // "\n(exit 1)" lose 4009 from the middle.
    return ToolOutcome{clip_parts({&stdout_text, &separator, stderr_text.blank() ? &none : &stderr_text, &note}), !ok,
                       false};
}

}  // namespace tolvo::ollama_turn
