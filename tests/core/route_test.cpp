/*
 * Pins how a request picks its first model. `decide` first applies the gates that force Claude,
 * then drops free models whose window is too small, scores the rest from fit, bench results,
 * learned rates and speed, and puts the best one at the head of the ladder if it reaches the bar.
 * Weights come from policy rows laid over defaults, and the helpers for ids, buckets and effort
 * are checked on their own. The expected scores rest on the built-in weights, so a changed default
 * shows up here as other numbers and reason texts.
 */
#include "route.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "task.hpp"

namespace tolvo {
namespace {

using route::decide;
using Rungs = std::vector<std::string>;
using Scores = std::vector<std::pair<std::string, double>>;

// Fixes the mode to `task` and opts the repo in by default, so a test reaches the scoring unless
// it changes a field to trip one gate.
RouteRequest request(std::string kind, std::string effort, bool opted_in = true) {
    RouteRequest r;
    r.mode = "task";
    r.kind = std::move(kind);
    r.effort = std::move(effort);
    r.opted_in = opted_in;
    return r;
}

TEST(Route, SplitVendor) {
    struct Case {
        const char* id;
        const char* vendor;
        const char* model;
    };
    // An exact lower-case `ollama` before the first colon is split off after trimming, so
    // `ollama:gpt-oss:120b` keeps its second colon inside the model name. The other ids go whole
    // to `claude`, even `claude-3:ollama` and the empty string.
    for (auto c : {Case{"ollama:gpt-oss:120b", "ollama", "gpt-oss:120b"}, Case{" ollama:x ", "ollama", "x"},
                   Case{"sonnet", "claude", "sonnet"}, Case{"  opus\n", "claude", "opus"},
                   Case{"Ollama:x", "claude", "Ollama:x"}, Case{"ollama", "claude", "ollama"},
                   Case{"claude-3:ollama", "claude", "claude-3:ollama"}, Case{"", "claude", ""}}) {
        auto [vendor, model] = route::split_vendor(c.id);
        EXPECT_EQ(vendor, c.vendor) << c.id;
        EXPECT_EQ(model, c.model) << c.id;
        EXPECT_EQ(route::is_free(c.id), std::string(c.vendor) == "ollama") << c.id;
    }
}

TEST(Route, OllamaId) {
    EXPECT_EQ(route::ollama_id("gemma4:31b"), "ollama:gemma4:31b");
    // An id that already carries the prefix must not get it twice, so a second call changes
    // nothing.
    EXPECT_EQ(route::ollama_id(" ollama:gpt-oss:120b "), "ollama:gpt-oss:120b");
    EXPECT_EQ(route::ollama_id(" qwen3 "), "ollama:qwen3");
}

TEST(Route, ModelTable) {
    auto gemma = route::model_info(" ollama:gemma4:31b ");
    ASSERT_TRUE(gemma);
    EXPECT_EQ(gemma->window, 262144u);
    EXPECT_TRUE(gemma->fast);
    auto gpt = route::model_info("ollama:gpt-oss:120b");
    ASSERT_TRUE(gpt);
    EXPECT_EQ(gpt->window, 131072u);
    EXPECT_FALSE(gpt->fast);
    EXPECT_TRUE(route::model_info("haiku")->fast);
    EXPECT_FALSE(route::model_info("fable")->fast);
    // The lookup wants the full id in its exact case: the same model without its `ollama:` prefix
    // gives no entry.
    EXPECT_FALSE(route::model_info("gemma4:31b"));
    EXPECT_FALSE(route::model_info("Sonnet"));
}

TEST(Route, Bucket) {
    struct Case {
        const char* mode;
        const char* kind;
        const char* effort;
        const char* want;
    };
    // A blank effort becomes `unknown`, while a blank kind leaves just the mode as the bucket and
    // the effort is ignored, as in triage with `small`.
    for (auto c : {Case{"task", "bug", "small", "bug/small"}, Case{"task", " docs ", "  ", "docs/unknown"},
                   Case{"triage", "", "small", "triage"}, Case{"prompt", "  ", "", "prompt"},
                   Case{"task", "feature", " large ", "feature/large"}}) {
        RouteRequest r;
        r.mode = c.mode;
        r.kind = c.kind;
        r.effort = c.effort;
        EXPECT_EQ(route::bucket(r), c.want) << c.kind << "/" << c.effort;
    }
}

TEST(Route, WeightsFromPolicy) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> rows;
        RouteWeights want;
    };
    // Starts from the defaults and changes just the named fields, so a case still holds when a
    // default it does not mention is changed.
    auto with = [](auto set) {
        RouteWeights w;
        set(w);
        return w;
    };
    const Case cases[] = {
        {"no rows", {}, RouteWeights{}},
        {"every key",
         {{"bar", " 0.7 "},
          {"w_fit", "1"},
          {"w_bench", "+0.5"},
          {"w_learned", "1e-1"},
          {"w_speed", "0"},
          {"demote_margin", "-0.25"},
          {"min_runs", "8"}},
         with([](RouteWeights& w) {
             w.bar = 0.7;
             w.w_fit = 1;
             w.w_bench = 0.5;
             w.w_learned = 0.1;
             w.w_speed = 0;
             // This margin may go below zero, unlike the run count, which has a floor: `-0.25`
             // stays as it is, but `-4` runs become 1.
             w.demote_margin = -0.25;
             w.min_runs = 8;
         })},
        {"min_runs 0 gives 1", {{"min_runs", "0"}}, with([](RouteWeights& w) { w.min_runs = 1; })},
        {"min_runs negative gives 1", {{"min_runs", "-4"}}, with([](RouteWeights& w) { w.min_runs = 1; })},
        {"min_runs cut to a whole number", {{"min_runs", "3.9"}}, with([](RouteWeights& w) { w.min_runs = 3; })},
        {"min_runs kept in range", {{"min_runs", "1e20"}}, with([](RouteWeights& w) { w.min_runs = 4294967295u; })},
        {"not numbers leave the defaults",
         {{"bar", "high"},
          {"w_fit", ""},
          {"w_bench", "0.5x"},
          {"w_learned", "NaN"},
          {"w_speed", "inf"},
          {"demote_margin", "-infinity"},
          {"min_runs", "nan"}},
         RouteWeights{}},
        {"a lone sign or two signs is no number", {{"bar", "+"}, {"w_fit", "+-1"}, {"w_bench", "--1"}}, RouteWeights{}},
        {"other rows change nothing", {{"free_models", "ollama:x"}, {"BAR", "0.1"}}, RouteWeights{}},
    };
    for (const auto& c : cases) EXPECT_EQ(route::weights_from_policy(RouteWeights{}, c.rows), c.want) << c.what;
}

