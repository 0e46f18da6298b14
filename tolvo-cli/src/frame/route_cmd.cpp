// The route command: policy edits, the policy table and one routing decision shown.
#include "frame/route_cmd.hpp"

#include <algorithm>
#include <ostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "config/operator.hpp"
#include "error.hpp"
#include "ladder.hpp"
#include "records/db.hpp"
#include "route.hpp"
#include "run/options_build.hpp"
#include "run/router.hpp"
#include "runmode.hpp"
#include "task.hpp"
#include "tasks/taskstore.hpp"
#include "text.hpp"

namespace tolvo::frame {

namespace {

// The router's tunable weights as policy rows: the seven keys, in the order they are shown.
struct PolicyKey {
    std::string_view key;
    std::string_view help;
    double (*value)(const RouteWeights& w);
};

constexpr PolicyKey kPolicyKeys[] = {
    {"bar", "score a free model must reach to start the run (0..1)", [](const RouteWeights& w) { return w.bar; }},
    {"w_fit", "weight of the model table's fit", [](const RouteWeights& w) { return w.w_fit; }},
    {"w_bench", "weight of the bench pass rate", [](const RouteWeights& w) { return w.w_bench; }},
    {"w_learned", "weight of the learned own-rung pass rate", [](const RouteWeights& w) { return w.w_learned; }},
    {"w_speed", "weight of speed", [](const RouteWeights& w) { return w.w_speed; }},
    {"min_runs", "runs in a bucket before the learned rate counts",
     [](const RouteWeights& w) { return static_cast<double>(w.min_runs); }},
    {"demote_margin", "how far under Claude's best a learned rate may fall before demotion",
     [](const RouteWeights& w) { return w.demote_margin; }},
};

// The estimate of a prompt's size that the context-window check sees for a shown decision.
constexpr std::uint64_t kPromptTokens = 2000;

bool is_policy_key(std::string_view key) {
    return std::any_of(std::begin(kPolicyKeys), std::end(kPolicyKeys),
                       [&](const PolicyKey& k) { return k.key == key; });
}

std::string policy_keys() {
    std::vector<std::string_view> keys;
    for (const auto& k : kPolicyKeys) keys.push_back(k.key);
    return text::join(keys, ", ");
}

// One `--set KEY=VALUE`: checked whole before its row is written.
void set_row(db::Store& store, std::string_view item) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) throw Error(fmt::format("--set wants KEY=VALUE, got `{}`", item));
    const std::string_view raw_key = item.substr(0, eq);
    const std::string_view raw_value = item.substr(eq + 1);
    const std::string_view key = text::trim(raw_key);
    if (!is_policy_key(key)) {
        throw Error(fmt::format("unknown policy key `{}` — one of: {}", raw_key, policy_keys()));
    }
    // The router ignores a row that reads as no finite number; the table would still mark it
    // set, so such a value is refused here.
    if (!route::policy_value(raw_value)) throw Error(fmt::format("`{}` is not a number", raw_value));
    db::set_policy(store, key, std::string(text::trim(raw_value)));
}

void print_policy(const Console& io, const std::map<std::string, std::string>& rows) {
    const RouteWeights w = route::weights_from_policy(RouteWeights::defaults(), rows);
    io.line("policy (store rows override the defaults; `--set key=value`):");
    for (const auto& k : kPolicyKeys) {
        io.line(fmt::format("  {}{} {} {}", rows.contains(std::string(k.key)) ? "*" : " ", text::pad_right(k.key, 14),
                            text::pad_right(text::plain_decimal(k.value(w)), 6), k.help));
    }
}

// The kind and effort the decision is for: the task's own with `--task`, else the flags'.
std::pair<std::string, std::string> kind_and_effort(const Workspace& ws, const std::string& repo,
                                                    const cli::RouteArgs& args) {
    if (!args.task) return {args.kind, args.effort};
    const std::string id = task::normalize_id(*args.task);
    // The store lists nothing for a name that breaks the repository-name rule, so such a
    // name never reaches a path.
    const TaskList list = taskstore::list_tasks(ws.home, repo);
    auto t = std::find_if(list.tasks.begin(), list.tasks.end(), [&](const Task& x) { return x.id == id; });
    if (t == list.tasks.end()) throw Error(fmt::format("no task {} in {}", *args.task, repo));
    return {t->kind, t->effort};
}

}  // namespace

void cmd_route(Workspace& ws, const cli::RouteArgs& args, Console io) {
    std::map<std::string, std::string> rows;
    {
        db::Store store = db::open(ws.home);
        for (const auto& item : args.set) set_row(store, item);
        for (const auto& key : args.unset) db::set_policy(store, text::trim(key), std::nullopt);
        rows = db::policy(store);
    }
    print_policy(io, rows);
    if (!args.repo) return;
    const std::string& repo = *args.repo;

    auto [kind, effort] = kind_and_effort(ws, repo, args);
    const std::optional<RunMode> mode = runmode::parse(args.mode);
    if (!mode) throw Error(fmt::format("unknown mode `{}`", args.mode));

    // What a run of that mode would take from operator.toml (the defaults without a usable one).
    const std::optional<Operator> op = operator_::load_optional(ws.home);
    const run::RouteConfig config = run::route_config(op ? &*op : nullptr, repo, *mode);

    route::RouteRequest req;
    // The mode's own word, as a run of that mode records it: `scout` is routed as `triage`.
    req.mode = std::string(runmode::word(*mode));
    req.kind = std::move(kind);
    req.effort = std::move(effort);
    req.prompt_tokens = kPromptTokens;
    req.opted_in = config.ollama;
    const RouteDecision d = router::choose(req, config.ladder, ws.home, config.free_models);

    io.line(fmt::format("\n{}: {}\n", repo, text::join(d.ladder.rungs, " → ")));
    for (const auto& reason : d.reasons) io.line(fmt::format("  · {}", reason));
}

}  // namespace tolvo::frame
