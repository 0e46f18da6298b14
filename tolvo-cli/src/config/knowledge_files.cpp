// The bench result and catalogue snapshot records, their JSON form and their loaders.
#include "config/knowledge_files.hpp"

#include <exception>

#include "base/fsutil.hpp"
#include "error.hpp"
#include "json.hpp"
#include "json_fields.hpp"

namespace tolvo::knowledge {

namespace {

using json::field;
using json::Field;
using json::required;
using json::unless_empty;

// One table drives both writing and reading, so the two cannot drift apart. Row order is the key
// order in the file and the position in the array form, so moving a row changes what an array-form
// record means. Turning a `field` row into a `required` one makes files without that key
// unloadable.
constexpr Field<CanaryResult> kCanaryFields[] = {
    required<&CanaryResult::name>("name"),
    required<&CanaryResult::passed>("passed"),
    required<&CanaryResult::status>("status"),
    field<&CanaryResult::verdict>("verdict"),
    required<&CanaryResult::turns>("turns"),
    required<&CanaryResult::latency_ms>("latency_ms"),
    required<&CanaryResult::input_tokens>("input_tokens"),
    required<&CanaryResult::output_tokens>("output_tokens"),
    required<&CanaryResult::tool_calls>("tool_calls"),
    required<&CanaryResult::refused>("refused"),
    required<&CanaryResult::escalations>("escalations"),
    field<&CanaryResult::error>("error"),
    field<&CanaryResult::detail>("detail"),
};

// Nothing here compares `passed` and `of` with the canaries, so whoever fills the record has to
// keep the three in step.
constexpr Field<BenchResult> kBenchFields[] = {
    required<&BenchResult::model>("model"),       required<&BenchResult::taken_at>("taken_at"),
    required<&BenchResult::passed>("passed"),     required<&BenchResult::of>("of"),
    required<&BenchResult::canaries>("canaries"),
};

// A row without an error text is written with nine keys, since `unless_empty` leaves that one out;
// the absent optional values still appear, as null.
constexpr Field<ProbeRow> kProbeFields[] = {
    required<&ProbeRow::name>("name"),       required<&ProbeRow::capabilities>("capabilities"),
    field<&ProbeRow::context>("context"),    required<&ProbeRow::status>("status"),
    unless_empty<&ProbeRow::error>("error"), field<&ProbeRow::pong_ms>("pong_ms"),
    field<&ProbeRow::pong_ok>("pong_ok"),    field<&ProbeRow::tool_call>("tool_call"),
    field<&ProbeRow::tool_ms>("tool_ms"),    field<&ProbeRow::round_trip>("round_trip"),
};

constexpr Field<Catalogue> kCatalogueFields[] = {
    required<&Catalogue::taken_at>("taken_at"),
    required<&Catalogue::models>("models"),
};

// A file's record, or nothing for any reason at all: these files are measurements that a
// later bench or probe writes again, so an unusable one is passed over, never reported.
template <class T, std::size_t N>
std::optional<T> load(const std::filesystem::path& path, const Field<T> (&fields)[N], std::string_view what) {
    // Reading and parsing sit in one try block, so an absent file, one over the size limit and a
    // malformed one look the same to the caller.
    try {
        return json::parse_fields(fsutil::read_regular(path, kMaxFileBytes), fields, what);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The type name passed on reading is a label for the reader; the keys themselves come from the
// table.
json::Value CanaryResult::serialize() const { return json::write_fields(*this, kCanaryFields); }
CanaryResult CanaryResult::deserialize(const json::Value& v) {
    return json::read_fields(v, kCanaryFields, "struct CanaryResult");
}

json::Value BenchResult::serialize() const { return json::write_fields(*this, kBenchFields); }
BenchResult BenchResult::deserialize(const json::Value& v) {
    return json::read_fields(v, kBenchFields, "struct BenchResult");
}
// Goes through serialize, so the text has the table's key order and equal results give equal text.
std::string BenchResult::to_json() const { return json::dump(serialize(), json::Style::Pretty); }

json::Value ProbeRow::serialize() const { return json::write_fields(*this, kProbeFields); }
ProbeRow ProbeRow::deserialize(const json::Value& v) { return json::read_fields(v, kProbeFields, "struct ProbeRow"); }

json::Value Catalogue::serialize() const { return json::write_fields(*this, kCatalogueFields); }
Catalogue Catalogue::deserialize(const json::Value& v) {
    return json::read_fields(v, kCatalogueFields, "struct Catalogue");
}
std::string Catalogue::to_json() const { return json::dump(serialize(), json::Style::Pretty); }

std::filesystem::path write_catalogue(const std::filesystem::path& knowledge_dir, std::string_view day,
                                      const Catalogue& snapshot) {
    const std::filesystem::path dir = knowledge_dir / std::filesystem::path(std::string(kCatalogueDir));
    fsutil::create_dirs(dir);
    // The day is used as given. It has to be a stamp such as 2031-04-09, whose text order is also
    // its date order, because free_rungs takes the last name in sorted order as the newest
    // snapshot.
    const std::filesystem::path file = dir / (std::string(day) + ".json");
    // The snapshot is turned into text inside the context as well, so a failure there also names
    // the file.
    with_context("writing " + file.string(), [&] { fsutil::write_atomic(file, snapshot.to_json(), "json.tmp"); });
    return file;
}

std::optional<BenchResult> load_bench_result(const std::filesystem::path& path) {
    return load(path, kBenchFields, "struct BenchResult");
}

// An empty result does not say why; free_rungs turns it into its own error.
std::optional<Catalogue> load_catalogue(const std::filesystem::path& path) {
    return load(path, kCatalogueFields, "struct Catalogue");
}

}  // namespace tolvo::knowledge
