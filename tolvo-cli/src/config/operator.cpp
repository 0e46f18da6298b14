/*
 * Reads the operator's TOML configuration and works out from it which models a run may use.
 * Loading takes the file's text, fills a default-made Operator through schemas that point into its
 * fields, and then checks the values the schemas accept as plain text. Only an Operator that
 * passes those checks is returned. The ladder for a run is resolved later from that checked value,
 * the repository's stanza and the run's mode.
 */
#include "config/operator.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <span>

#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "base/fsutil.hpp"
#include "config/remote_forge.hpp"
#include "task.hpp"
#include "text.hpp"
#include "config/tomlschema.hpp"
#include "config/workspace.hpp"

namespace tolvo::operator_ {

namespace fs = std::filesystem;
namespace ts = tolvo::tomlschema;

namespace {

// The value sets the checks use, in the order the messages print them.
constexpr std::span<const std::string_view> kTaskKinds = task::KIND_WORDS;
constexpr std::span<const std::string_view> kEfforts = task::EFFORT_WORDS;

bool one_of(std::span<const std::string_view> set, std::string_view word) {
    return std::find(set.begin(), set.end(), word) != set.end();
}

std::string listed(std::span<const std::string_view> set) { return text::join(set, ", "); }

// ---- the schema: one reader per section, keys in declaration order -----------------------

ts::Struct daemon_schema(Daemon& d) {
    // The entries hold pointers into `d`, so `d` must outlive the returned schema and stay where
    // it is; the same goes for the other schema functions. A third item, such as "scout_hour_utc",
    // is a second name for the key.
    return {"Daemon",
            {{"interval_secs", ts::U64{&d.interval_secs}},
             {"max_runs_per_day", ts::OptU32{&d.max_runs_per_day}},
             {"turn_timeout_secs", ts::U64{&d.turn_timeout_secs}},
             {"triage_hour_utc", ts::OptU32{&d.triage_hour_utc}, "scout_hour_utc"},
             {"gc_days", ts::I64{&d.gc_days}},
             {"config_diff_hour_utc", ts::Any{&d.config_diff_hour_utc}}}};
}

ts::Struct remote_schema(Remote& r) {
    return {"Remote",
            {{"push", ts::Bool{&r.push}},
             {"sync", ts::Bool{&r.sync}},
             {"url", ts::Any{&r.url}},
             {"report", ts::Any{&r.report}}}};
}

ts::Struct models_schema(Models& m) {
    // The key `default` fills `default_model`, because `default` is a reserved word in C++ and
    // cannot name a field.
    return {"Models",
            {{"ladder", ts::StrList{&m.ladder}},
             {"default", ts::Str{&m.default_model}},
             {"prompt", ts::Str{&m.prompt}},
             {"task", ts::Str{&m.task}},
             {"todo", ts::Str{&m.todo}},
             {"fix", ts::Str{&m.fix}},
             {"incident", ts::Str{&m.incident}},
             {"triage", ts::Str{&m.triage}, "scout"},
             {"plan", ts::Str{&m.plan}},
             {"ceiling", ts::Str{&m.ceiling}},
             {"patience", ts::U32{&m.patience}}}};
}

ts::Struct ollama_schema(OllamaCfg& o) { return {"OllamaCfg", {{"models", ts::StrList{&o.models}}}}; }

ts::Struct loop_schema(Loop& l) {
    return {"Loop",
            {{"enabled", ts::Bool{&l.enabled}},
             {"interval_secs", ts::U64{&l.interval_secs}},
             {"max_tasks_per_pass", ts::U32{&l.max_tasks_per_pass}},
             {"max_attempts", ts::U32{&l.max_attempts}},
             {"retry_after_secs", ts::U64{&l.retry_after_secs}},
             {"triage_when_idle", ts::Bool{&l.triage_when_idle}},
             {"parallel", ts::Usize{&l.parallel}},
             {"cpu_high_water", ts::F64{&l.cpu_high_water}},
             {"gate_slots", ts::Usize{&l.gate_slots}}}};
}

ts::Struct notify_schema(Notify& n) { return {"Notify", {{"review_debt_hours", ts::U64{&n.review_debt_hours}}}}; }

ts::Struct proposals_schema(Proposals& p) {
    // The kinds and the effort are read as plain strings here; validate holds them against the
    // known words afterwards.
    return {"Proposals",
            {{"auto_promote_kinds", ts::StrList{&p.auto_promote_kinds}},
             {"auto_promote_max_effort", ts::Str{&p.auto_promote_max_effort}},
             {"stale_days", ts::U64{&p.stale_days}},
             {"max_open", ts::U32{&p.max_open}}}};
}

// `merge`, `merge_kinds` and `host` also pass through as plain text and are checked in
// check_stanza, where the message can name the repository.
ts::Struct repo_schema(Repo& r) {
    return {"Repo",
            {{"content", ts::StrList{&r.content}},
             {"gate_timeout_secs", ts::OptU64{&r.gate_timeout_secs}},
             {"loop", ts::Bool{&r.loop}},
             {"triage", ts::Bool{&r.triage}, "scout"},
             {"merge", ts::Str{&r.merge}},
             {"merge_kinds", ts::StrList{&r.merge_kinds}},
             {"siblings", ts::StrList{&r.siblings}},
             {"gate", ts::Str{&r.gate}},
             {"model", ts::Str{&r.model}},
             {"ollama", ts::Bool{&r.ollama}},
             {"remote", ts::Str{&r.remote}},
             {"host", ts::Str{&r.host}},
             {"pr", ts::Bool{&r.pr}},
             {"app", ts::Any{&r.app}},
             {"ssh", ts::Any{&r.ssh}},
             {"logs_cmd", ts::Any{&r.logs_cmd}},
             {"fix", ts::Any{&r.fix}},
             {"deploy", ts::Any{&r.deploy}},
             {"checkout", ts::Any{&r.checkout}},
             {"build_cmd", ts::Any{&r.build_cmd}},
             {"deploy_cmd", ts::Any{&r.deploy_cmd}},
             {"clean", ts::Any{&r.clean}},
             {"ci", ts::Any{&r.ci}},
             {"ci_template", ts::Any{&r.ci_template}}}};
}

template <class T>
ts::Section section(T& target, ts::Struct (*schema)(T&)) {
    // The schema is built when the section is called, not here. The target is captured by
    // reference and must still exist then; the function pointer is copied, since the parameter
    // itself is gone by that time.
    return ts::Section{[&target, schema] { return schema(target); }};
}

ts::Struct operator_schema(Operator& op) {
    auto stanza = [&op](const std::string& name) {
        Repo& r = op.repos[name];
        // The entry is reset to defaults before its keys are read, so nothing from an earlier
        // value under the same name can remain. The schema returned below points into this map
        // entry, which must therefore stay in place while it is being read.
        r = Repo{};
        return repo_schema(r);
    };
    return {"Operator",
            {{"daemon", section(op.daemon, daemon_schema)},
             {"remote", section(op.remote, remote_schema), "forge"},
             {"models", section(op.models, models_schema)},
             {"ollama", section(op.ollama, ollama_schema)},
             {"loop", section(op.loop, loop_schema)},
             {"notify", section(op.notify, notify_schema)},
             {"proposals", section(op.proposals, proposals_schema)},
             {"repos", ts::MapOf{stanza}},
             {"sensor", ts::Any{&op.sensor}},
             {"ci", ts::Any{&op.ci}},
             {"logs", ts::Any{&op.logs}},
             {"api", ts::Any{&op.api}},
             {"plan", ts::Any{&op.plan}}}};
}

// ---- the checks the reader cannot express ----------------------------------------------

void check_stanza(const std::string& name, const Repo& r) {
    // The name comes first because the messages below quote it. The first failed check throws, so
    // one problem is reported at a time.
    if (!workspace::is_usable_name(name)) {
        throw Error(fmt::format("[repos.{}]: not a usable repository name", name));
    }
    // The match is exact: `Auto` or a padded ` auto` is refused.
    if (r.merge != "manual" && r.merge != "auto") {
        throw Error(fmt::format("[repos.{}].merge must be `manual` or `auto`, not `{}`", name, r.merge));
    }
    for (const auto& kind : r.merge_kinds) {
        if (!one_of(kTaskKinds, kind)) {
            throw Error(
                fmt::format("[repos.{}].merge_kinds: `{}` is not a task kind ({})", name, kind, listed(kTaskKinds)));
        }
    }
    // The forge rule lives with the remotes; the parsed word is not kept here.
    with_context(fmt::format("[repos.{}].host", name), [&] { (void)remote::parse_forge(r.host); });
}

// Runs on the finished Operator, defaults included. The proposals come before the repositories,
// and an empty list of kinds passes.
void validate(const Operator& op) {
    for (const auto& kind : op.proposals.auto_promote_kinds) {
        if (!one_of(kTaskKinds, kind)) {
            throw Error(
                fmt::format("[proposals].auto_promote_kinds: `{}` is not a task kind ({})", kind, listed(kTaskKinds)));
        }
    }
    const auto& effort = op.proposals.auto_promote_max_effort;
    // Nothing is trimmed here, although effort_rank trims: ` small` is refused at this point. The
    // default effort has to be one of the words too, or a file that leaves the key out would fail.
    if (!one_of(kEfforts, effort)) {
        throw Error(
            fmt::format("[proposals].auto_promote_max_effort must be one of {}, not `{}`", listed(kEfforts), effort));
    }
    for (const auto& [name, repo] : op.repos) check_stanza(name, repo);
}

// Returns a reference into `m`, valid as long as `m` is. The text may be blank; resolved_ladder
// then falls back to the default model.
const std::string& start_key(const Models& m, RunMode mode) {
    switch (mode) {
    case RunMode::Prompt: return m.prompt;
    case RunMode::Task: return m.task;
    case RunMode::Triage: return m.triage;
    case RunMode::Fix: return m.fix;
    case RunMode::Incident: return m.incident;
    }
    // Reached only by a value outside the enumerators above; it gives the function a result on
    // that path too.
    return m.prompt;
}

}  // namespace

// Null means that the repository has no stanza. Otherwise the pointer leads into `repos` and holds
// while this Operator lives and the entry is not erased.
const Repo* Operator::stanza(std::string_view name) const {
    auto it = repos.find(name);
    return it == repos.end() ? nullptr : &it->second;
}

Operator load(const fs::path& home) {
    fs::path p = workspace::operator_path(home);
    std::string text = with_context(
        fmt::format("no operator config at {} — write one with `tolvo daemon --init` and edit it", p.string()), [&] {
            std::string bytes = fsutil::read_regular(p, kMaxFileBytes);
            // Checked before parsing, so the TOML reader is handed valid UTF-8 only.
            if (!text::is_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
            return bytes;
        });
    return with_context(fmt::format("parsing {}", p.string()), [&] { return parse(text); });
}

// A missing file and one with a mistake in it both give nothing. A caller that has to tell the
// person what is wrong needs load instead.
std::optional<Operator> load_optional(const fs::path& home) {
    try {
        return load(home);
    } catch (const Error&) {
        return std::nullopt;
    }
}

Operator parse(std::string_view text) {
    Operator op;
    ts::read(text, operator_schema(op));
    // Has to follow the read, since it looks at the values the read has just filled in.
    validate(op);
    return op;
}

unsigned effort_rank(std::string_view effort) {
    std::string_view w = text::trim(effort);
    if (w == "small") return 0;
    if (w == "medium") return 1;
    if (w == "large") return 2;
    // An unknown word ranks above `large`, so measured against a known limit it counts as too big.
    // `large ` is trimmed and gives 2, but `Large` gives 3.
    return 3;
}

LadderConfig resolved_ladder(const Operator& op, std::string_view repo, RunMode mode) {
    const Repo* st = op.stanza(repo);
    LadderConfig c;
    std::string_view pin = st ? text::trim(st->model) : std::string_view();
    // A model pinned in the stanza replaces the shared ladder altogether. With one rung that is
    // both start and ceiling, the run's mode and the [models] section have no say.
    if (!pin.empty()) {
        c.rungs = {std::string(pin)};
        c.start = c.ceiling = std::string(pin);
        c.patience = 2;
    } else {
        const Models& m = op.models;
        c.rungs.clear();
        for (const auto& r : m.ladder) {
            // Blank rungs are dropped and the others trimmed: a ladder of ` haiku ` and an empty
            // string becomes just `haiku`. If nothing is left, the built-in ladder below takes its
            // place.
            std::string_view t = text::trim(r);
            if (!t.empty()) c.rungs.emplace_back(t);
        }
        if (c.rungs.empty()) c.rungs = Models::default_ladder();
        std::string_view start = text::trim(start_key(m, mode));
        c.start = std::string(start.empty() ? text::trim(m.default_model) : start);
        c.ceiling = std::string(text::trim(m.ceiling));
        // A patience of 0 in the file is raised to 1, so later code never sees zero from this
        // branch.
        c.patience = std::max<std::uint32_t>(m.patience, 1);
    }
    c.floor.clear();
    // A stanza with `ollama` set gets its ladder exactly as built above. Without it, or without a
    // stanza, the ladder goes through ladder::normalize, and that holds for a pinned model as
    // well.
    if (st && st->ollama) return c;
    return ladder::normalize(std::move(c));
}

}  // namespace tolvo::operator_