TEST(Route, EarlyClaudeOnly) {
    LadderConfig ladder{{"ollama:gpt-oss:120b", "haiku", "sonnet", "opus"}, "sonnet", "", "sonnet", 2};
    // The expected ladder: the free rung is taken out even though the start is already a Claude
    // model, and the other fields stay as they were.
    LadderConfig cleaned{{"haiku", "sonnet", "opus"}, "sonnet", "", "sonnet", 2};
    route::RouteStats rich;
    // A perfect bench result would favour a free model, so the empty scores below show that these
    // gates return before any scoring.
    rich.bench["ollama:gemma4:31b"] = 1.0;
    struct Case {
        const char* what;
        RouteRequest req;
        const char* reason;
    };
    RouteRequest incident = request("docs", "small");
    incident.mode = "incident";
    RouteRequest last_sonnet = request("docs", "small");
    last_sonnet.last_model = " sonnet ";
    const Case cases[] = {
        {"not opted in", request("docs", "small", false), "repo has not opted in to Ollama — Claude only"},
        {"incident", incident, "an incident — Claude only"},
        {"large effort in any case", request("docs", " Large "), "large effort — Claude only"},
        {"last attempt on Claude", last_sonnet, "the last attempt ended on sonnet — no free rung under it"},
    };
    for (const auto& c : cases) {
        RouteDecision d = decide(c.req, ladder, RouteWeights{}, rich);
        EXPECT_EQ(d.reasons, std::vector<std::string>{c.reason}) << c.what;
        EXPECT_EQ(d.ladder, cleaned) << c.what;
        EXPECT_TRUE(d.scores.empty()) << c.what;
        EXPECT_FALSE(d.chosen) << c.what;
    }
}

TEST(Route, LastAttemptOnAFreeModelIsRouted) {
    RouteRequest req = request("docs", "small");
    req.last_model = "ollama:gemma4:31b";
    // A last attempt on Claude shuts out the free rungs, but one that ended on a free model does
    // not.
    RouteDecision d = decide(req, LadderConfig{}, RouteWeights{}, {});
    EXPECT_EQ(d.chosen, "ollama:gemma4:31b");
}

