/*
 * Checks how the router picks a starting model for a task and builds the ladder behind it, first
 * from the request alone and then with run history, bench results and policy from a store. Tests
 * insert rows straight into the runs and bench tables, then call router::stats on the open store
 * or router::choose, which is handed the home path and finds the store there itself. Scores from
 * choose are compared exactly, so a changed weight shows up here. The last two tests break the
 * store on purpose and still expect a decision.
 */
#include "config/workspace_layout.hpp"
#include "run/router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"
#include "records/db.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using Rungs = std::vector<std::string>;
using Scores = std::vector<std::pair<std::string, double>>;
using testing::TempDir;

struct RouterFixture {
    TempDir tmp;
    // Initialised from tmp, so it must stay declared after it: members are built in declaration
    // order.
    fs::path home = tmp.path() / "home";

    RouterFixture() {
        testing::scrub_env(tmp.path());
        fs::create_directories(home);
    }

    /// Whether the repository opted in, and the free models the run's options name.
    bool opted_in = false;
    // Left empty, the router falls back to its own list, which names gpt-oss before gemma4.
    std::vector<std::string> free_models;

    // Inserts one finished run. The statistics depend on bucket, start, end and status; the other
    // columns get fixed fillers, so tests vary just what matters.
    static void run(db::Store& s, const std::string& id, const std::string& bucket, const std::string& start,
                    const std::string& end, const std::string& status) {
        db::execute(s,
                    "INSERT INTO runs (id, repo, mode, bucket, start_model, end_model, status, verdict, turns, "
                    "escalations, route, input_tokens, output_tokens, list_usd, created_at, ended_at) VALUES "
                    "(?1, 'web', 'task', ?2, ?3, ?4, ?5, '', 1, 0, '', 0, 0, 0.0, '2026-01-01T00:00:00Z', NULL)",
                    {id, bucket, start, end, status});
    }

    static void bench(db::Store& s, const std::string& taken_at, const std::string& model, const std::string& canary,
                      bool passed) {
        db::execute(s,
                    "INSERT INTO bench (taken_at, model, canary, passed, status, verdict, turns, latency_ms, "
                    "tool_calls, refused, input_tokens, output_tokens, error) VALUES "
                    "(?1, ?2, ?3, ?4, '', '', 0, 0, 0, 0, 0, 0, '')",
                    {taken_at, model, canary, std::int64_t{passed ? 1 : 0}});
    }

    // Builds the request from the fixture's switches and passes a default ladder, so differences
    // between results come from the arguments, those switches and the store under home.
    RouteDecision choose(const std::string& kind, const std::string& effort, std::uint64_t tokens = 0) const {
        RouteRequest req;
        req.mode = "task";
        req.kind = kind;
        req.effort = effort;
        req.prompt_tokens = tokens;
        req.opted_in = opted_in;
        return router::choose(req, LadderConfig{}, home, free_models);
    }
};

TEST(Router, ARequestNotOptedInStaysWithClaudeWhateverOperatorTomlSays) {
    RouterFixture f;
    // The run's options decided; the configuration is not read again.
    testing::write(f.home / "operator.toml", "[repos.web]\nollama = true\n");
    RouteDecision d = f.choose("docs", "small");
    EXPECT_EQ(d.reasons, std::vector<std::string>{"repo has not opted in to Ollama — Claude only"});
    // The configured ladder comes back unchanged, with no free rung put in front.
    EXPECT_EQ(d.ladder, LadderConfig{});
}

TEST(Router, WorkedExamplesOnAnEmptyStore) {
    RouterFixture f;
    f.opted_in = true;
    RouteDecision docs = f.choose("docs", "small");
    EXPECT_EQ(docs.scores, (Scores{{"ollama:gemma4:31b", 0.92}, {"ollama:gpt-oss:120b", 0.68}}));
    // The best free model goes in front and the runner-up is left out. A small docs task keeps
    // haiku as its first Claude rung, while the medium bug below starts its Claude rungs at
    // sonnet.
    EXPECT_EQ(docs.ladder.rungs, (Rungs{"ollama:gemma4:31b", "haiku", "sonnet", "opus"}));
    EXPECT_EQ(docs.reasons.back(), "start on ollama:gemma4:31b, then haiku");

    RouteDecision bug = f.choose("bug", "medium");
    EXPECT_EQ(bug.scores, (Scores{{"ollama:gpt-oss:120b", 0.76}, {"ollama:gemma4:31b", 0.52}}));
    EXPECT_EQ(bug.ladder.rungs, (Rungs{"ollama:gpt-oss:120b", "sonnet", "opus"}));
    EXPECT_EQ(bug.chosen, "ollama:gpt-oss:120b");
}

