#pragma once
// Run directories and their append-only `log.txt`, run listing, small views derived from
// records and transcripts, and the per-repository report lines.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/record.hpp"

namespace tolvo::record {

/// <home>/runs/<id>
std::filesystem::path run_dir(const std::filesystem::path& home, std::string_view id);

/// The most a run's `log.txt` grows to (64 MiB): whatever a run's children print, the log
/// stops there with one "… truncated" entry.
inline constexpr std::uint64_t kLogCap = std::uint64_t{64} << 20;

/// Emits `text` as an info event (target tolvo_cli::record) and appends "[HH:MM:SS] text\n"
/// to `log.txt` in `run_dir`; an entry that would take the log past `kLogCap` is left out of
/// the file, the first one replaced by "[HH:MM:SS] … truncated: log.txt reached 64 MiB; later
/// entries are left out". Never fails.
void log(const std::filesystem::path& run_dir, std::string_view text);
/// The whole `log.txt` of `run_dir`; the empty text when it cannot be read.
std::string read_log(const std::filesystem::path& run_dir);
/// Hands the `log.txt` of `run_dir` to `take` in pieces that end between two UTF-8 characters
/// (bytes the file ends inside a character with come last, on their own), so memory stays at
/// one piece whatever the log's size. Nothing when it cannot be read; a read that fails
/// midway ends the log there.
void stream_log(const std::filesystem::path& run_dir, const std::function<void(std::string_view)>& take);
/// The log from `offset` (moved back to the start of a UTF-8 character) and its whole length.
std::pair<std::string, std::uint64_t> read_log_from(const std::filesystem::path& run_dir, std::uint64_t offset);

/// The `run.json` files a reading of the records left out for their size alone: a command
/// names each once, in a warning, instead of leaving its run out without a word.
using Oversized = std::set<std::filesystem::path>;

/// True when the `run.json` of `run_dir` is a file larger than RunRecord::kMaxBytes, which
/// RunRecord::load refuses to read.
bool is_oversized(const std::filesystem::path& run_dir);

/// The warning that names an oversized `run.json` (after "warning: "): "{path} is larger than
/// 16 MiB, so its run is left out — trim it or move its run directory out of {runs}".
std::string oversized_warning(const std::filesystem::path& run_json);

/// The records of the runs in `runs_dir`, newest `created_at` first (stable), at most `limit`.
/// Entries that are not run ids, whose record does not load, or whose record's `id` is not
/// the directory's name are skipped; those skipped for their size alone go into `oversized`
/// when one is given. Never fails.
std::vector<RunRecord> list_runs(const std::filesystem::path& runs_dir,
                                 std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                 Oversized* oversized = nullptr);

/// True when `status` is anything but running (an unknown word included: such a run counts
/// among its bucket's runs, and never as a success).
bool is_finished(const Status& status);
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
/// Appends the report line and "\n" to the repository's report file in the home
/// (`<home>/reports/<repo>.jsonl`), creating the directory and the file when missing. Throws
/// "`{}` is not a usable repository name" or the bare I/O error.
void append_report(const std::filesystem::path& home, const RunRecord& rec);

}  // namespace tolvo::record