TEST(Route, DocsSmallStartsOnGemma) {
    RouteDecision d = decide(request("docs", "small"), LadderConfig{}, RouteWeights{}, {});
    ASSERT_EQ(d.scores.size(), 2u);
    EXPECT_EQ(d.scores[0].first, "ollama:gemma4:31b");
    // Without bench or learned data just fit and speed count, and their weights 0.4 and 0.1 are
    // divided by their sum 0.5. Gemma gets 0.9 × 0.8 + 1.0 × 0.2 = 0.92, the slower model 0.7 ×
    // 0.8 + 0.6 × 0.2 = 0.68.
    EXPECT_DOUBLE_EQ(d.scores[0].second, 0.92);
    EXPECT_EQ(d.scores[1].first, "ollama:gpt-oss:120b");
    EXPECT_DOUBLE_EQ(d.scores[1].second, 0.68);
    EXPECT_EQ(d.ladder.rungs, (Rungs{"ollama:gemma4:31b", "haiku", "sonnet", "opus"}));
    EXPECT_EQ(d.ladder.start, "ollama:gemma4:31b");
    EXPECT_EQ(d.chosen, "ollama:gemma4:31b");
    EXPECT_EQ(d.reasons, (std::vector<std::string>{"ollama:gemma4:31b 0.92", "ollama:gpt-oss:120b 0.68",
                                                   "start on ollama:gemma4:31b, then haiku"}));
}

TEST(Route, BugMediumStartsOnGptOss) {
    LadderConfig ladder{{"haiku", "sonnet", "opus"}, "sonnet", "opus", "haiku", 4};
    RouteDecision d = decide(request("bug", "medium"), ladder, RouteWeights{}, {});
    EXPECT_EQ(d.scores, (Scores{{"ollama:gpt-oss:120b", 0.76}, {"ollama:gemma4:31b", 0.52}}));
    // The free model takes the head, `sonnet` follows it directly, `haiku` is left out and the
    // fourth field is emptied.
    EXPECT_EQ(d.ladder,
              (LadderConfig{{"ollama:gpt-oss:120b", "sonnet", "opus"}, "ollama:gpt-oss:120b", "opus", "", 4}));
    EXPECT_EQ(d.reasons.back(), "start on ollama:gpt-oss:120b, then sonnet");
}

TEST(Route, ContextWindowGate) {
    RouteRequest req = request("docs", "small");
    // 120,000 is under the 131,072 tokens of the smaller window and is still refused, so the gate
    // leaves room beyond the prompt. The window of 262,144 passes.
    req.prompt_tokens = 120000;
    RouteDecision d = decide(req, LadderConfig{}, RouteWeights{}, {});
    ASSERT_FALSE(d.reasons.empty());
    EXPECT_EQ(d.reasons[0], "ollama:gpt-oss:120b: prompt ~120k tokens is too big for its 131k window");
    EXPECT_EQ(d.scores, (Scores{{"ollama:gemma4:31b", 0.92}}));

    req.prompt_tokens = 300000;
    d = decide(req, LadderConfig{}, RouteWeights{}, {});
    EXPECT_EQ(d.reasons,
              (std::vector<std::string>{"ollama:gpt-oss:120b: prompt ~300k tokens is too big for its 131k window",
                                        "ollama:gemma4:31b: prompt ~300k tokens is too big for its 262k window",
                                        "no free model left after the gates — Claude"}));
    EXPECT_TRUE(d.scores.empty());
    EXPECT_FALSE(d.chosen);

    // A model the table does not know always passes; a huge estimate saturates.
    RouteWeights w;
    w.free_models = {"ollama:qwen3"};
    req.prompt_tokens = UINT64_MAX;
    d = decide(req, LadderConfig{}, w, {});
    EXPECT_EQ(d.scores, (Scores{{"ollama:qwen3", 0.52}}));
}

