/*
 * Decides whether a run starts on a free Ollama model or stays on the Claude ladder. `decide`
 * first applies gates that end in `claude_only`, then drops models whose known window is too
 * small, scores the rest and compares the best with the bar. A score is a weighted mean of the
 * `fit` prior, bench results, learned pass rates and speed, using weights that
 * `weights_from_policy` can override. Reasons are collected along the way, so their order follows
 * the decision. Nothing here keeps state between calls.
 */
#include "route.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <compare>
#include <limits>

#include "task.hpp"
#include "text.hpp"

namespace tolvo::route {

namespace {

// A model that is not listed can still be routed: its window counts as unknown, so it passes the
// size gate, and it scores as not fast.
constexpr std::array<ModelInfo, 6> kModels = {{
    {"ollama:gpt-oss:120b", 131072, false},
    {"ollama:gemma4:31b", 262144, true},
    {"haiku", 200000, true},
    {"sonnet", 200000, false},
    {"opus", 200000, false},
    {"fable", 200000, false},
}};

// The comparison is exact, so callers lower-case and trim the word first.
bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

/// The fit prior's columns: triage mode, easy kind small, easy not small, middle kind
/// small, middle not small, any other kind.
struct FitRow {
    std::string_view model;  ///< after the "ollama:" prefix; empty for any other model
    std::array<double, 6> fit;
};

// `fit` takes the first matching row and treats an empty model as a match for any name, so that
// row has to stay last.
constexpr std::array<FitRow, 3> kFit = {{
    {"gpt-oss:120b", {0.6, 0.7, 0.7, 0.9, 0.8, 0.7}},
    {"gemma4:31b", {0.9, 0.9, 0.6, 0.6, 0.4, 0.5}},
    {"", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
}};

// Triage mode wins over the kind. Effort must arrive trimmed and lower-cased, as `fit` passes it.
// Kind "Bug" with effort "small" gives column 3, which is 0.9 for gpt-oss:120b and 0.6 for
// gemma4:31b.
std::size_t fit_column(const RouteRequest& req, const std::string& effort) {
    if (req.mode == "triage") return 0;
    std::string kind = text::ascii_lower(text::trim(req.kind));
    bool small = effort == "small";
    if (one_of(kind, {"chore", "docs", "style", "typo", "format"})) return small ? 1 : 2;
    if (one_of(kind, {"bug", "feature", "test", "refactor", "perf"})) return small ? 3 : 4;
    return 5;
}

/// The limit a model's window must reach: prompt tokens plus a quarter, saturating.
std::uint64_t window_limit(std::uint64_t prompt_tokens) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The product is capped before the division, so a huge prompt cannot wrap round to a small
    // limit. 100000 tokens need a window of 125000.
    std::uint64_t five = prompt_tokens > max / 5 ? max : prompt_tokens * 5;
    return five / 4;
}

// Sources without data add to neither sum, so a model is not marked down for lacking them. With
// default weights, gpt-oss:120b on a small bug with no statistics scores (0.9 * 0.4 + 0.6 * 0.1) /
// 0.5 = 0.84. A bench of 0.5 makes it 0.52 / 0.7, rounded to 0.743.
double score_of(const std::string& model, const RouteRequest& req, const RouteWeights& w, const RouteStats& stats) {
    double num = fit(model, req) * w.w_fit;
    double den = w.w_fit;
    if (auto b = stats.bench.find(model); b != stats.bench.end()) {
        num += b->second * w.w_bench;
        den += w.w_bench;
    }
    std::optional<double> demotable;
    // A learned rate from fewer than `min_runs` runs neither counts in the mean nor can demote the
    // model.
    if (auto l = stats.learned.find(model); l != stats.learned.end() && l->second.runs >= w.min_runs) {
        num += l->second.rate * w.w_learned;
        den += w.w_learned;
        demotable = l->second.rate;
    }
    auto info = model_info(model);
    double speed = info && info->fast ? 1.0 : 0.6;
    num += speed * w.w_speed;
    den += w.w_speed;
    // If the weights in use add up to zero, there is no mean to take and the score is 0.
    double score = den > 0 ? num / den : 0.0;
    // Demotion overrides the whole mean. With a margin of 0.15 and a learned rate of 0.7, a Claude
    // best of 0.9 exceeds 0.85 and sets the score to 0.
    if (demotable && stats.claude_best && *stats.claude_best > *demotable + w.demote_margin) score = 0.0;
    // The bar and the sort both see the rounded value, so 0.5996 becomes 0.6 and meets a bar of
    // 0.6.
    return std::round(score * 1000.0) / 1000.0;
}

std::string score_reason(const std::string& model, double score, const RouteRequest& req, const RouteWeights& w,
                         const RouteStats& stats) {
    std::string reason = fmt::format("{} {:.2f}", model, score);
    std::uint32_t runs = 0;
    if (auto l = stats.learned.find(model); l != stats.learned.end()) {
        runs = l->second.runs;
        // The rate is shown from the first run on, even while there are too few runs for
        // `score_of` to use it.
        if (runs >= 1) {
            reason += fmt::format(" (learned {:.0f} % of {} in {})", l->second.rate * 100.0, runs, bucket(req));
        }
    }
    if (auto b = stats.bench.find(model); b != stats.bench.end()) {
        reason += fmt::format(" (bench {:.0f} %)", b->second * 100.0);
    }
    if (score == 0.0 && runs >= w.min_runs) reason += " — demoted: under Claude for this bucket";
    return reason;
}

}  // namespace

// Only the first colon splits, so "ollama:gpt-oss:120b" keeps "gpt-oss:120b" as its name. An id
// with another prefix stays whole under "claude".
std::pair<std::string, std::string> split_vendor(std::string_view id) {
    std::string_view t = text::trim(id);
    auto colon = t.find(':');
    if (colon != std::string_view::npos && t.substr(0, colon) == "ollama") {
        return {"ollama", std::string(t.substr(colon + 1))};
    }
    return {"claude", std::string(t)};
}

bool is_free(std::string_view id) { return ladder::is_free(id); }

std::string ollama_id(std::string_view name) {
    std::string_view t = text::trim(name);
    if (is_free(t)) return std::string(t);
    return "ollama:" + std::string(t);
}

std::optional<ModelInfo> model_info(std::string_view id) {
    std::string_view t = text::trim(id);
    for (const auto& m : kModels) {
        if (m.name == t) return m;
    }
    return std::nullopt;
}

// Letter case is kept, so "Bug" and "bug" name different buckets, although `fit` treats them
// alike.
std::string bucket(const RouteRequest& req) {
    std::string_view kind = text::trim(req.kind);
    if (kind.empty()) return req.mode;
    std::string_view effort = text::trim(req.effort);
    return std::string(kind) + "/" + std::string(effort.empty() ? "unknown" : effort);
}

std::optional<double> policy_value(std::string_view text) {
    std::string_view t = text::trim(text);
    // from_chars takes no "+"; a leading one is the only sign it would refuse.
    if (t.size() > 1 && t.front() == '+' && t[1] != '-') t.remove_prefix(1);
    double value = 0.0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // Checking `end` refuses trailing text such as "0.5x". from_chars itself accepts "inf" and
    // "nan", so the finite test has to turn them away.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> policy_number(const std::map<std::string, std::string>& rows, std::string_view key) {
    auto row = rows.find(std::string(key));
    if (row == rows.end()) return std::nullopt;
    return policy_value(row->second);
}

// A row that is absent or not a number leaves the incoming weight as it was.
RouteWeights weights_from_policy(RouteWeights w, const std::map<std::string, std::string>& rows) {
    auto take = [&](std::string_view key, double& field) {
        if (auto v = policy_number(rows, key)) field = *v;
    };
    take("bar", w.bar);
    take("w_fit", w.w_fit);
    take("w_bench", w.w_bench);
    take("w_learned", w.w_learned);
    take("w_speed", w.w_speed);
    take("demote_margin", w.demote_margin);
    if (auto v = policy_number(rows, "min_runs")) {
        // Clamping comes before the cast because converting an out-of-range double to an integer
        // is undefined. A row of 0 gives 1, and 2.9 gives 2.
        double clamped = std::clamp(*v, 1.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
        w.min_runs = static_cast<std::uint32_t>(clamped);
    }
    return w;
}

RouteDecision claude_only(const LadderConfig& ladder, std::vector<std::string> reasons,
                          std::vector<std::pair<std::string, double>> scores) {
    RouteDecision d;
    d.ladder = ladder::normalize(ladder);
    d.scores = std::move(scores);
    d.reasons = std::move(reasons);
    return d;
}

double fit(std::string_view model, const RouteRequest& req) {
    auto [vendor, name] = split_vendor(model);
    std::string effort = text::ascii_lower(text::trim(req.effort));
    if (vendor != "ollama" || effort == "large") return 0.0;
    // Blank or unknown effort counts as medium and so lands in the "not small" columns.
    if (effort.empty() || effort == "unknown") effort = "medium";
    std::size_t column = fit_column(req, effort);
    for (const auto& row : kFit) {
        if (row.model == name || row.model.empty()) return row.fit[column];
    }
    return 0.5;
}

// The gates run from cheapest knowledge to scoring, and the first that applies gives the only
// reason. Scores are returned even when the best misses the bar, but are empty when a gate ended
// the decision.
RouteDecision decide(const RouteRequest& req, const LadderConfig& ladder, const RouteWeights& w,
                     const RouteStats& stats) {
    LadderConfig clean = ladder::normalize(ladder);
    // The start index is taken from the cleaned ladder because it is later used to index that
    // ladder's rungs.
    std::size_t start = ladder::start_rung(clean, req.effort);

    if (!req.opted_in) return claude_only(clean, {"repo has not opted in to Ollama — Claude only"});
    if (req.mode == "incident") return claude_only(clean, {"an incident — Claude only"});
    if (text::ascii_lower(text::trim(req.effort)) == "large") {
        return claude_only(clean, {"large effort — Claude only"});
    }
    std::string_view last = text::trim(req.last_model);
    // Once an attempt has ended on a Claude model, the task does not go back down to a free one. A
    // free last model passes this gate.
    if (!last.empty() && !is_free(last)) {
        return claude_only(clean, {fmt::format("the last attempt ended on {} — no free rung under it", last)});
    }

    std::vector<std::string> reasons;
    std::vector<std::string> passed;
    std::uint64_t limit = window_limit(req.prompt_tokens);
    for (const auto& model : w.free_models) {
        auto info = model_info(model);
        // A window of 0 or a model outside the table means the size is unknown, and such a model
        // is let through.
        if (info && info->window != 0 && info->window < limit) {
            // The message shows the prompt without the added quarter. At 110000 tokens the limit
            // is 137500, so the text reads ~110k against a 131k window.
            reasons.push_back(fmt::format("{}: prompt ~{}k tokens is too big for its {}k window", model,
                                          req.prompt_tokens / 1000, info->window / 1000));
            continue;
        }
        passed.push_back(model);
    }
    if (passed.empty()) {
        reasons.push_back("no free model left after the gates — Claude");
        return claude_only(clean, std::move(reasons));
    }

    std::vector<std::pair<std::string, double>> scores;
    for (const auto& model : passed) scores.emplace_back(model, score_of(model, req, w, stats));
    // strong_order is a total order over doubles, NaN included, which keeps the comparator valid.
    // Swapping its arguments puts high scores first, and equal scores fall back to the name.
    std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) {
        auto order = std::strong_order(b.second, a.second);
        if (order != 0) return order < 0;
        return a.first < b.first;
    });
    for (const auto& [model, score] : scores) reasons.push_back(score_reason(model, score, req, w, stats));

