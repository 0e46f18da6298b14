// The run record and its JSON form.
#include "records/record.hpp"

#include <functional>
#include <unistd.h>

#include <fmt/core.h>

#include "clock.hpp"
#include "error.hpp"
#include "base/fsutil.hpp"
#include "json.hpp"
#include "records/record_liveness.hpp"
#include "text.hpp"

namespace tolvo::record {

namespace {

constexpr std::string_view kStatusWords[] = {"running",   "passed",    "exhausted",
                                             "failed",    "cancelled", "misconfigured"};

// ---- the strict field reader shared by the three record types ---------------------------

struct Field {
    std::string_view name;
    bool required;
    std::function<void(const json::Value&)> read;
};

// Reads `v` (an object, or an array of values by position) into the fields. `what` names the
// type in messages ("struct RunRecord"); `alias` gives a second key name for one field.
void read_fields(const json::Value& v, const std::vector<Field>& fields, std::string_view what,
                 std::pair<std::string_view, std::string_view> alias = {}) {
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, value] : v.as_object()) {
            std::string_view name = key == alias.first && !alias.first.empty() ? alias.second
                                                                               : std::string_view(key);
            std::size_t i = 0;
            while (i < fields.size() && fields[i].name != name) ++i;
            if (i == fields.size()) continue;  // a key that names no field is skipped
            if (seen[i]) throw value.error(fmt::format("duplicate field `{}`", fields[i].name));
            seen[i] = true;
            fields[i].read(value);
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i]) {
                throw v.error(fmt::format("missing field `{}`", fields[i].name));
            }
        }
        return;
    }
    if (v.is_array()) {
        const auto& items = v.as_array();
        auto expected = fmt::format("{} with {} elements", what, fields.size());
        if (items.size() > fields.size()) {
            throw v.error(fmt::format("invalid length {}, expected {}", items.size(), expected));
        }
        for (std::size_t i = items.size(); i < fields.size(); ++i) {
            if (fields[i].required) {
                throw v.error(fmt::format("invalid length {}, expected {}", items.size(), expected));
            }
        }
        for (std::size_t i = 0; i < items.size(); ++i) fields[i].read(items[i]);
        return;
    }
    throw v.type_error(what);
}

// Field readers: each binds a member and checks the JSON type strictly.
Field text(std::string_view name, std::string& out, bool required = false) {
    return {name, required, [&out](const json::Value& v) { out = v.as_string(); }};
}
Field opt_text(std::string_view name, std::optional<std::string>& out) {
    return {name, false, [&out](const json::Value& v) {
                if (v.is_null()) {
                    out.reset();
                } else {
                    out = v.as_string();
                }
            }};
}
Field u32(std::string_view name, std::uint32_t& out, bool required = false) {
    return {name, required, [&out](const json::Value& v) { out = v.as_u32(); }};
}
Field opt_u32(std::string_view name, std::optional<std::uint32_t>& out) {
    return {name, false, [&out](const json::Value& v) {
                if (v.is_null()) {
                    out.reset();
                } else {
                    out = v.as_u32();
                }
            }};
}
Field u64(std::string_view name, std::uint64_t& out) {
    return {name, false, [&out](const json::Value& v) { out = v.as_u64(); }};
}
Field f64(std::string_view name, double& out) {
    return {name, false, [&out](const json::Value& v) { out = v.as_double(); }};
}
Field opt_f64(std::string_view name, std::optional<double>& out) {
    return {name, false, [&out](const json::Value& v) {
                if (v.is_null()) {
                    out.reset();
                } else {
                    out = v.as_double();
                }
            }};
}
Field opt_i64(std::string_view name, std::optional<std::int64_t>& out) {
    return {name, false, [&out](const json::Value& v) {
                if (v.is_null()) {
                    out.reset();
                } else {
                    out = v.as_i64();
                }
            }};
}
Field boolean(std::string_view name, bool& out) {
    return {name, false, [&out](const json::Value& v) { out = v.as_bool(); }};
}
Field texts(std::string_view name, std::vector<std::string>& out) {
    return {name, false, [&out](const json::Value& v) {
                out.clear();
                for (const auto& item : v.as_array()) out.push_back(item.as_string());
            }};
}
Field usage_field(std::string_view name, Usage& out) {
    return {name, false, [&out](const json::Value& v) { out = Usage::deserialize(v); }};
}

json::Value opt_value(const std::optional<std::string>& s) {
    return s ? json::Value(*s) : json::Value(nullptr);
}
json::Value opt_value(const std::optional<std::uint32_t>& n) {
    return n ? json::Value(*n) : json::Value(nullptr);
}

}  // namespace

std::string_view word(RunStatus status) { return kStatusWords[static_cast<int>(status)]; }

std::optional<RunStatus> parse_status(std::string_view w) {
    for (std::size_t i = 0; i < std::size(kStatusWords); ++i) {
        if (kStatusWords[i] == w) return static_cast<RunStatus>(i);
    }
    return std::nullopt;
}

