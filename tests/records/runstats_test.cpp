// Statistics over the run records: per kind and effort, hot spots, and usage per task.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "records/record.hpp"
#include "records/runstats.hpp"
#include "support/record_series.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using runstats::KindKey;
using runstats::KindStats;

/// A home whose run records are written one by one, each newer than the one before.
struct Home {
    // Must stay declared before `home`, whose initializer calls `tmp.path()`; members are
    // initialized in declaration order.
    testing::TempDir tmp;
    fs::path home = tmp.path() / "home";
    // The last id handed out. `add` raises it before saving, so the first record gets 1.
    int count = 0;

    Home() { testing::scrub_env(tmp.path()); }

    /// A finished task run of `web` with no usage and no turns.
    static RunRecord run(std::string kind, std::string effort, std::string status = "passed") {
        RunRecord rec;
        rec.repo = "web";
        rec.mode = "task";
        rec.task = "web-1";
        rec.model = "sonnet";
        rec.status = record::Status::parse(status);
        rec.task_kind = std::move(kind);
        rec.task_effort = std::move(effort);
        return rec;
    }

    /// Saves `rec` under the next id; returns its run directory.
    fs::path add(RunRecord rec) { return testing::save_nth(home, std::move(rec), ++count); }

    /// A transcript with one result line worth `usd` and `out` output tokens.
    static void transcript(const fs::path& dir, double usd, std::uint64_t out) {
        // Only the third line carries usage, so a reader has to pass over a line without usage and
        // one that is not JSON. Input, cache read and cache creation are fixed at 1, 2 and 3,
        // which lets the expected sums show that a transcript was read. The doubled braces are fmt
        // escapes for single ones.
        testing::write(dir / "transcript.jsonl",
                       fmt::format("{{\"type\":\"assistant\"}}\nnot json\n{{\"type\":\"result\",\"modelUsage\":"
                                   "{{\"m\":{{\"inputTokens\":1,\"outputTokens\":{},\"cacheReadInputTokens\":2,"
                                   "\"cacheCreationInputTokens\":3,\"costUSD\":{}}}}}}}\n",
                                   out, usd));
    }
};

Usage usage(double usd, std::uint64_t out, std::uint64_t in = 0, std::uint64_t cache_read = 0,
            std::uint64_t cache_creation = 0) {
    // `Usage` takes input before output and the cost last, while this helper puts cost and output
    // first because most tests set just those.
    return Usage{in, out, cache_read, cache_creation, usd};
}

TEST(Runstats, CollectCountsFinishedRunsWithAKindOfTheRepository) {
    Home h;
    RunRecord a = Home::run("bug", "small");
    // The turns decide which model is counted: this run adds one to haiku and nothing to sonnet,
    // the model in its record.
    testing::set_turns(a, {"haiku", "sonnet", "haiku"});
    a.usage = usage(1.0, 10);
    h.add(a);

    RunRecord b = Home::run("bug", "", "exhausted");
    // Three escalations in one run still give 1, not 3, in the expected stats.
    b.escalations = 3;
    b.model = "opus";
    h.add(b);

    RunRecord c = Home::run("bug", "small", "failed");
    // With neither a model nor turns, the run adds nothing to the model counts, so their sum can
    // be lower than `runs`.
    c.model.clear();
    Home::transcript(h.add(c), 0.5, 500);  // empty own usage: the transcript's counts

    RunRecord d = Home::run("feature", "large");
    // A cost alone, with every token count at zero, already makes the usage non-empty.
    d.usage = usage(0.01, 0);
    Home::transcript(h.add(d), 9.0, 9000);  // own usage not empty: never read

    h.add(Home::run("bug", "small", "running"));
    h.add(Home::run("", "small"));
    RunRecord other = Home::run("bug", "small");
    other.repo = "api";
    other.usage = usage(2.0, 20);
    h.add(other);

    std::map<KindKey, KindStats> want;
    // An empty effort forms a bucket of its own, whereas an empty kind leaves the run out.
    want[{"bug", ""}] = KindStats{1, 0, 1, Usage{}, {{"opus", 1}}};
    // Runs `a` and `c` together: output 10 + 500 = 510 and cost 1.0 + 0.5 = 1.5. The 1, 2 and 3
    // come from the transcript of `c`.
    want[{"bug", "small"}] = KindStats{2, 1, 0, Usage{1, 510, 2, 3, 1.5}, {{"haiku", 1}}};
    want[{"feature", "large"}] = KindStats{1, 1, 0, usage(0.01, 0), {{"sonnet", 1}}};
    EXPECT_EQ(runstats::collect(h.home, std::string("web")), want);

    // Without a repository filter the `api` run joins the bucket: output 510 + 20 = 530 and cost
    // 1.5 + 2.0 = 3.5.
    want[{"bug", "small"}] = KindStats{3, 2, 0, Usage{1, 530, 2, 3, 3.5}, {{"haiku", 1}, {"sonnet", 1}}};
    EXPECT_EQ(runstats::collect(h.home, std::nullopt), want);
    EXPECT_TRUE(runstats::collect(h.home, std::string("nope")).empty());
}

