#pragma once
// The permanent records of runs: the run record `run.json` (with its turns and token usage),
// the run directory and its append-only `log.txt`, the per-repository report lines, run
// listing, liveness of the processes a record names, and the reaping and stripping of old
// run directories.
#include <cstdint>
#include <filesystem>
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

/// The closed set of run status words, in their fixed order.
enum class RunStatus { Running, Passed, Exhausted, Failed, Cancelled, Misconfigured };

/// The status word: "running", "passed", "exhausted", "failed", "cancelled", "misconfigured".
std::string_view word(RunStatus status);
/// The status of `word`; nothing for any other text.
std::optional<RunStatus> parse_status(std::string_view word);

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
    std::string status;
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

    /// A new running record: branch "tolvo", `created_at` now, `pid` this process with its
    /// start time when one can be read; everything else empty, zero or absent. Writes nothing.
    static RunRecord create(std::string id, std::string repo, RunMode mode, std::string prompt,
                            std::string gate, std::string model);

    /// Writes `run.json` in `run_dir` through `run.json.tmp` and a rename. Throws Error with
    /// "writing {tmp}" or "renaming {tmp} to {run.json}" over the OS cause.
    void save(const std::filesystem::path& run_dir) const;
    /// Reads `run.json` of `run_dir`. Throws Error "reading {path}" when it is missing,
    /// unreadable or not UTF-8, and json::ParseError (no context) when it is no valid record.
    static RunRecord load(const std::filesystem::path& run_dir);

    /// The pretty `run.json` text (no final newline).
    std::string to_json() const;
    /// Parses `run.json` text strictly. Throws json::ParseError.
    static RunRecord from_json(std::string_view text);
    json::Value serialize() const;
    /// Reads an object (or the 34-element array form). Throws json::ParseError.
    static RunRecord deserialize(const json::Value& v);

    /// The rung the run is credited to in statistics: `start_model` when set, else the first
    /// turn's model (even when empty), else `model`.
    std::string credited_model() const;
    /// The statistics bucket: "{task_kind}/{task_effort or unknown}", or the mode without a kind.
    std::string bucket() const;
    /// The models of the turns in order without consecutive repeats (blank ones skipped), or
    /// `model` alone when no turn names one (nothing when that is empty too).
    std::vector<std::string> models_used() const;
    /// True while the status is "running" and the recorded driver is alive (driver_alive).
    bool is_live() const;

    bool operator==(const RunRecord&) const = default;
};

/// The current UTC time as RFC 3339 with "Z", with 3, 6 or 9 fraction digits only when needed.
std::string now_rfc3339();

// ---- run directories and their log ------------------------------------------------------

/// True for exactly 16 characters of 0-9 and a-f.
bool is_run_id(std::string_view name);
/// <home>/runs
std::filesystem::path runs_dir(const std::filesystem::path& home);
/// <home>/runs/<id>
std::filesystem::path run_dir(const std::filesystem::path& home, std::string_view id);

/// Emits `text` as an info event (target tolvo_cli::record) and appends "[HH:MM:SS] text\n"
/// to `log.txt` in `run_dir`. Never fails.
void log(const std::filesystem::path& run_dir, std::string_view text);
/// The whole `log.txt` of `run_dir`; the empty text when it cannot be read.
std::string read_log(const std::filesystem::path& run_dir);
/// The log from `offset` (moved back to the start of a UTF-8 character) and its whole length.
std::pair<std::string, std::uint64_t> read_log_from(const std::filesystem::path& run_dir,
                                                    std::uint64_t offset);

/// The records of the runs in `runs_dir`, newest `created_at` first (stable), at most `limit`.
/// Entries that are not run ids, whose record does not load, or whose record's `id` is not
/// the directory's name are skipped. Never fails.
std::vector<RunRecord> list_runs(const std::filesystem::path& runs_dir,
                                 std::size_t limit = std::numeric_limits<std::size_t>::max());

/// True when `status` is anything other than "running".
bool is_finished(std::string_view status);
/// 9999 → "9999", 10000 → "10k", 999999 → "1000k", 1000000 → "1.0M".
std::string compact_count(std::uint64_t n);

/// The key's value when it is a non-negative integer, else 0 (also when `v` is no object).
std::uint64_t json_u64(const json::Value& v, std::string_view key);
/// The usage of one "result" event summed over its `modelUsage` entries; zero without one.
Usage result_usage(const json::Value& event);
/// The usage summed over the "result" lines of a transcript; zero when it cannot be read.
Usage transcript_usage(const std::filesystem::path& transcript);

// ---- report lines ------------------------------------------------------------------------

/// The compact report line of `rec` (23 keys in byte order, `final_text` cut to 4000
/// characters), without the line feed.
std::string report_line(const RunRecord& rec);
/// Appends the report line and "\n" to `<reports_dir>/<repo>.jsonl`, creating the directory
/// and the file when missing. Throws the bare I/O error.
void append_report(const std::filesystem::path& reports_dir, const RunRecord& rec);

// ---- liveness ------------------------------------------------------------------------------

/// True when `pid` (1..2^31-1) names a live process (this process included).
bool pid_alive(std::uint32_t pid);
/// The process's start time as `ps -o lstart=` prints it under LC_ALL=C and TZ=UTC, trimmed;
/// nothing when it cannot be read.
std::optional<std::string> process_started(std::uint32_t pid);
/// True while `pid` is alive and, when a start time was recorded and one can be read now,
/// the two are equal.
bool driver_alive(std::uint32_t pid, const std::optional<std::string>& started);

// ---- reaping and stripping -------------------------------------------------------------

/// The detail a reaped record gets.
inline constexpr std::string_view kStaleDetail =
    "stale: the driving process is gone (crash or reboot mid-run)";

/// Marks every "running" record of `runs_dir` whose driver is gone as failed (killing its
/// model child first when that is provably the recorded process) and saves it. Returns the
/// records reaped, as saved, in directory order. Never fails.
std::vector<RunRecord> reap_stale(const std::filesystem::path& runs_dir);
/// Leaves the newest `keep` runs and every running run whole; strips the other run
/// directories down to run.json, log.txt and transcript.jsonl without following symlinks.
/// Returns how many runs lost at least one entry. Never fails.
std::size_t strip_finished(const std::filesystem::path& runs_dir, std::size_t keep);

}  // namespace tolvo::record

namespace tolvo {
using record::RunRecord;
using record::RunStatus;
using record::Turn;
using record::Usage;
}  // namespace tolvo
