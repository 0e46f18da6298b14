/*
 * Merges the caller's choices, the repository's stanza and the wider operator settings into one
 * RunOptions value. build_options starts from the defaults of `make`, overwrites them field by
 * field, and relies on choose_gate and route_config for the gate and the routing. The operator
 * pointer may be null, so every read through it here is guarded and the defaults or the caller's
 * values then stand.
 */
#include "run/options_build.hpp"

#include <algorithm>
#include <utility>

#include "config/operator.hpp"
#include "config/remote.hpp"
#include "config/workspace.hpp"
#include "route.hpp"
#include "run/gate.hpp"
#include "text.hpp"

namespace tolvo::run {

GateChoice choose_gate(const workspace::Workspace& ws, const operator_::Operator* op, std::string_view repo,
                       const RunInputs& in) {
    // A gate of only spaces counts as not given at each step, so the search moves on to the next
    // source.
    if (!text::is_blank(in.gate)) return {in.gate, GateSource::Override};
    if (in.task && !text::is_blank(in.task->gate)) return {std::string(text::trim(in.task->gate)), GateSource::Task};
    const operator_::Repo* stanza = op != nullptr ? op->stanza(repo) : nullptr;
    if (stanza != nullptr && !text::is_blank(stanza->gate)) {
        return {std::string(text::trim(stanza->gate)), GateSource::Repository};
    }
    std::string inferred = infer_gate(ws, repo);
    if (!text::is_blank(inferred)) return {std::move(inferred), GateSource::Inferred};
    return {};
}

RouteConfig route_config(const operator_::Operator* op, std::string_view repo, RunMode mode) {
    RouteConfig c;
    if (op == nullptr) return c;
    c.ladder = operator_::resolved_ladder(*op, repo, mode);
    const operator_::Repo* stanza = op->stanza(repo);
    c.ollama = stanza != nullptr && stanza->ollama;
    c.free_models = op->ollama.models;
    return c;
}

namespace {

/// Auto-merge by the stanza: `merge = "auto"`, or a task whose kind `merge_kinds` names;
/// never for a triage run.
bool merges_itself(const operator_::Repo* stanza, const RunInputs& in) {
    // Tested first, so a triage run gets false even under `merge = "auto"`; only the caller's own
    // auto_merge can turn it on.
    if (in.mode == RunMode::Triage || stanza == nullptr) return false;
    if (stanza->merge == "auto") return true;
    const auto& kinds = stanza->merge_kinds;
    return in.task && std::find(kinds.begin(), kinds.end(), in.task->kind) != kinds.end();
}

}  // namespace

RunOptions build_options(const workspace::Workspace& ws, const operator_::Operator* op, std::string_view repo,
                         RunInputs in) {
    const operator_::Repo* stanza = op != nullptr ? op->stanza(repo) : nullptr;
    const std::optional<std::string> url = remote::remote_url(ws, repo, op);

    RouteConfig routing = route_config(op, repo, in.mode);
    RunOptions o = RunOptions::make();
    o.mode = in.mode;
    o.gate = choose_gate(ws, op, repo, in).gate;
    o.ladder = std::move(routing.ladder);
    if (!text::is_blank(in.ladder_floor)) o.ladder.floor = in.ladder_floor;
    if (in.claude_bin) o.claude_bin = std::move(*in.claude_bin);
    // The lists replace each other and are not joined: a caller's single sibling hides all of the
    // stanza's.
    o.siblings = !in.siblings.empty() ? std::move(in.siblings)
                                      : (stanza != nullptr ? stanza->siblings : std::vector<std::string>{});

    o.pr = in.pr || (stanza != nullptr && stanza->pr);
    // `pr` counts only beside an explicit choice: push = false with pr set still pushes, while
    // without a choice `[remote] push` alone decides.
    const bool push = in.push ? *in.push || o.pr : op != nullptr && op->remote.push;
    if (push) o.push_remote = url;
    if (op != nullptr && op->remote.sync) o.sync_remote = url;
    if (url) o.forge = remote::forge_of(op, repo, *url);
    // An explicit false from the caller wins over a stanza that would merge.
    o.auto_merge = in.auto_merge.value_or(merges_itself(stanza, in));

    o.budget_usd = in.budget_usd.value_or(route::effort_weight(in.task ? &*in.task : nullptr));
    if (in.max_iterations) o.max_iterations = *in.max_iterations;
    if (in.turn_timeout_secs) o.turn_timeout_secs = *in.turn_timeout_secs;
    else if (op != nullptr) o.turn_timeout_secs = op->daemon.turn_timeout_secs;
    if (in.gate_timeout_secs) o.gate_timeout_secs = *in.gate_timeout_secs;
    else if (stanza != nullptr && stanza->gate_timeout_secs) o.gate_timeout_secs = *stanza->gate_timeout_secs;

    o.ollama = routing.ollama;
    o.free_models = std::move(routing.free_models);
    if (op != nullptr) o.proposals = op->proposals;

    // Moving the task out has to stay below the calls that read it: choose_gate, merges_itself and
    // effort_weight would otherwise see a moved-from task.
    o.prompt = std::move(in.prompt);
    o.task = std::move(in.task);
    o.model = std::move(in.model);
    o.sandbox = in.sandbox;
    o.run_id = std::move(in.run_id);
    o.gate_slots = std::move(in.gate_slots);
    return o;
}

}  // namespace tolvo::run