TEST(Runstats, AStatusWordOfAnotherVersionCountsAsARunNeverAsAPass) {
    Home h;
    h.add(Home::run("docs", "small"));
    // Unlike "running", an unknown status word does not keep the run out of the count.
    h.add(Home::run("docs", "small", "paused-by-x"));
    const auto stats = runstats::collect(h.home, std::string("web"));
    ASSERT_EQ(stats.count({"docs", "small"}), 1u);
    EXPECT_EQ(stats.at({"docs", "small"}).runs, 2u);
    EXPECT_EQ(stats.at({"docs", "small"}).passed, 1u);
}

TEST(Runstats, EscalatingBucketsFollowTheHotSpotRule) {
    Home h;
    EXPECT_TRUE(runstats::collect(h.home, std::nullopt).empty());
    EXPECT_TRUE(runstats::escalating_buckets(h.home).empty());

    struct Case {
        const char* kind;
        int runs;
        int escalated;
    } cases[] = {{"two-of-two", 2, 2}, {"two-of-three", 3, 2}, {"two-of-four", 4, 2}, {"two-of-five", 5, 2}};
    for (const auto& c : cases) {
        for (int i = 0; i < c.runs; ++i) {
            // The status alternates independently of the escalations. In "two-of-five" the run at
            // index 3 is exhausted but not escalated; counting it would make 3 of 5 and wrongly
            // list the bucket.
            RunRecord rec = Home::run(c.kind, "small", i % 2 == 0 ? "passed" : "exhausted");
            rec.escalations = i < c.escalated ? 1 : 0;
            // Hot spots are found across every repository.
            rec.repo = i == 0 ? "api" : "web";
            h.add(rec);
        }
    }
    // Two of two is left out despite its full share, two of four (half) is listed, and two of five
    // (40%) is not. The result follows neither the order of saving nor the share, since two of
    // three would come first by both.
    EXPECT_EQ(runstats::escalating_buckets(h.home),
              (std::vector<KindKey>{{"two-of-four", "small"}, {"two-of-three", "small"}}));
}

TEST(Runstats, UsageByTaskCountsRunningRunsAndSkipsRunsWithoutUsage) {
    Home h;
    RunRecord old = Home::run("", "", "passed");
    testing::set_turns(old, {"haiku", "sonnet"});
    old.usage = usage(1.0, 100);
    h.add(old);
    RunRecord newer = Home::run("", "", "running");
    newer.usage = usage(0.5, 50);
    h.add(newer);  // newest: its sonnet is met before the older run's haiku

    RunRecord prompt = Home::run("", "");
    // Without a task, the run is filed under "(prompt)" in place of a task id.
    prompt.task.clear();
    prompt.mode = "prompt";
    prompt.model = "opus";
    Home::transcript(h.add(prompt), 0.25, 7);
    // The copy has empty usage too, as the transcript was written only to the run directory of
    // `prompt`.
    RunRecord nothing = prompt;
    nothing.mode = "triage";
    h.add(nothing);  // neither record nor transcript carries usage

    auto rows = runstats::usage_by_task(h.home, std::nullopt);
    ASSERT_EQ(rows.size(), 2u);
    const auto& task = rows.at({"web", "web-1"});
    EXPECT_EQ(task.runs, 2u);
    EXPECT_EQ(task.usage, usage(1.5, 150));
    // Sonnet occurs in both runs but is listed once.
    EXPECT_EQ(task.models, (std::vector<std::string>{"sonnet", "haiku"}));
    const auto& bare = rows.at({"web", "(prompt)"});
    EXPECT_EQ(bare.runs, 1u);
    EXPECT_EQ(bare.usage, Usage({1, 7, 2, 3, 0.25}));
    EXPECT_EQ(bare.models, std::vector<std::string>{"opus"});
    EXPECT_TRUE(runstats::usage_by_task(h.home, std::string("api")).empty());
}

TEST(Runstats, TokenSumsStopAtTheLargestCount) {
    Home h;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (int i = 0; i < 2; ++i) {
        RunRecord rec = Home::run("bug", "small");
        // Wrapping addition would give `kMax - 1` for output and `kMax - 3` for input. Cache reads
        // stay small, 1 + 1 = 2, to show that each count is capped separately.
        rec.usage = usage(1.0, kMax, kMax - 1, 1, kMax);
        h.add(rec);
    }
    const auto rows = runstats::usage_by_task(h.home, std::nullopt);
    EXPECT_EQ(rows.at({"web", "web-1"}).usage, usage(2.0, kMax, kMax, 2, kMax));
    EXPECT_EQ(runstats::collect(h.home, std::nullopt).at({"bug", "small"}).usage.output_tokens, kMax);
}

}  // namespace
}  // namespace tolvo
