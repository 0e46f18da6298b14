#pragma once
// The router's rules: whether a run may start on a free Ollama model below the Claude rungs
// of its ladder, or stays on Claude. Pure computation over the run's request, its ladder,
// the routing weights and the statistics of its bucket; the caller gathers those.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ladder.hpp"

namespace tolvo {
struct Task;
}

namespace tolvo::route {

/// (vendor, model) of a model id: the id trimmed and split at its first colon; vendor
/// "ollama" with the rest when the part before it is exactly "ollama", else vendor "claude"
/// with the whole trimmed id.
std::pair<std::string, std::string> split_vendor(std::string_view id);

/// True when the vendor of `id` is "ollama" (a free model).
bool is_free(std::string_view id);

/// The canonical id of a free model: the trimmed name when it already is an Ollama id, else
/// "ollama:" followed by the trimmed name.
std::string ollama_id(std::string_view name);

/// One row of the built-in model table.
struct ModelInfo {
    std::string_view name;
    std::uint64_t window = 0;  ///< context window in tokens; 0 means unknown
    bool fast = false;
};

/// The built-in table's row for the trimmed `id`, or nothing.
std::optional<ModelInfo> model_info(std::string_view id);

/// What the router knows of the run to be routed.
struct RouteRequest {
    std::string mode;        ///< the run mode word
    std::string kind;        ///< the task's kind; empty without a task
    std::string effort;      ///< the task's effort; empty without a task
    std::string last_model;  ///< the model the task's last attempt ended on; empty when none
    std::uint64_t prompt_tokens = 0;
    bool opted_in = false;  ///< the repository's stanza sets `ollama = true`
};

/// The statistics bucket: the trimmed kind, "/" and the trimmed effort ("unknown" when
/// blank), as in "bug/small"; the mode word when the kind is blank.
std::string bucket(const RouteRequest& req);

/// The free models the router considers and the weights of its score.
struct RouteWeights {
    std::vector<std::string> free_models = {"ollama:gpt-oss:120b", "ollama:gemma4:31b"};
    double bar = 0.6;
    double w_fit = 0.4;
    double w_bench = 0.2;
    double w_learned = 0.3;
    double w_speed = 0.1;
    double demote_margin = 0.15;
    std::uint32_t min_runs = 5;

    /// The defaults above.
    static RouteWeights defaults() { return RouteWeights{}; }

    bool operator==(const RouteWeights&) const = default;
};

/// A start model's learned first-try pass rate in a bucket.
struct Learned {
    double rate = 0.0;
    std::uint32_t runs = 0;

    bool operator==(const Learned&) const = default;
};

/// The statistics of the run's bucket.
struct RouteStats {
    /// The best learned rate among the bucket's non-free start models with at least
    /// `min_runs` runs.
    std::optional<double> claude_best;
    std::map<std::string, Learned, std::less<>> learned;
    /// Pass fraction of each model's most recent bench.
    std::map<std::string, double, std::less<>> bench;

    bool operator==(const RouteStats&) const = default;
};

/// The router's answer.
struct RouteDecision {
    LadderConfig ladder;
    /// The scored free models, best first.
    std::vector<std::pair<std::string, double>> scores;
    /// Why, in the order the reasons arose; joined by "; " they are the run's route text.
    std::vector<std::string> reasons;
    /// The free model the run starts on; nothing when it stays on Claude.
    std::optional<std::string> chosen;

    bool operator==(const RouteDecision&) const = default;
};

/// A policy value as a number: `text` trimmed is a finite decimal floating-point number (an
/// optional sign, an optional exponent); nothing otherwise (also for "nan" and "inf").
std::optional<double> policy_value(std::string_view text);

/// The policy row `key` as a number: present, and its value a number by `policy_value`;
/// nothing otherwise.
std::optional<double> policy_number(const std::map<std::string, std::string>& rows, std::string_view key);

/// `weights` with each of bar, w_fit, w_bench, w_learned, w_speed, min_runs and
/// demote_margin replaced by its policy row when that reads as a number; `min_runs` is
/// clamped to 1..4294967295 and cut to a whole number. Other rows change nothing.
RouteWeights weights_from_policy(RouteWeights weights, const std::map<std::string, std::string>& rows);

/// A decision that keeps the Claude ladder: `ladder` cleaned of free models, the reasons and
/// scores given, no chosen model.
RouteDecision claude_only(const LadderConfig& ladder, std::vector<std::string> reasons,
                          std::vector<std::pair<std::string, double>> scores = {});

/// The prior that a free `model` suits the request (0 for a large effort or a Claude model).
double fit(std::string_view model, const RouteRequest& req);

/// The router's decision for `req` on `ladder`. Never fails; relies on the ladder having a
/// rung (configuration resolution guarantees one).
RouteDecision decide(const RouteRequest& req, const LadderConfig& ladder, const RouteWeights& weights,
                     const RouteStats& stats);

/// The budget in US dollars of a queued run by its task's effort: trimmed "small" 5.0,
/// "large" 30.0, anything else (no task included) 12.0. Case-sensitive.
double effort_weight(const Task* task);

}  // namespace tolvo::route

namespace tolvo {
using route::RouteDecision;
using route::RouteRequest;
using route::RouteStats;
using route::RouteWeights;
}  // namespace tolvo
