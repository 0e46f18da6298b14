#pragma once
// The measurement files of the knowledge repository: bench results (`knowledge/bench/*.json`,
// one per bench of one rung) and catalogue snapshots (`knowledge/ollama/catalogue/<day>.json`,
// one per probe of the Ollama catalogue). The commands that measure write them; the learn
// report, the commands that read snapshots back and `db import` load them with the strict
// loaders below, which take a file whole or not at all.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::json {
class Value;
}

namespace tolvo::knowledge {

/// The names of the built-in bench canaries, in the order a bench runs them (and the order
/// of the learn report's bench columns).
inline constexpr std::array<std::string_view, 5> kCanaryNames = {"fix-arith", "rename", "implement", "read-the-gate",
                                                                 "blocked"};

/// The outcome of one canary task of a bench.
struct CanaryResult {
    std::string name;
    bool passed = false;
    std::string status;   ///< the canary run's status word, or "error" when it could not run
    std::string verdict;  ///< what the model reported at the end; may be absent in a file
    std::uint32_t turns = 0;
    std::uint64_t latency_ms = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint32_t tool_calls = 0;
    std::uint32_t refused = 0;
    std::uint32_t escalations = 0;
    std::string error;   ///< may be absent in a file
    std::string detail;  ///< how the run ended; may be absent in a file

    /// The 13 keys in order, every one written.
    json::Value serialize() const;
    /// Reads an object (or the array form). `verdict`, `error` and `detail` may be missing and
    /// read as empty; every other key is required. Throws json::ParseError.
    static CanaryResult deserialize(const json::Value& v);

    bool operator==(const CanaryResult&) const = default;
};

/// One bench of one rung: the content of one bench result file.
struct BenchResult {
    std::string model;     ///< the rung as benched ("haiku", "ollama:gpt-oss:120b")
    std::string taken_at;  ///< when the bench began, RFC 3339
    std::uint32_t passed = 0;
    std::uint32_t of = 0;
    std::vector<CanaryResult> canaries;  ///< in the order they ran

    /// The five keys in order, all required on read.
    json::Value serialize() const;
    static BenchResult deserialize(const json::Value& v);
    /// The file's text: pretty JSON, two spaces, no final line feed.
    std::string to_json() const;

    bool operator==(const BenchResult&) const = default;
};

/// One probed Ollama model of a catalogue snapshot.
struct ProbeRow {
    std::string name;                       ///< the model name as the server lists it
    std::vector<std::string> capabilities;  ///< without "completion"
    std::optional<std::uint64_t> context;   ///< the context window in tokens
    std::string status;                     ///< "free", "not_included" or "error"
    std::string error;                      ///< the failure's text when `status` is "error"
    std::optional<std::uint64_t> pong_ms;
    std::optional<bool> pong_ok;
    std::optional<bool> tool_call;
    std::optional<std::uint64_t> tool_ms;
    std::optional<bool> round_trip;

    /// The ten keys in order; `error` only when not empty, an absent value as null.
    json::Value serialize() const;
    /// Reads an object or an array of the ten values in order. `name`, `capabilities` and
    /// `status` are required; the others may be missing (or null, for the optional values).
    /// Throws json::ParseError.
    static ProbeRow deserialize(const json::Value& v);

    bool operator==(const ProbeRow&) const = default;
};

/// One dated snapshot of the probed catalogue.
struct Catalogue {
    std::string taken_at;
    std::vector<ProbeRow> models;  ///< in the probe's order

    /// Both keys, required on read.
    json::Value serialize() const;
    static Catalogue deserialize(const json::Value& v);
    /// The file's text: pretty JSON, two spaces, no final line feed.
    std::string to_json() const;

    bool operator==(const Catalogue&) const = default;
};

/// Where catalogue snapshots live, under the knowledge directory.
inline constexpr std::string_view kCatalogueDir = "ollama/catalogue";

/// Writes `snapshot` (its `to_json`) as `<knowledge_dir>/ollama/catalogue/<day>.json`, replacing
/// the file of the same day, and returns that path. Creates the directory and its parents
/// first (a failure there: the IoError alone); a failed write throws IoError with the context
/// "writing {path}".
std::filesystem::path write_catalogue(const std::filesystem::path& knowledge_dir, std::string_view day,
                                      const Catalogue& snapshot);

/// The largest measurement file read (16 MiB); a bigger one is unusable.
inline constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

/// The bench result in the file at `path`, or nothing when the file cannot be read or is not
/// exactly one valid result (not JSON, trailing text, a repeated or missing key, a value of
/// the wrong type or out of range, one bad canary). Never fails, prints nothing.
std::optional<BenchResult> load_bench_result(const std::filesystem::path& path);

/// The catalogue snapshot in the file at `path`, or nothing on the same grounds (one bad row
/// makes the whole snapshot unusable). Never fails, prints nothing.
std::optional<Catalogue> load_catalogue(const std::filesystem::path& path);

}  // namespace tolvo::knowledge
