// The run record and its JSON form.
#include "records/record.hpp"

#include <unistd.h>

#include <bitset>
#include <ostream>
#include <optional>
#include <type_traits>

#include <fmt/core.h>

#include "clock.hpp"
#include "error.hpp"
#include "base/fsutil.hpp"
#include "json.hpp"
#include "records/record_liveness.hpp"
#include "text.hpp"

namespace tolvo::record {

namespace {

constexpr std::string_view kStatusWords[] = {"running", "passed", "exhausted", "failed", "cancelled", "misconfigured"};

// ---- one field table per record type, driving both the writer and the reader ------------
//
// Each member of a record is named once, in a table: the writer emits the keys in table
// order, and the reader finds them by key (or by position in the array form). A member's
// JSON form follows from its C++ type; only whether a key is required, whether an absent
// optional is left out rather than written as null, and a second key name are per field.

template <class T>
struct Field {
    std::string_view name;
    bool required;
    // Appends the member's key and value to an object (or nothing, for an omitted optional).
    void (*write)(const T& rec, std::string_view name, json::Object& out);
    // Reads one value into the member, checking its JSON type strictly.
    void (*read)(T& rec, const json::Value& v);
    // A second key read into the same member; giving both is a duplicate.
    std::string_view alias = {};
};

// The JSON form of each member type.
json::Value encode(const std::string& s) { return json::Value(s); }
json::Value encode(const Status& s) { return json::Value(std::string(s.word())); }
json::Value encode(std::uint32_t n) { return json::Value(n); }
json::Value encode(std::uint64_t n) { return json::Value(n); }
json::Value encode(std::int64_t n) { return json::Value(static_cast<long long>(n)); }
json::Value encode(double x) { return json::Value(x); }
json::Value encode(bool b) { return json::Value(b); }
json::Value encode(const std::vector<std::string>& items) { return json::Value::strings(items); }
json::Value encode(const Usage& u) { return u.serialize(); }
json::Value encode(const std::vector<Turn>& turns) {
    json::Value list = json::Value::array();
    for (const auto& t : turns) list.push(t.serialize());
    return list;
}

void decode(const json::Value& v, std::string& out) { out = v.as_string(); }
void decode(const json::Value& v, Status& out) { out = Status::parse(v.as_string()); }
void decode(const json::Value& v, std::uint32_t& out) { out = v.as_u32(); }
void decode(const json::Value& v, std::uint64_t& out) { out = v.as_u64(); }
void decode(const json::Value& v, std::int64_t& out) { out = v.as_i64(); }
void decode(const json::Value& v, double& out) { out = v.as_double(); }
void decode(const json::Value& v, bool& out) { out = v.as_bool(); }
void decode(const json::Value& v, std::vector<std::string>& out) {
    out.clear();
    for (const auto& item : v.as_array()) out.push_back(item.as_string());
}
void decode(const json::Value& v, Usage& out) { out = Usage::deserialize(v); }
void decode(const json::Value& v, std::vector<Turn>& out) {
    out.clear();
    for (const auto& item : v.as_array()) out.push_back(Turn::deserialize(item));
}

template <class M>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class M>
struct MemberOf;
template <class T, class V>
struct MemberOf<V T::*> {
    using Owner = T;
    using Type = V;
};

// How an absent optional is written: as null, or not at all.
enum class Absent { Null, Omit };

template <auto member, Absent absent>
void write_member(const typename MemberOf<decltype(member)>::Owner& rec, std::string_view name, json::Object& out) {
    const auto& value = rec.*member;
    if constexpr (IsOptional<typename MemberOf<decltype(member)>::Type>::value) {
        if (value) {
            out.emplace_back(std::string(name), encode(*value));
        } else if (absent == Absent::Null) {
            out.emplace_back(std::string(name), json::Value(nullptr));
        }
    } else {
        out.emplace_back(std::string(name), encode(value));
    }
}

template <auto member>
void read_member(typename MemberOf<decltype(member)>::Owner& rec, const json::Value& v) {
    auto& field = rec.*member;
    if constexpr (IsOptional<typename MemberOf<decltype(member)>::Type>::value) {
        if (v.is_null()) {
            field.reset();
        } else {
            decode(v, field.emplace());
        }
    } else {
        decode(v, field);
    }
}

// A key the reader must find.
template <auto member>
constexpr auto required(std::string_view name) {
    using Owner = typename MemberOf<decltype(member)>::Owner;
    return Field<Owner>{name, true, &write_member<member, Absent::Null>, &read_member<member>};
}
// A key that may be absent (the member keeps its default); an absent optional is written as null.
template <auto member>
constexpr auto field(std::string_view name, std::string_view alias = {}) {
    using Owner = typename MemberOf<decltype(member)>::Owner;
    return Field<Owner>{name, false, &write_member<member, Absent::Null>, &read_member<member>, alias};
}
// An optional key that is left out of the written object while the member is absent.
template <auto member>
constexpr auto when_present(std::string_view name) {
    using Owner = typename MemberOf<decltype(member)>::Owner;
    return Field<Owner>{name, false, &write_member<member, Absent::Omit>, &read_member<member>};
}

// The object of `rec`, keys in table order.
template <class T, std::size_t N>
json::Value write_fields(const T& rec, const Field<T> (&fields)[N]) {
    json::Object out;
    out.reserve(N);
    for (const auto& f : fields) f.write(rec, f.name, out);
    return json::Value(std::move(out));
}

// Reads `v` (an object, or an array of values by position) into a new record. `what` names
// the type in messages ("struct RunRecord").
template <class T, std::size_t N>
T read_fields(const json::Value& v, const Field<T> (&fields)[N], std::string_view what) {
    static_assert(N <= 64, "the seen-set below holds 64 fields");
    T rec;
    if (v.is_object()) {
        std::bitset<64> seen;
        std::size_t next = 0;  // keys usually come in table order: look there first
        for (const auto& [key, value] : v.as_object()) {
            std::size_t i = next;
            std::size_t tries = 0;
            for (; tries < N; ++tries, i = i + 1 == N ? 0 : i + 1) {
                if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key)) break;
            }
            if (tries == N) continue;  // a key that names no field is skipped
            if (seen[i]) throw value.error(fmt::format("duplicate field `{}`", fields[i].name));
            seen[i] = true;
            fields[i].read(rec, value);
            next = i + 1 == N ? 0 : i + 1;
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].required && !seen[i]) {
                throw v.error(fmt::format("missing field `{}`", fields[i].name));
            }
        }
        return rec;
    }
    if (v.is_array()) {
        const auto& items = v.as_array();
        std::size_t need = 0;  // the array form may stop after the last required field
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].required) need = i + 1;
        }
        if (items.size() > N || items.size() < need) {
            throw v.error(fmt::format("invalid length {}, expected {} with {} elements", items.size(), what, N));
        }
        for (std::size_t i = 0; i < items.size(); ++i) fields[i].read(rec, items[i]);
        return rec;
    }
    throw v.type_error(what);
}

