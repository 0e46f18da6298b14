/*
 * Decides whether a tool call may go ahead by running the guard script once for that call. The
 * call is described to the script as JSON on standard input, and its standard output is read only
 * after it ended in time and with success. Failures on the way become refusals with a reason, so
 * the caller gets a verdict and need not handle the guard's own errors.
 */
#include "ollama/turn_guard.hpp"

#include <fmt/core.h>

#include "base/child.hpp"
#include "error.hpp"
#include "ollama/turn_bash.hpp"
#include "text.hpp"

namespace tolvo::ollama_turn {

namespace fs = std::filesystem;

namespace {

GuardVerdict refused(std::string reason) { return GuardVerdict{false, std::move(reason)}; }

// 15000 ms gives "15 s", 1500 ms gives "1500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

/// The verdict the script's standard output gives.
GuardVerdict read_decision(std::string_view printed) {
    const std::string_view trimmed = text::trim(printed);
    // Silence is consent, but only from a script that exited with success, which the caller has
    // checked by now.
    if (trimmed.empty()) return GuardVerdict{true, ""};
    json::Value answer;
    try {
        answer = json::parse(trimmed);
    } catch (const json::ParseError&) {
        // Output that is not JSON refuses the call, whereas valid JSON without a decision allows
        // it.
        return refused("the guard said something unreadable");
    }
    const json::Value* hook = answer.find("hookSpecificOutput");
    if (hook == nullptr || !hook->is_object()) return GuardVerdict{true, ""};
    const json::Value* decision = hook->find("permissionDecision");
    // The match is exact: "deny" refuses, while "ask", "Deny" or a value that is not a string
    // allows.
    if (decision == nullptr || !decision->is_string() || decision->as_string() != "deny") return GuardVerdict{true, ""};
    const json::Value* reason = hook->find("permissionDecisionReason");
    return refused(reason != nullptr && reason->is_string() ? reason->as_string() : "denied");
}

}  // namespace

std::string guard_event(const fs::path& checkout, std::string_view tool_name, const json::Value& input) {
    json::Value event = json::Value::object();
    event.set("cwd", checkout.string());
    event.set("tool_input", input);
    event.set("tool_name", tool_name);
    // Sorting makes the text independent of the order in which members were set or sent by the
    // model.
    event.sort_keys();
    return json::dump(event);
}

GuardVerdict consult_guard(const std::optional<guard::GuardCommand>& guard, const fs::path& checkout,
                           std::string_view tool_name, const json::Value& input, std::stop_token stop,
                           std::chrono::milliseconds timeout) {
    // Checked first because the guard is dereferenced below.
    if (!guard) return refused("this run has no guard, so it has no tools");
    child::Spec spec;
    spec.argv = {guard->program.string(), guard->script.string()};
    spec.cwd = checkout;
    spec.stdin_bytes = guard_event(checkout, tool_name, input);
    // The environment the script has as the claude program's hook: no credentials.
    spec.env.remove = bash_env_removed();
    spec.timeout = timeout;
    spec.end_group = true;
    // Separates a script that never started from one that failed while running, which are reported
    // with different texts.
    bool started = false;
    spec.on_start = [&started](long long) { started = true; };

    child::Output out;
    try {
        out = child::run(spec, std::move(stop));
    } catch (const Error& e) {
        if (started) return refused(fmt::format("the guard failed ({})", e.message()));
        return refused(fmt::format("the guard could not start ({})", e.cause()));
    }
    // Timeout and stop come before the general exit check, which would otherwise hide them behind
    // a vaguer reason.
    if (out.exit.timed_out) return refused("the guard did not answer within " + limit_text(timeout));
    if (out.exit.stopped) return refused("the guard was stopped");
    // A script that prints a "deny" but exits with a failure still refuses, though its own reason
    // is not passed on.
    if (!out.exit.success()) return refused("the guard exited with an error");
    return read_decision(out.out);
}

}  // namespace tolvo::ollama_turn