    // `passed` was not empty, so there is a front element. Both names refer into `scores` and are
    // read before it is moved out.
    const auto& [best, best_score] = scores.front();
    if (best_score >= w.bar) {
        RouteDecision d;
        d.ladder.rungs = {best};
        // Rungs below the start are left out. With haiku, sonnet, opus and start 1, the ladder
        // becomes the free model, sonnet, opus.
        for (std::size_t i = start; i < clean.rungs.size(); ++i) d.ladder.rungs.push_back(clean.rungs[i]);
        d.ladder.start = best;
        d.ladder.ceiling = clean.ceiling;
        d.ladder.floor.clear();
        d.ladder.patience = clean.patience;
        std::string next;
        // The index is held to the last rung, so a start past the end still names an existing one.
        if (!clean.rungs.empty()) next = clean.rungs[std::min(start, clean.rungs.size() - 1)];
        reasons.push_back(fmt::format("start on {}, then {}", best, next));
        d.chosen = best;
        d.scores = std::move(scores);
        d.reasons = std::move(reasons);
        return d;
    }
    reasons.push_back(fmt::format("best free score {:.2f} under the bar {:.2f} — Claude", best_score, w.bar));
    return claude_only(clean, std::move(reasons), std::move(scores));
}

// Unlike `fit`, this does not fold case, so "Large" gets 12.0.
double effort_weight(const Task* task) {
    if (task == nullptr) return 12.0;
    std::string_view effort = text::trim(task->effort);
    if (effort == "small") return 5.0;
    if (effort == "large") return 30.0;
    return 12.0;
}

}  // namespace tolvo::route
