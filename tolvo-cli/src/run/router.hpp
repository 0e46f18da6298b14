#pragma once
// Gathers what the router weighs before a run starts: the run's free models, the store's
// policy rows, the learned first-try pass rates of the run's bucket and the latest bench pass
// rate of every model, then asks `route::decide`. Every source that cannot be read is left
// out without a message; the routing itself never fails.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "route.hpp"

namespace tolvo::db {
class Store;
}

namespace tolvo::router {

/// Each name as its canonical free-model id (`route::ollama_id`), in order.
std::vector<std::string> canonical_model_ids(const std::vector<std::string>& names);

/// The statistics of `bucket` in the store: learned rates per start model (runs that passed
/// without leaving their start rung, over the runs credited to it), the best rate among the
/// non-free start models with at least `min_runs` runs, and each model's pass fraction in
/// its latest bench. Throws the store's Error when a statement fails.
route::RouteStats stats(db::Store& store, const std::string& bucket, std::uint32_t min_runs);

/// The router's decision for a run: the request (its opted-in flag the repository's), the
/// free models `free_models` names (as canonical ids; the defaults when it is empty), the
/// weights overridden by the store's policy rows in `home`, and the statistics of the
/// request's bucket. Never fails.
route::RouteDecision choose(const route::RouteRequest& req, const LadderConfig& ladder,
                            const std::filesystem::path& home, const std::vector<std::string>& free_models);

}  // namespace tolvo::router
