#pragma once
// The learn report: what the records say about each model, rebuilt from scratch every time
// from the run records, the bench results and the newest catalogue snapshot. It only reads:
// no record, store row or routing weight changes, and its verdicts use thresholds of their
// own (the router draws its own conclusions from the store).
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/knowledge_files.hpp"
#include "records/record.hpp"

namespace tolvo::learn {

/// What the counted runs of one (bucket, credited rung) did.
struct RungStats {
    std::uint32_t runs = 0;
    std::uint32_t own = 0;        ///< passed without leaving the rung
    std::uint32_t elsewhere = 0;  ///< passed after leaving it
    std::uint32_t skipped = 0;    ///< runs the rung never really tried (plan, key, name, rate limit)
    std::uint32_t turns = 0;      ///< turns on the rung
    std::uint64_t turn_ms = 0;
    std::uint64_t tokens_in = 0;
    std::uint64_t tokens_out = 0;

    bool operator==(const RungStats&) const = default;
};

/// (bucket, credited rung) → its row, in byte order of both.
using Rows = std::map<std::pair<std::string, std::string>, RungStats>;
/// Model id → its bench result, in byte order.
using BenchMap = std::map<std::string, knowledge::BenchResult>;

/// Everything the report is built from.
struct Inputs {
    std::string today;                              ///< the UTC day the report names
    std::size_t run_records = 0;                    ///< every record listed, counted or not
    Rows rows;                                      ///< the finished runs with turns
    BenchMap bench;                                 ///< the last-sorting result file of each model
    std::optional<knowledge::Catalogue> catalogue;  ///< the newest snapshot, when it loads
};

/// The rows of the finished runs that have turns, each credited to its start rung in its
/// bucket.
Rows tally(const std::vector<RunRecord>& runs);

/// Per bucket, the best own-pass rate of its non-free rungs with at least 5 runs.
std::map<std::string, double> best_non_free(const Rows& rows);

/// The verdict of one row: "probation (1 in 3 runs)" or "needs data" under 5 runs (by the
/// rung's bench), else "demote" (a free rung more than 15 points under the bucket's best
/// non-free rate), "start here" (at least 70 % own passes) or "below the bar".
std::string verdict(const std::string& bucket, const std::string& rung, const RungStats& row,
                    const std::map<std::string, double>& best, const BenchMap& bench);

/// The summed `latency_ms` of a bench's canaries, in milliseconds (wrapping, unchecked).
std::uint64_t bench_seconds(const std::vector<knowledge::CanaryResult>& canaries);

/// Reads the inputs of `home`'s report; unreadable records, results and snapshots are passed
/// over. Never fails.
Inputs gather(const std::filesystem::path& home, std::string today);

/// The report's markdown text (it ends with a line feed).
std::string render(const Inputs& in);

/// Builds the report of `home` for today and writes it to `out`. With `write`, also makes
/// sure the knowledge repository exists, writes the text to its `models.md` in place and
/// says "\nwritten {path}\n" on `err`. Throws the knowledge repository's error, or the bare
/// I/O error of writing `models.md`, after the report went to `out`.
void report(const std::filesystem::path& home, bool write, std::ostream& out, std::ostream& err);

}  // namespace tolvo::learn
