#pragma once
// Statistics drawn from the run records on demand: what each task consumed, and how task
// runs went per kind and effort (success, escalation, cost, final models), with the kinds
// that climb the ladder too often. Nothing is cached or written.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "records/record.hpp"
#include "records/record_dir.hpp"

namespace tolvo::runstats {

/// (task kind, task effort), both exactly as stored; an empty effort stays empty.
using KindKey = std::pair<std::string, std::string>;

/// How the finished task runs of one (kind, effort) went.
struct KindStats {
    std::uint32_t runs = 0;
    std::uint32_t passed = 0;     ///< status "passed"
    std::uint32_t escalated = 0;  ///< at least one escalation
    Usage usage;
    std::map<std::string, std::uint32_t> final_models;  ///< last model used → runs

    bool operator==(const KindStats&) const = default;
};

/// The usage a run is charged with: its record's, or, when that is empty, its transcript's
/// (zero when the transcript cannot be read). Reads the transcript only in that case.
Usage run_usage(const std::filesystem::path& home, const RunRecord& rec);

/// Per (kind, effort), over the records of `home` that are not running, have a task kind and,
/// when `repo` is given, belong to it exactly. Never fails: unreadable records are skipped.
std::map<KindKey, KindStats> collect(const std::filesystem::path& home, const std::optional<std::string>& repo);

/// True for at least 3 runs of which at least half escalated.
bool is_hot_spot(const KindStats& stats);

/// The keys of all repositories' statistics that are hot spots, in key order.
std::vector<KindKey> escalating_buckets(const std::filesystem::path& home);
/// The same over `records`, a listing the caller already holds (every run of the home).
std::vector<KindKey> escalating_buckets(std::span<const RunRecord> records);

/// What one task of one repository consumed.
struct TaskUsage {
    std::uint32_t runs = 0;
    Usage usage;
    std::vector<std::string> models;  ///< distinct, first met first (newest run first)
};

/// (repository, task label): the label is the task id, or "({mode})" for a run without one.
using TaskKey = std::pair<std::string, std::string>;

/// Per (repository, task label), over every record of `home` that loads (running ones too)
/// and, when `repo` is given, belongs to it; a run charged with no usage at all is left out.
/// Records too large to read go into `oversized` when one is given. Never fails.
std::map<TaskKey, TaskUsage> usage_by_task(const std::filesystem::path& home, const std::optional<std::string>& repo,
                                           record::Oversized* oversized = nullptr);

}  // namespace tolvo::runstats