constexpr Field<Usage> kUsageFields[] = {
    field<&Usage::input_tokens>("input_tokens"),
    field<&Usage::output_tokens>("output_tokens"),
    field<&Usage::cache_read_tokens>("cache_read_tokens"),
    field<&Usage::cache_creation_tokens>("cache_creation_tokens"),
    field<&Usage::list_usd>("list_usd"),
};

constexpr Field<Turn> kTurnFields[] = {
    required<&Turn::n>("n"),
    required<&Turn::model>("model"),
    field<&Turn::cost_usd>("cost_usd"),
    field<&Turn::ok>("ok"),
    field<&Turn::gate>("gate"),
    field<&Turn::commits>("commits"),
    field<&Turn::usage>("usage"),
    field<&Turn::context_pressure>("context_pressure"),
    field<&Turn::vendor>("vendor"),
    field<&Turn::latency_ms>("latency_ms"),
    field<&Turn::tool_calls>("tool_calls"),
    field<&Turn::refused>("refused"),
    field<&Turn::error>("error"),
    when_present<&Turn::window_5h>("window_5h"),
    when_present<&Turn::window_7d>("window_7d"),
    when_present<&Turn::resets_5h>("resets_5h"),
    when_present<&Turn::resets_7d>("resets_7d"),
};