TEST(Router, FreeModelsFromTheOllamaSection) {
    RouterFixture f;
    // The window gate names the models in the configured order.
    f.opted_in = true;
    // One name lacks the ollama: prefix and one has it; both appear with it in the reasons. At
    // 400000 tokens both windows, 262k and 131k, are too small, so no candidate remains.
    f.free_models = {"gemma4:31b", "ollama:gpt-oss:120b"};
    RouteDecision d = f.choose("docs", "small", 400000);
    EXPECT_EQ(d.reasons,
              (std::vector<std::string>{"ollama:gemma4:31b: prompt ~400k tokens is too big for its 262k window",
                                        "ollama:gpt-oss:120b: prompt ~400k tokens is too big for its 131k window",
                                        "no free model left after the gates — Claude"}));

    // With the list cleared the built-in order applies, so the first complaint is now about
    // gpt-oss.
    f.free_models.clear();
    d = f.choose("docs", "small", 400000);
    EXPECT_EQ(d.reasons.front(), "ollama:gpt-oss:120b: prompt ~400k tokens is too big for its 131k window");
}

TEST(Router, LearnedRatesOfTheBucket) {
    RouterFixture f;
    {
        db::Store s = db::open(f.home);
        for (int i = 0; i < 3; ++i)
            RouterFixture::run(s, "p" + std::to_string(i), "bug/small", "sonnet", "sonnet", "passed");
        // This run passed on opus after starting on sonnet, so it counts as a run of sonnet but
        // not as a success. Sonnet therefore has 3 passes (p0 to p2) in 6 runs, the other two
        // being failed and exhausted: a rate of 0.5.
        RouterFixture::run(s, "c", "bug/small", "sonnet", "opus", "passed");
        RouterFixture::run(s, "f1", "bug/small", "sonnet", "sonnet", "failed");
        RouterFixture::run(s, "f2", "bug/small", "sonnet", "sonnet", "exhausted");
        for (int i = 0; i < 9; ++i) {
            RouterFixture::run(s, "o" + std::to_string(i), "bug/small", "ollama:gemma4:31b", "ollama:gemma4:31b",
                               "passed");
        }
        // Belongs to another bucket; if it leaked in, learned would hold three models instead of
        // two.
        RouterFixture::run(s, "x", "docs/small", "opus", "opus", "passed");
        route::RouteStats st = router::stats(s, "bug/small", 5);
        EXPECT_EQ(st.learned.size(), 2u);
        EXPECT_EQ(st.learned.at("sonnet"), (route::Learned{0.5, 6}));
        EXPECT_EQ(st.learned.at("ollama:gemma4:31b"), (route::Learned{1.0, 9}));
        EXPECT_EQ(st.claude_best, 0.5);  // the free model's 1.0 never counts
        // Sonnet's 6 runs fall short of a minimum of 7, so there is no Claude rate at all rather
        // than a rate of zero.
        EXPECT_FALSE(router::stats(s, "bug/small", 7).claude_best);
        EXPECT_TRUE(router::stats(s, "feature/large", 5).learned.empty());
        EXPECT_FALSE(router::stats(s, "feature/large", 5).claude_best);
    }
}

