/*
 * Turns stored run history into the inputs of one routing decision. `choose` layers its sources in
 * a fixed order: default weights, the caller's free models, the store's policy rows, and only then
 * the statistics, because `stats` takes its threshold from the final weights. The two queries and
 * the batch type serve `stats`, which folds their rows in memory.
 */
#include "run/router.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "records/db.hpp"

namespace tolvo::router {

namespace {

// A negative count becomes 0 and one past 4294967295 stays at that maximum; a bare cast would wrap
// 4294967296 round to 0.
std::uint32_t to_u32(std::int64_t n) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}

// COUNT(*) takes in every run of the group, the sum only passes that ended on their start model: 4
// runs with 3 passes, one of them on another model, give 4 and 2, a rate of 0.5.
constexpr std::string_view kLearnedSql =
    "SELECT start_model, COUNT(*), SUM(CASE WHEN status = 'passed' AND end_model = start_model THEN 1 ELSE 0 END)\n"
    "FROM runs WHERE bucket = ?1 GROUP BY start_model";
constexpr std::string_view kBenchSql = "SELECT model, taken_at, passed FROM bench";

struct BenchBatch {
    std::string taken_at;
    std::int64_t passed = 0;
    std::int64_t count = 0;
};

}  // namespace

std::vector<std::string> canonical_model_ids(const std::vector<std::string>& names) {
    std::vector<std::string> ids;
    ids.reserve(names.size());
    for (const auto& n : names) ids.push_back(route::ollama_id(n));
    return ids;
}

route::RouteStats stats(db::Store& store, const std::string& bucket, std::uint32_t min_runs) {
    route::RouteStats out;
    for (const auto& row : db::query(store, kLearnedSql, {bucket})) {
        std::string model = db::value_text(row.at(0));
        std::int64_t runs = db::value_i64(row.at(1));
        std::int64_t own = db::value_i64(row.at(2));
        double rate = static_cast<double>(own) / static_cast<double>(std::max<std::int64_t>(runs, 1));
        // Free models and models with too few runs are kept out of the best rate only; they still
        // get their learned entry below.
        if (!route::is_free(model) && to_u32(runs) >= min_runs) {
            out.claude_best = out.claude_best ? std::max(*out.claude_best, rate) : rate;
        }
        out.learned[model] = route::Learned{rate, to_u32(runs)};
    }
    // Only each model's latest bench counts; rows come in no promised order.
    std::map<std::string, BenchBatch> batches;
    for (const auto& row : db::query(store, kBenchSql)) {
        std::string model = db::value_text(row.at(0));
        std::string taken_at = db::value_text(row.at(1));
        std::int64_t passed = db::value_i64(row.at(2));
        auto [it, fresh] = batches.try_emplace(model, BenchBatch{taken_at, 0, 0});
        BenchBatch& b = it->second;
        // Times are compared as text, so their text order must be their time order. A newer time
        // restarts the batch and an older row matches neither test. The rows (t1, 1), (t2, 0),
        // (t2, 1), (t1, 1) leave 1 passed of 2, a rate of 0.5.
        if (!fresh && taken_at > b.taken_at) b = BenchBatch{taken_at, 0, 0};
        if (taken_at == b.taken_at) {
            b.passed += passed;
            b.count += 1;
        }
    }
    for (const auto& [model, b] : batches) {
        out.bench[model] = static_cast<double>(b.passed) / static_cast<double>(std::max<std::int64_t>(b.count, 1));
    }
    return out;
}

route::RouteDecision choose(const route::RouteRequest& req, const LadderConfig& ladder,
                            const std::filesystem::path& home, const std::vector<std::string>& free_models) {
    route::RouteWeights weights = route::RouteWeights::defaults();
    if (!free_models.empty()) weights.free_models = canonical_model_ids(free_models);

    route::RouteStats st;
    try {
        db::Store store = db::open(home);
        std::map<std::string, std::string> rows;
        try {
            rows = db::policy(store);
        } catch (const std::exception&) {
            // A failing policy read counts as no overrides.
        }
        // This stands outside the inner handlers: if it throws, the outer one takes over, the
        // weights stay as configured and the statistics are not read.
        weights = route::weights_from_policy(weights, rows);
        try {
            st = stats(store, route::bucket(req), weights.min_runs);
        } catch (const std::exception&) {
            // Half-read statistics would mislead: without both, the decision sees none.
            st = route::RouteStats{};
        }
    } catch (const std::exception&) {
        // No store: the configuration's weights and no statistics.
    }
    return route::decide(req, ladder, weights, st);
}

}  // namespace tolvo::router
