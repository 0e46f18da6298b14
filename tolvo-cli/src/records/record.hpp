#pragma once
// The permanent record of a run: `run.json` with its turns and token usage. The run
// directory, its log and the report lines are in record_dir.hpp; liveness of the processes
// a record names in record_liveness.hpp; reaping and stripping in record_reap.hpp.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runmode.hpp"

namespace tolvo::json {
class Value;
}

namespace tolvo::record {

/// The statuses this version gives a run, in their fixed order.
enum class RunStatus { Running, Passed, Exhausted, Failed, Cancelled, Misconfigured };

/// The status word: "running", "passed", "exhausted", "failed", "cancelled", "misconfigured".
std::string_view word(RunStatus status);
std::ostream& operator<<(std::ostream& out, RunStatus status);

/// A run record's status: one this version gives (`RunStatus`), or a word it does not know
/// (written by another version), kept exactly as written so that nothing misreads or
/// rewrites it: such a run is never running and never passed. The default is the empty word.
class Status {
public:
    Status() = default;
    Status(RunStatus known) : known_(known) {}  // NOLINT: a known status is a Status

    /// The one reading of a stored status word: a word of `RunStatus`, compared exactly, or
    /// an unknown word kept as it is.
    static Status parse(std::string_view word);

    /// The status when this version knows it; none for an unknown word.
    std::optional<RunStatus> known() const { return known_; }
    /// The word as `run.json` holds it.
    std::string_view word() const;

    bool operator==(RunStatus s) const { return known_ == s; }
    bool operator==(const Status&) const = default;

private:
    std::optional<RunStatus> known_;
    std::string unknown_;  ///< the word, when `known_` is none
};

std::ostream& operator<<(std::ostream& out, const Status& status);

/// Tokens and list price of one model turn, or summed over many.
struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_creation_tokens = 0;
    double list_usd = 0.0;

    /// Adds `other` into this total, field by field; token counts stop at 2^64-1.
    void add_assign(const Usage& other);
    /// True when the four counters are 0 and `list_usd` is 0.0.
    bool is_empty() const;
    /// The five keys in declaration order.
    json::Value serialize() const;
    /// Reads an object (or the array form); every key defaults to 0. Throws json::ParseError.
    static Usage deserialize(const json::Value& v);

    bool operator==(const Usage&) const = default;
};

/// One model turn of a run.
struct Turn {
    std::uint32_t n = 0;
    std::string model;
    double cost_usd = 0.0;
    bool ok = false;
    std::string gate;
    std::uint32_t commits = 0;
    Usage usage;
    bool context_pressure = false;
    std::string vendor;
    std::uint64_t latency_ms = 0;
    std::uint32_t tool_calls = 0;
    std::uint32_t refused = 0;
    std::string error;
    std::optional<double> window_5h;
    std::optional<double> window_7d;
    std::optional<std::int64_t> resets_5h;
    std::optional<std::int64_t> resets_7d;

    /// The 17 keys in order; the four window keys only when present.
    json::Value serialize() const;
    /// Reads an object (or the array form); `n` and `model` are required. Throws json::ParseError.
    static Turn deserialize(const json::Value& v);

    bool operator==(const Turn&) const = default;
};

/// The durable account of one run, `run.json` in its run directory.
struct RunRecord {
    std::string id;
    std::string repo;
    std::string mode;
    std::string prompt;
    std::string gate;
    std::string branch;
    std::string model;
    std::string start_model;
    std::string route;
    Status status;
    std::uint32_t iteration = 0;
    double cost_usd = 0.0;
    std::uint32_t commits = 0;
    bool pushed = false;
    std::string detail;
    std::string created_at;
    std::optional<std::string> ended_at;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> pid_started;
    bool remote_pushed = false;
    std::optional<std::string> pr_url;
    std::string task;
    std::string task_kind;
    std::string task_effort;
    std::uint32_t escalations = 0;
    std::uint32_t context_pressure_turns = 0;
    std::string verdict;
    std::string final_text;
    std::vector<std::string> next_filed;
    std::vector<std::string> subtasks_filed;
    Usage usage;
    std::vector<Turn> turns;
    std::optional<std::uint32_t> claude_pid;
    std::optional<std::string> claude_pid_started;
    /// The branch the run reached on the remote when that is not `branch`: the remote's
    /// `branch` held commits the registered checkout had not seen, so the run went beside it.
    /// For the command that ran it; not part of `run.json`, whose log says the same.
    std::optional<std::string> remote_branch;
    /// The steps of the run's close-out still to come, in order, from the save of its final
    /// status until its last save (`run/closeout.hpp` names them); empty otherwise, and then
    /// left out of `run.json`. A finished run that still lists some was cut short there.
    std::vector<std::string> closing;

    /// A new running record: branch "tolvo", `created_at` now, `pid` this process with its
    /// start time when one can be read; everything else empty, zero or absent. Writes nothing.
    static RunRecord create(std::string id, std::string repo, RunMode mode, std::string prompt, std::string gate,
                            std::string model);

    /// Writes `run.json` in `run_dir` through `run.json.tmp` and a rename. Throws Error with
    /// "writing {tmp}" or "renaming {tmp} to {run.json}" over the OS cause.
    void save(const std::filesystem::path& run_dir) const;
    /// The largest `run.json` read (16 MiB): one record never costs a listing more than that.
    static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

    /// Reads `run.json` of `run_dir`. Throws Error "reading {path}" when it is missing,
    /// unreadable, not a regular file, larger than `kMaxBytes` or not UTF-8, and
    /// json::ParseError (no context) when it is no valid record.
    static RunRecord load(const std::filesystem::path& run_dir);

    /// The pretty `run.json` text (no final newline).
    std::string to_json() const;
    /// Parses `run.json` text strictly. Throws json::ParseError.
    static RunRecord from_json(std::string_view text);
    json::Value serialize() const;
    /// Reads an object (or the array form, 34 or 35 elements). Throws json::ParseError.
    static RunRecord deserialize(const json::Value& v);

    /// The rung the run is credited to in statistics: `start_model` when set, else the first
    /// turn's model (even when empty), else `model`.
    std::string credited_model() const;
    /// The statistics bucket: "{task_kind}/{task_effort or unknown}", or the mode without a kind.
    std::string bucket() const;
    /// The models of the turns in order without consecutive repeats (blank ones skipped), or
    /// `model` alone when no turn names one (nothing when that is empty too).
    std::vector<std::string> models_used() const;
    /// True while the status is running and the recorded driver is alive (driver_alive).
    bool is_live() const;

    bool operator==(const RunRecord&) const = default;
};

/// The current UTC time as RFC 3339 with "Z", with 3, 6 or 9 fraction digits only when needed.
std::string now_rfc3339();

}  // namespace tolvo::record

namespace tolvo {
using record::RunRecord;
using record::RunStatus;
using record::Status;
using record::Turn;
using record::Usage;
}  // namespace tolvo