// Shows the minimum working on Claude's side: opus passed 3 of 3, gpt-oss 3 of 6, and whether
// opus's 1.0 may outrank the learned 0.5 depends on min_runs.
TEST(Router, PolicyMinRunsLetsFewRunsCount) {
    RouterFixture f;
    f.opted_in = true;
    {
        db::Store s = db::open(f.home);
        for (int i = 0; i < 3; ++i)
            RouterFixture::run(s, "s" + std::to_string(i), "bug/medium", "opus", "opus", "passed");
        for (int i = 0; i < 6; ++i) {
            RouterFixture::run(s, "g" + std::to_string(i), "bug/medium", "ollama:gpt-oss:120b", "ollama:gpt-oss:120b",
                               i < 3 ? "passed" : "failed");
        }
    }
    // With the default min_runs of 5, opus's 3 runs set no Claude rate: gpt-oss keeps its score.
    RouteDecision d = f.choose("bug", "medium");
    EXPECT_EQ(d.reasons.front(), "ollama:gpt-oss:120b 0.66 (learned 50 % of 6 in bug/medium)");
    {
        db::Store s = db::open(f.home);
        db::set_policy(s, "min_runs", "3");
    }
    d = f.choose("bug", "medium");
    // Once 3 runs are enough, Claude's 1.0 beats 0.5 and gpt-oss drops from 0.66 to 0. Scores are
    // sorted from high to low, so the demoted model is last.
    EXPECT_EQ(d.scores.back(), (std::pair<std::string, double>{"ollama:gpt-oss:120b", 0.0}));
    EXPECT_EQ(d.reasons[1],
              "ollama:gpt-oss:120b 0.00 (learned 50 % of 6 in bug/medium) — demoted: under Claude for this bucket");
}

TEST(Router, LatestBenchPerModel) {
    // Both insertion orders are tried because the newest batch must be found by taken_at and not
    // by row order. Picking the last row inserted would give 2/5 = 0.4 when the newer batch goes
    // in first; pooling both would give 6/10 = 0.6.
    for (bool newer_first : {false, true}) {
        RouterFixture f;
        db::Store s = db::open(f.home);
        auto batch = [&](const std::string& at, int passed) {
            for (int i = 0; i < 5; ++i)
                RouterFixture::bench(s, at, "ollama:gemma4:31b", "c" + std::to_string(i), i < passed);
        };
        if (newer_first) {
            batch("2026-02-01T00:00:00Z", 4);
            batch("2026-01-01T00:00:00Z", 2);
        } else {
            batch("2026-01-01T00:00:00Z", 2);
            batch("2026-02-01T00:00:00Z", 4);
        }
        // Older than both gemma batches, yet still sonnet's latest: the newest time is taken per
        // model, not over the whole table.
        RouterFixture::bench(s, "2025-12-01T00:00:00Z", "sonnet", "c0", true);
        route::RouteStats st = router::stats(s, "docs/small", 5);
        EXPECT_DOUBLE_EQ(st.bench.at("ollama:gemma4:31b"), 0.8) << newer_first;
        EXPECT_DOUBLE_EQ(st.bench.at("sonnet"), 1.0);
    }
}

TEST(Router, AFailingStatementLeavesNoStatistics) {
    RouterFixture f;
    f.opted_in = true;
    {
        db::Store s = db::open(f.home);
        for (int i = 0; i < 6; ++i) {
            RouterFixture::run(s, "g" + std::to_string(i), "docs/small", "ollama:gemma4:31b", "ollama:gemma4:31b",
                               "failed");
        }
        // A bench that no longer has the columns the router reads.
        db::execute(s, "DROP TABLE bench");
        // The name bench still exists, so the query fails on its columns and not on a missing
        // table.
        db::execute(s, "CREATE VIEW bench AS SELECT 1 AS other");
        // Called directly, stats lets the error out; choose below absorbs the same failure and
        // goes on without learned rates.
        EXPECT_THROW(router::stats(s, "docs/small", 5), Error);
        db::set_policy(s, "bar", "0.95");
    }
    // The learned 0 % over 6 runs would have pulled gemma down; without statistics it scores
    // 0.92, and the policy still applies.
    RouteDecision d = f.choose("docs", "small");
    EXPECT_EQ(d.scores.front(), (std::pair<std::string, double>{"ollama:gemma4:31b", 0.92}));
    EXPECT_EQ(d.reasons.front(), "ollama:gemma4:31b 0.92");
    EXPECT_EQ(d.reasons.back(), "best free score 0.92 under the bar 0.95 — Claude");
}

TEST(Router, AStoreThatCannotOpenGivesTheConfigurationAlone) {
    RouterFixture f;
    f.opted_in = true;
    fs::create_directories(workspace::db_path(f.home));  // a directory where the store should be
    RouteDecision d = f.choose("bug", "medium");
    // The same scores as the empty store gives for this request.
    EXPECT_EQ(d.scores, (Scores{{"ollama:gpt-oss:120b", 0.76}, {"ollama:gemma4:31b", 0.52}}));
}

}  // namespace
}  // namespace tolvo