TEST(Route, LearnedAndBenchNotes) {
    route::RouteStats stats;
    stats.claude_best = 0.7;
    // A rate and its number of runs. 0.5 lies 0.2 under `claude_best`, which is more than the
    // default margin allows, and 6 runs are enough, so the score is set to 0 while the row stays
    // listed.
    stats.learned["ollama:gpt-oss:120b"] = {0.5, 6};
    stats.bench["ollama:gemma4:31b"] = 0.8;
    RouteDecision d = decide(request("bug", "medium"), LadderConfig{}, RouteWeights{}, stats);
    // gemma: (0.4 × 0.4 + 0.8 × 0.2 + 0.1) ÷ 0.7 = 0.6; gpt-oss demoted.
    EXPECT_EQ(d.scores, (Scores{{"ollama:gemma4:31b", 0.6}, {"ollama:gpt-oss:120b", 0.0}}));
    // The default ladder goes on to `sonnet` for bug/medium but to `haiku` for docs/small, so the
    // rung after the free model depends on the request.
    EXPECT_EQ(d.reasons, (std::vector<std::string>{
                             "ollama:gemma4:31b 0.60 (bench 80 %)",
                             "ollama:gpt-oss:120b 0.00 (learned 50 % of 6 in bug/medium) — demoted: under Claude "
                             "for this bucket",
                             "start on ollama:gemma4:31b, then sonnet"}));

    // Under min_runs: neither weighted nor demoted, but still shown.
    stats.learned["ollama:gpt-oss:120b"] = {0.5, 4};
    // 4 runs are under the default minimum, while the 5 further down are enough. The score falls
    // back to fit and speed: 0.8 × 0.8 + 0.6 × 0.2 = 0.76.
    d = decide(request("bug", "medium"), LadderConfig{}, RouteWeights{}, stats);
    EXPECT_EQ(d.scores.front(), (std::pair<std::string, double>{"ollama:gpt-oss:120b", 0.76}));
    EXPECT_EQ(d.reasons.front(), "ollama:gpt-oss:120b 0.76 (learned 50 % of 4 in bug/medium)");

    // Within the margin the learned rate counts: (0.32 + 0.6 × 0.3 + 0.06) ÷ 0.8 = 0.7.
    stats.learned["ollama:gpt-oss:120b"] = {0.6, 5};
    d = decide(request("bug", "medium"), LadderConfig{}, RouteWeights{}, stats);
    EXPECT_EQ(d.scores.front(), (std::pair<std::string, double>{"ollama:gpt-oss:120b", 0.7}));
}

TEST(Route, BarAndTies) {
    // Two unknown models score 0.5 × 0.8 + 0.6 × 0.2 = 0.52 each; ties sort by id.
    RouteWeights w;
    w.free_models = {"ollama:zeta", "ollama:alpha"};
    // The bar is inclusive: a score equal to it is chosen, and 0.53 sends the task to Claude with
    // the ladder untouched.
    w.bar = 0.52;
    RouteDecision d = decide(request("chore", "medium"), LadderConfig{}, w, {});
    EXPECT_EQ(d.scores, (Scores{{"ollama:alpha", 0.52}, {"ollama:zeta", 0.52}}));
    EXPECT_EQ(d.chosen, "ollama:alpha");

    w.bar = 0.53;
    d = decide(request("chore", "medium"), LadderConfig{}, w, {});
    EXPECT_FALSE(d.chosen);
    EXPECT_EQ(d.ladder, LadderConfig{});
    EXPECT_EQ(d.scores.size(), 2u);
    EXPECT_EQ(d.reasons.back(), "best free score 0.52 under the bar 0.53 — Claude");
}

TEST(Route, FitPrior) {
    struct Case {
        const char* mode;
        const char* kind;
        const char* effort;
        double gpt;
        double gemma;
    };
    // `DOCS` scores as `docs` does, so the case of the kind plays no part. A large effort gives 0
    // for both free models, and a Claude model gets 0 in each row, as this prior ranks free
    // models.
    for (auto c : {Case{"triage", "", "", 0.6, 0.9}, Case{"task", "DOCS", "small", 0.7, 0.9},
                   Case{"task", "typo", "unknown", 0.7, 0.6}, Case{"task", "perf", " Small ", 0.9, 0.6},
                   Case{"task", "feature", "", 0.8, 0.4}, Case{"task", "incident", "small", 0.7, 0.5},
                   Case{"task", "bug", "large", 0.0, 0.0}}) {
        RouteRequest r;
        r.mode = c.mode;
        r.kind = c.kind;
        r.effort = c.effort;
        EXPECT_DOUBLE_EQ(route::fit("ollama:gpt-oss:120b", r), c.gpt) << c.kind << "/" << c.effort;
        EXPECT_DOUBLE_EQ(route::fit("ollama:gemma4:31b", r), c.gemma) << c.kind << "/" << c.effort;
        EXPECT_DOUBLE_EQ(route::fit("sonnet", r), 0.0);
    }
}

TEST(Route, EffortWeight) {
    Task t;
    struct Case {
        const char* effort;
        double want;
    };
    // Blanks are trimmed but case matters: ` large ` weighs 30, while `Large` falls back to 12,
    // the weight of medium and of a null task.
    for (auto c : {Case{"small", 5.0}, Case{" large ", 30.0}, Case{"Large", 12.0}, Case{"medium", 12.0}, Case{"", 12.0},
                   Case{"unknown", 12.0}}) {
        t.effort = c.effort;
        EXPECT_DOUBLE_EQ(route::effort_weight(&t), c.want) << c.effort;
    }
    EXPECT_DOUBLE_EQ(route::effort_weight(nullptr), 12.0);
}

}  // namespace
}  // namespace tolvo