// ---- Usage ----------------------------------------------------------------------------------

namespace {
// A record may hold the largest count; two of them must not add up to a small number.
void add_saturating(std::uint64_t& total, std::uint64_t more) {
    total = more > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + more;
}
}  // namespace

void Usage::add_assign(const Usage& other) {
    add_saturating(input_tokens, other.input_tokens);
    add_saturating(output_tokens, other.output_tokens);
    add_saturating(cache_read_tokens, other.cache_read_tokens);
    add_saturating(cache_creation_tokens, other.cache_creation_tokens);
    list_usd += other.list_usd;
}

bool Usage::is_empty() const {
    return input_tokens == 0 && output_tokens == 0 && cache_read_tokens == 0 &&
           cache_creation_tokens == 0 && list_usd == 0.0;
}

json::Value Usage::serialize() const {
    json::Value v = json::Value::object();
    v.set("input_tokens", input_tokens);
    v.set("output_tokens", output_tokens);
    v.set("cache_read_tokens", cache_read_tokens);
    v.set("cache_creation_tokens", cache_creation_tokens);
    v.set("list_usd", list_usd);
    return v;
}

Usage Usage::deserialize(const json::Value& v) {
    Usage u;
    read_fields(v,
                {u64("input_tokens", u.input_tokens), u64("output_tokens", u.output_tokens),
                 u64("cache_read_tokens", u.cache_read_tokens),
                 u64("cache_creation_tokens", u.cache_creation_tokens), f64("list_usd", u.list_usd)},
                "struct Usage");
    return u;
}

// ---- Turn -----------------------------------------------------------------------------------

json::Value Turn::serialize() const {
    json::Value v = json::Value::object();
    v.set("n", n);
    v.set("model", model);
    v.set("cost_usd", cost_usd);
    v.set("ok", ok);
    v.set("gate", gate);
    v.set("commits", commits);
    v.set("usage", usage.serialize());
    v.set("context_pressure", context_pressure);
    v.set("vendor", vendor);
    v.set("latency_ms", latency_ms);
    v.set("tool_calls", tool_calls);
    v.set("refused", refused);
    v.set("error", error);
    if (window_5h) v.set("window_5h", *window_5h);
    if (window_7d) v.set("window_7d", *window_7d);
    if (resets_5h) v.set("resets_5h", static_cast<long long>(*resets_5h));
    if (resets_7d) v.set("resets_7d", static_cast<long long>(*resets_7d));
    return v;
}

Turn Turn::deserialize(const json::Value& v) {
    Turn t;
    read_fields(v,
                {u32("n", t.n, true), text("model", t.model, true), f64("cost_usd", t.cost_usd),
                 boolean("ok", t.ok), text("gate", t.gate), u32("commits", t.commits),
                 usage_field("usage", t.usage), boolean("context_pressure", t.context_pressure),
                 text("vendor", t.vendor), u64("latency_ms", t.latency_ms),
                 u32("tool_calls", t.tool_calls), u32("refused", t.refused), text("error", t.error),
                 opt_f64("window_5h", t.window_5h), opt_f64("window_7d", t.window_7d),
                 opt_i64("resets_5h", t.resets_5h), opt_i64("resets_7d", t.resets_7d)},
                "struct Turn");
    return t;
}

// ---- RunRecord ------------------------------------------------------------------------------

RunRecord RunRecord::create(std::string id, std::string repo, RunMode mode, std::string prompt,
                            std::string gate, std::string model) {
    RunRecord r;
    r.id = std::move(id);
    r.repo = std::move(repo);
    r.mode = std::string(runmode::word(mode));
    r.prompt = std::move(prompt);
    r.gate = std::move(gate);
    r.branch = "tolvo";
    r.model = std::move(model);
    r.status = std::string(word(RunStatus::Running));
    r.created_at = now_rfc3339();
    r.pid = static_cast<std::uint32_t>(::getpid());
    r.pid_started = process_started(*r.pid);
    return r;
}

json::Value RunRecord::serialize() const {
    json::Value v = json::Value::object();
    v.set("id", id);
    v.set("repo", repo);
    v.set("mode", mode);
    v.set("prompt", prompt);
    v.set("gate", gate);
    v.set("branch", branch);
    v.set("model", model);
    v.set("start_model", start_model);
    v.set("route", route);
    v.set("status", status);
    v.set("iteration", iteration);
    v.set("cost_usd", cost_usd);
    v.set("commits", commits);
    v.set("pushed", pushed);
    v.set("detail", detail);
    v.set("created_at", created_at);
    v.set("ended_at", opt_value(ended_at));
    v.set("pid", opt_value(pid));
    v.set("pid_started", opt_value(pid_started));
    v.set("remote_pushed", remote_pushed);
    v.set("pr_url", opt_value(pr_url));
    v.set("task", task);
    v.set("task_kind", task_kind);
    v.set("task_effort", task_effort);
    v.set("escalations", escalations);
    v.set("context_pressure_turns", context_pressure_turns);
    v.set("verdict", verdict);
    v.set("final_text", final_text);
    v.set("next_filed", json::Value::strings(next_filed));
    v.set("subtasks_filed", json::Value::strings(subtasks_filed));
    v.set("usage", usage.serialize());
    json::Value list = json::Value::array();
    for (const auto& t : turns) list.push(t.serialize());
    v.set("turns", std::move(list));
    v.set("claude_pid", opt_value(claude_pid));
    v.set("claude_pid_started", opt_value(claude_pid_started));
    return v;
}

