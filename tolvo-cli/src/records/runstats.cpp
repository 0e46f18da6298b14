/*
 * Folds run records into ordered maps, listing the record directory afresh unless the caller hands
 * over a listing. The statistics per kind and effort come from finished runs with a task kind; a
 * lighter tally over the same runs counts just enough to apply the hot-spot rule. Usage per task
 * has a looser filter, so running records and those without a task kind count there too, and its
 * totals need not match the others.
 */
#include "records/runstats.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "config/workspace_layout.hpp"
#include "records/record_dir.hpp"

namespace tolvo::runstats {

Usage run_usage(const std::filesystem::path& home, const RunRecord& rec) {
    if (!rec.usage.is_empty()) return rec.usage;
    return record::transcript_usage(record::run_dir(home, rec.id) / "transcript.jsonl");
}

namespace {

// Whether a record is one of the runs its (kind, effort) statistics count.
bool counted(const RunRecord& rec, const std::optional<std::string>& repo) {
    // An empty string still filters, matching only records whose repo is empty; only nullopt lets
    // all through.
    if (repo && rec.repo != *repo) return false;
    return !rec.task_kind.empty() && record::is_finished(rec.status);
}

}  // namespace

std::map<KindKey, KindStats> collect(const std::filesystem::path& home, const std::optional<std::string>& repo) {
    std::map<KindKey, KindStats> out;
    for (const RunRecord& rec : record::list_runs(workspace::runs_dir(home))) {
        if (!counted(rec, repo)) continue;
        KindStats& s = out[{rec.task_kind, rec.task_effort}];
        ++s.runs;
        if (rec.status == RunStatus::Passed) ++s.passed;
        // A run that escalated three times adds one, so this count cannot exceed `runs`.
        if (rec.escalations != 0) ++s.escalated;
        s.usage.add_assign(run_usage(home, rec));
        const std::vector<std::string> models = rec.models_used();
        if (!models.empty()) ++s.final_models[models.back()];
    }
    return out;
}

bool is_hot_spot(const KindStats& stats) {
    // Testing `runs` first keeps zero from reaching the division. 2 of 4 gives 0.5 and is hot, 2
    // of 5 gives 0.4 and is not.
    return stats.runs >= 3 && static_cast<double>(stats.escalated) / static_cast<double>(stats.runs) >= 0.5;
}

std::vector<KindKey> escalating_buckets(const std::filesystem::path& home) {
    return escalating_buckets(record::list_runs(workspace::runs_dir(home)));
}

std::vector<KindKey> escalating_buckets(std::span<const RunRecord> records) {
    // The hot-spot rule reads only the counts: no transcript is opened for usage.
    std::map<KindKey, KindStats> tally;
    for (const RunRecord& rec : records) {
        // Filter and key must stay the same as in `collect`, or the two would disagree on hot
        // spots.
        if (!counted(rec, std::nullopt)) continue;
        KindStats& s = tally[{rec.task_kind, rec.task_effort}];
        ++s.runs;
        if (rec.escalations != 0) ++s.escalated;
    }
    std::vector<KindKey> keys;
    for (const auto& [key, stats] : tally) {
        if (is_hot_spot(stats)) keys.push_back(key);
    }
    return keys;
}

std::map<TaskKey, TaskUsage> usage_by_task(const std::filesystem::path& home, const std::optional<std::string>& repo,
                                           record::Oversized* oversized) {
    std::map<TaskKey, TaskUsage> out;
    for (const RunRecord& rec :
         record::list_runs(workspace::runs_dir(home), std::numeric_limits<std::size_t>::max(), oversized)) {
        if (repo && rec.repo != *repo) continue;
        const Usage used = run_usage(home, rec);
        // Must come before the lookup below, which would insert a row with zero runs.
        if (used.is_empty()) continue;
        TaskUsage& row = out[{rec.repo, rec.task.empty() ? fmt::format("({})", rec.mode) : rec.task}];
        ++row.runs;
        row.usage.add_assign(used);
        for (std::string& model : rec.models_used()) {
            // The linear search keeps models in the order first met, which a sorted set would
            // lose.
            if (std::find(row.models.begin(), row.models.end(), model) == row.models.end()) {
                row.models.push_back(std::move(model));
            }
        }
    }
    return out;
}

}  // namespace tolvo::runstats
