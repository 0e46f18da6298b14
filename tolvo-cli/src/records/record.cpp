// The run record and its JSON form.
#include "records/record.hpp"

#include <unistd.h>

#include <optional>
#include <ostream>

#include <fmt/core.h>

#include "clock.hpp"
#include "error.hpp"
#include "base/fsutil.hpp"
#include "json.hpp"
#include "json_fields.hpp"
#include "records/record_liveness.hpp"
#include "text.hpp"

namespace tolvo::json {

/// A run's status is its word in `run.json`, read through its one parser.
template <>
struct Codec<record::Status> {
    static Value encode(const record::Status& s) { return Value(std::string(s.word())); }
    // A word that matches no known status still decodes, so a record holding one loads and is
    // written back with the same word.
    static void decode(const Value& v, record::Status& out) { out = record::Status::parse(v.as_string()); }
};

}  // namespace tolvo::json

namespace tolvo::record {

namespace {

// The position of each word is the numeric value of its RunStatus: word() indexes this table by
// the enum and parse() casts the index back. Both lists must change together and in the same
// order, for example index 2 is "exhausted" and RunStatus::Exhausted.
constexpr std::string_view kStatusWords[] = {"running", "passed", "exhausted", "failed", "cancelled", "misconfigured"};

// The tables that drive both the writer and the reader of each record type.
using json::field;
using json::Field;
using json::read_fields;
using json::required;
using json::unless_empty;
using json::when_present;
using json::write_fields;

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

// `remote_branch` has no row on purpose, so it is lost on a save and load. `closing` comes last
// and is left out when empty, which gives 34 or 35 elements. `created_at` stands before
// `final_text` and `turns`, which helps load_newest: it scans each file from the top and stops at
// that key, so long fields placed above it make every listing read more.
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
    unless_empty<&RunRecord::closing>("closing"),
};

}  // namespace

std::string_view word(RunStatus status) { return kStatusWords[static_cast<int>(status)]; }

std::ostream& operator<<(std::ostream& out, RunStatus status) { return out << word(status); }

// Exact comparison, with no trimming or case folding: "passed" gives Passed, while "Passed" is
// kept as an unknown word.
Status Status::parse(std::string_view w) {
    for (std::size_t i = 0; i < std::size(kStatusWords); ++i) {
        if (kStatusWords[i] == w) return Status(static_cast<RunStatus>(i));
    }
    // `known_` stays empty, so comparing the result with any RunStatus is false. is_finished()
    // therefore counts such a run as finished, and tally() adds it to `runs` but to neither `own`
    // nor `elsewhere`.
    Status unknown;
    unknown.unknown_ = std::string(w);
    return unknown;
}

// For an unknown word the view points into this Status, so it must not outlive the object or an
// assignment to it.
std::string_view Status::word() const { return known_ ? record::word(*known_) : std::string_view(unknown_); }

std::ostream& operator<<(std::ostream& out, const Status& status) { return out << status.word(); }

// ---- Usage ----------------------------------------------------------------------------------

namespace {
// A record may hold the largest count; two of them must not add up to a small number.
void add_saturating(std::uint64_t& total, std::uint64_t more) {
    // The room left is computed first because `total + more` could itself wrap. With `total` 5
    // below the maximum and `more` 10, 10 > 5 holds and the total stays at the maximum.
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
    // `start_model` stays empty here; until a caller sets it, credited_model() falls back to the
    // first turn, then to this model.
    r.model = std::move(model);
    r.status = RunStatus::Running;
    // Listings sort by this text as it stands, without parsing it, so its form decides which run
    // counts as newest.
    r.created_at = now_rfc3339();
    r.pid = static_cast<std::uint32_t>(::getpid());
    // The system reuses process ids, so the start time is kept beside the pid and is_live() hands
    // both to driver_alive().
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
    // The text is built before any file is touched, so a failure while serializing leaves the
    // earlier run.json as it was.
    const std::string text = to_json();
    const auto path = run_dir / "run.json";
    // Used only in the error messages below; it has to name the same file that write_atomic makes
    // from the "json.tmp" argument.
    const auto tmp = run_dir / "run.json.tmp";
    try {
        fsutil::write_atomic(path, text, "json.tmp");
    } catch (fsutil::RenameError& e) {
        e.context(fmt::format("renaming {} to {}", tmp.string(), path.string()));
        // A bare `throw` passes on the caught object itself, with its type and the context just
        // added.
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
        // Thrown inside the lambda, so this error also gets the "reading {path}" context.
        if (!text::is_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
        return bytes;
    });
    // Parsing stays outside with_context, so a json::ParseError reaches the caller without the
    // path.
    return from_json(text);
}

std::string RunRecord::credited_model() const {
    if (!start_model.empty()) return start_model;
    // With no `start_model` and turns on "a" then "b", the run is credited to "a". tally()
    // compares this with `model` to tell a pass on the rung from one after leaving it.
    if (!turns.empty()) return turns.front().model;
    return model;
}

std::string RunRecord::bucket() const {
    // Trimming only decides whether a kind is there; the key uses the stored text untrimmed. Kind
    // "fix" without an effort gives "fix/unknown", and a kind of blanks gives the mode.
    if (text::trim(task_kind).empty()) return mode;
    return fmt::format("{}/{}", task_kind, task_effort.empty() ? "unknown" : task_effort);
}

std::vector<std::string> RunRecord::models_used() const {
    std::vector<std::string> out;
    for (const auto& t : turns) {
        if (t.model.empty()) continue;
        // Only the last entry is compared, so a return to an earlier model shows: turns a, a, b, a
        // give a, b, a. A blank turn between two turns of a does not split them.
        if (out.empty() || out.back() != t.model) out.push_back(t.model);
    }
    if (out.empty() && !model.empty()) out.push_back(model);
    return out;
}

// The order matters: `pid` is tested before it is dereferenced, and a record without one is never
// live, even while its status is running.
bool RunRecord::is_live() const { return status == RunStatus::Running && pid && driver_alive(*pid, pid_started); }

std::string now_rfc3339() { return clock::rfc3339(clock::now()); }

}  // namespace tolvo::record