RunRecord RunRecord::deserialize(const json::Value& v) {
    RunRecord r;
    Field turns_field{"turns", false, [&r](const json::Value& list) {
                          r.turns.clear();
                          for (const auto& item : list.as_array()) r.turns.push_back(Turn::deserialize(item));
                      }};
    read_fields(v,
                {text("id", r.id, true),
                 text("repo", r.repo, true),
                 text("mode", r.mode, true),
                 text("prompt", r.prompt, true),
                 text("gate", r.gate, true),
                 text("branch", r.branch, true),
                 text("model", r.model, true),
                 text("start_model", r.start_model),
                 text("route", r.route),
                 text("status", r.status, true),
                 u32("iteration", r.iteration),
                 f64("cost_usd", r.cost_usd),
                 u32("commits", r.commits),
                 boolean("pushed", r.pushed),
                 text("detail", r.detail),
                 text("created_at", r.created_at, true),
                 opt_text("ended_at", r.ended_at),
                 opt_u32("pid", r.pid),
                 opt_text("pid_started", r.pid_started),
                 boolean("remote_pushed", r.remote_pushed),
                 opt_text("pr_url", r.pr_url),
                 text("task", r.task),
                 text("task_kind", r.task_kind),
                 text("task_effort", r.task_effort),
                 u32("escalations", r.escalations),
                 u32("context_pressure_turns", r.context_pressure_turns),
                 text("verdict", r.verdict),
                 text("final_text", r.final_text),
                 texts("next_filed", r.next_filed),
                 texts("subtasks_filed", r.subtasks_filed),
                 usage_field("usage", r.usage),
                 turns_field,
                 opt_u32("claude_pid", r.claude_pid),
                 opt_text("claude_pid_started", r.claude_pid_started)},
                "struct RunRecord", {"forge_pushed", "remote_pushed"});
    return r;
}

std::string RunRecord::to_json() const { return json::dump(serialize(), json::Style::Pretty); }

RunRecord RunRecord::from_json(std::string_view text) {
    // Duplicates are judged per field by the reader (so `forge_pushed` beside `remote_pushed`
    // is caught, and repeated unknown keys are skipped like any unknown key).
    json::ParseOptions options;
    options.allow_duplicate_keys = true;
    options.max_depth = 128;
    return deserialize(json::parse(text, options));
}

void RunRecord::save(const std::filesystem::path& run_dir) const {
    const std::string text = to_json();
    const auto path = run_dir / "run.json";
    const auto tmp = run_dir / "run.json.tmp";
    try {
        fsutil::write_atomic(path, text, "json.tmp");
    } catch (fsutil::RenameError& e) {
        e.context(fmt::format("renaming {} to {}", tmp.string(), path.string()));
        throw;
    } catch (Error& e) {
        e.context(fmt::format("writing {}", tmp.string()));
        throw;
    }
}

RunRecord RunRecord::load(const std::filesystem::path& run_dir) {
    const auto path = run_dir / "run.json";
    std::string text = with_context(fmt::format("reading {}", path.string()), [&] {
        std::string bytes = fsutil::read_regular(path, kMaxBytes);
        if (!text::is_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
        return bytes;
    });
    return from_json(text);
}

std::string RunRecord::credited_model() const {
    if (!start_model.empty()) return start_model;
    if (!turns.empty()) return turns.front().model;
    return model;
}

std::string RunRecord::bucket() const {
    if (text::trim(task_kind).empty()) return mode;
    return fmt::format("{}/{}", task_kind, task_effort.empty() ? "unknown" : task_effort);
}

std::vector<std::string> RunRecord::models_used() const {
    std::vector<std::string> out;
    for (const auto& t : turns) {
        if (t.model.empty()) continue;
        if (out.empty() || out.back() != t.model) out.push_back(t.model);
    }
    if (out.empty() && !model.empty()) out.push_back(model);
    return out;
}

bool RunRecord::is_live() const {
    return status == word(RunStatus::Running) && pid && driver_alive(*pid, pid_started);
}

std::string now_rfc3339() { return clock::rfc3339(clock::now()); }

}  // namespace tolvo::record