constexpr Field<RunRecord> kRunRecordFields[] = {
    required<&RunRecord::id>("id"),
    required<&RunRecord::repo>("repo"),
    required<&RunRecord::mode>("mode"),
    required<&RunRecord::prompt>("prompt"),
    required<&RunRecord::gate>("gate"),
    required<&RunRecord::branch>("branch"),
    required<&RunRecord::model>("model"),
    field<&RunRecord::start_model>("start_model"),
    field<&RunRecord::route>("route"),
    required<&RunRecord::status>("status"),
    field<&RunRecord::iteration>("iteration"),
    field<&RunRecord::cost_usd>("cost_usd"),
    field<&RunRecord::commits>("commits"),
    field<&RunRecord::pushed>("pushed"),
    field<&RunRecord::detail>("detail"),
    required<&RunRecord::created_at>("created_at"),
    field<&RunRecord::ended_at>("ended_at"),
    field<&RunRecord::pid>("pid"),
    field<&RunRecord::pid_started>("pid_started"),
    field<&RunRecord::remote_pushed>("remote_pushed", "forge_pushed"),
    field<&RunRecord::pr_url>("pr_url"),
    field<&RunRecord::task>("task"),
    field<&RunRecord::task_kind>("task_kind"),
    field<&RunRecord::task_effort>("task_effort"),
    field<&RunRecord::escalations>("escalations"),
    field<&RunRecord::context_pressure_turns>("context_pressure_turns"),
    field<&RunRecord::verdict>("verdict"),
    field<&RunRecord::final_text>("final_text"),
    field<&RunRecord::next_filed>("next_filed"),
    field<&RunRecord::subtasks_filed>("subtasks_filed"),
    field<&RunRecord::usage>("usage"),
    field<&RunRecord::turns>("turns"),
    field<&RunRecord::claude_pid>("claude_pid"),
    field<&RunRecord::claude_pid_started>("claude_pid_started"),
};

}  // namespace

std::string_view word(RunStatus status) { return kStatusWords[static_cast<int>(status)]; }

std::ostream& operator<<(std::ostream& out, RunStatus status) { return out << word(status); }

Status Status::parse(std::string_view w) {
    for (std::size_t i = 0; i < std::size(kStatusWords); ++i) {
        if (kStatusWords[i] == w) return Status(static_cast<RunStatus>(i));
    }
    Status unknown;
    unknown.unknown_ = std::string(w);
    return unknown;
}

std::string_view Status::word() const { return known_ ? record::word(*known_) : std::string_view(unknown_); }

std::ostream& operator<<(std::ostream& out, const Status& status) { return out << status.word(); }

// ---- Usage ----------------------------------------------------------------------------------

namespace {
// A record may hold the largest count; two of them must not add up to a small number.
void add_saturating(std::uint64_t& total, std::uint64_t more) {
    total = more > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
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
    return input_tokens == 0 && output_tokens == 0 && cache_read_tokens == 0 && cache_creation_tokens == 0 &&
           list_usd == 0.0;
}

json::Value Usage::serialize() const { return write_fields(*this, kUsageFields); }

Usage Usage::deserialize(const json::Value& v) { return read_fields(v, kUsageFields, "struct Usage"); }

// ---- Turn -----------------------------------------------------------------------------------

json::Value Turn::serialize() const { return write_fields(*this, kTurnFields); }

Turn Turn::deserialize(const json::Value& v) { return read_fields(v, kTurnFields, "struct Turn"); }

// ---- RunRecord ------------------------------------------------------------------------------

RunRecord RunRecord::create(std::string id, std::string repo, RunMode mode, std::string prompt, std::string gate,
                            std::string model) {
    RunRecord r;
    r.id = std::move(id);
    r.repo = std::move(repo);
    r.mode = std::string(runmode::word(mode));
    r.prompt = std::move(prompt);
    r.gate = std::move(gate);
    r.branch = "tolvo";
    r.model = std::move(model);
    r.status = RunStatus::Running;
    r.created_at = now_rfc3339();
    r.pid = static_cast<std::uint32_t>(::getpid());
    r.pid_started = process_started(*r.pid);
    return r;
}

json::Value RunRecord::serialize() const { return write_fields(*this, kRunRecordFields); }

RunRecord RunRecord::deserialize(const json::Value& v) { return read_fields(v, kRunRecordFields, "struct RunRecord"); }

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

bool RunRecord::is_live() const { return status == RunStatus::Running && pid && driver_alive(*pid, pid_started); }

std::string now_rfc3339() { return clock::rfc3339(clock::now()); }

}  // namespace tolvo::record
