// The learn report from a home's records, bench results and snapshots, byte for byte.
#include "records/learn.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <sstream>
#include <string>

#include "support/record_series.hpp"
#include "support/testenv.hpp"

namespace tolvo::learn {
namespace {

namespace fs = std::filesystem;
using knowledge::BenchResult;
using knowledge::CanaryResult;
using testing::TempDir;

// An empty `error` stands for a turn that really ran. The report test passes texts such as
// "rate_limited" for turns that count as skipped.
Turn turn(const std::string& model, std::uint64_t ms, std::uint64_t in, std::uint64_t out,
          const std::string& error = "") {
    Turn t;
    t.model = model;
    t.latency_ms = ms;
    t.usage.input_tokens = in;
    t.usage.output_tokens = out;
    t.error = error;
    return t;
}

// `start` is the rung the run is credited to and `ended` the model it finished on, so a passed run
// counts as the rung's own when the two are equal. No id is set here, since add numbers the
// records.
RunRecord run(const std::string& kind, const std::string& effort, const std::string& start, const std::string& ended,
              const std::string& status, std::vector<Turn> turns) {
    RunRecord r;
    r.repo = "web";
    r.mode = "task";
    r.task_kind = kind;
    r.task_effort = effort;
    r.start_model = start;
    r.model = ended;
    r.status = record::Status::parse(status);
    r.turns = std::move(turns);
    return r;
}

// The defaults describe a passing canary. `passed` and `status` are independent, so a canary can
// miss although its status reads "passed".
CanaryResult canary(const std::string& name, bool passed, std::uint64_t ms, const std::string& status = "passed",
                    const std::string& error = "", std::uint32_t tools = 0, const std::string& detail = "") {
    CanaryResult c;
    c.name = name;
    c.passed = passed;
    c.status = status;
    c.latency_ms = ms;
    c.error = error;
    c.tool_calls = tools;
    c.detail = detail;
    return c;
}

// The time is the same for all results, so of two results for one model it is the file name that
// tells the later. The counts are given apart from the canaries and are not checked against them.
BenchResult bench(const std::string& model, std::uint32_t passed, std::uint32_t of, std::vector<CanaryResult> cs) {
    return BenchResult{model, "2026-03-01T10:00:00Z", passed, of, std::move(cs)};
}

// A home that fills up as a test adds runs, bench results and snapshots. Nothing creates the
// directory beforehand, so the report must also cope with one that is not there.
struct LearnHome : ::testing::Test {
    TempDir tmp;
    fs::path home = tmp / "home";
    int next = 1;

    LearnHome() { testing::scrub_env(tmp.path()); }

    void add(RunRecord r) { testing::save_nth(home, std::move(r), next++); }
    void add_bench(const std::string& file, const BenchResult& b) {
        testing::write(home / "knowledge" / "bench" / file, b.to_json());
    }
    // Takes raw text, unlike add_bench, so that a test can give null fields or leave out a key.
    void add_snapshot(const std::string& file, const std::string& text) {
        testing::write(home / "knowledge" / "ollama" / "catalogue" / file, text);
    }
    // Reads the home afresh at each call, so a test can add files between two reports. The fixed
    // date keeps the header the same from day to day.
    std::string report(const std::string& today = "2026-03-05") { return render(gather(home, today)); }
};

TEST_F(LearnHome, AnEmptyHomeSaysSoInEverySection) {
    // Bench and runs keep their headings and say that they are empty, while the section on Ollama
    // Cloud is missing altogether when there is no snapshot.
    EXPECT_EQ(report(),
              "# Models — what the records say\n\n"
              "Rebuilt by `tolvo learn --md` on 2026-03-05 from 0 run record(s) and 0 bench result(s). Derived: do "
              "not edit.\n\n"
              "## Bench — canary tasks through the real run loop\n\n"
              "None yet: `tolvo bench --all-free`.\n\n"
              "## Real runs — per kind of task, credited to the starting rung\n\n"
              "\"own\" = passed without leaving the rung. Start here: ≥ 70 % own passes over ≥ 5 runs; demote: 15 "
              "points under Claude's best for the bucket.\n\n"
              "No finished runs yet.\n"
              "Not yet measured: whether a passed branch was merged, discarded or reverted (three-subscriptions "
              "§8).\n");
}

TEST_F(LearnHome, TheWholeReportOfRunsBenchResultsAndASnapshot) {
    // Runs that count only in the header: one still running, one finished without a turn.
    add(run("docs", "small", "haiku", "haiku", "running", {turn("haiku", 1, 1, 1)}));
    // Without a turn there is no rung to credit. The header counts 23 records, while the rows of
    // the table add up to 21 because this run and the one above are left out.
    add(run("docs", "small", "haiku", "haiku", "passed", {}));
    // Credited to haiku, passed on sonnet; two never-tried turns on haiku count one skip.
    add(run("docs", "small", "haiku", "sonnet", "passed",
            {turn("haiku", 2000, 1500, 500, "rate_limited"), turn("haiku", 3000, 700, 600, "auth"),
             turn("sonnet", 4000, 9999, 9999)}));
    // No start model and a nameless first turn: the empty rung of the mode's bucket.
    RunRecord nameless = run("", "", "", "sonnet", "exhausted", {turn("", 0, 0, 0)});
    // With neither kind nor effort the bucket is the bare mode, "prompt", and the missing model
    // gives an empty rung name in the table.
    nameless.mode = "prompt";
    add(nameless);
    // A free rung 20 points under the bucket's best Claude rung.
    for (int i = 0; i < 10; ++i) {
        // Runs 0 to 5 pass on their own rung, 6 and 7 pass on sonnet and 8 and 9 fail, which gives
        // 6 own (60 %) and 2 elsewhere out of 10.
        const std::string ended = i < 6 ? "ollama:gemma4:31b" : "sonnet";
        add(run("bug", "medium", "ollama:gemma4:31b", ended, i < 8 ? "passed" : "exhausted",
                {turn("ollama:gemma4:31b", 1000, 1000, 100)}));
    }
    for (int i = 0; i < 5; ++i) {
        // Four of five is 80 %, the best Claude rate of the bucket. That is 20 points above the
        // free rung, more than the margin of 15, so the free rung is demoted. The 5 × 500 output
        // tokens show as 2k because thousands are cut, not rounded.
        add(run("bug", "medium", "sonnet", "sonnet", i < 4 ? "passed" : "exhausted",
                {turn("sonnet", 3000, 2000, 500)}));
    }
    // Young, but its bench says it is worth trying.
    for (int i = 0; i < 4; ++i) {
        // Four runs are one short of a verdict on their own, so the bench result of 4 out of 5
        // makes this probation. The empty effort shows as "unknown", and 4 × 999 tokens show as
        // 3k.
        add(run("chore", "", "ollama:gpt-oss:120b", "ollama:gpt-oss:120b", "passed",
                {turn("ollama:gpt-oss:120b", 500, 999, 999)}));
    }

    const std::vector<CanaryResult> all_pass = {canary("fix-arith", true, 1000), canary("rename", true, 1000),
                                                canary("implement", true, 1000), canary("read-the-gate", true, 1000),
                                                canary("blocked", true, 1000)};
    // A perfect earlier result, so that using the wrong file would show at once as 5/5 instead of
    // 3/5.
    add_bench("2026-03-01-haiku.json", bench("haiku", 5, 5, all_pass));
    // The later file of the same model is the one that counts.
    add_bench("2026-03-02-haiku.json",
              bench("haiku", 3, 5,
                    {canary("fix-arith", true, 1400),
                     canary("rename", false, 30200, "exhausted", "", 7, "I renamed it\r\nbut main.py still fails"),
                     canary("implement", true, 2400), canary("read-the-gate", false, 100, "failed", "rate_limited"),
                     canary("blocked", true, 600)}));
    // "warm-up" has no column in the table, so "blocked" shows a dash, yet it still appears among
    // the misses. Its last words start with a line break, which leaves the first line empty, and
    // so nothing is quoted.
    add_bench("2026-03-01-ollama_gpt-oss_120b.json",
              bench("ollama:gpt-oss:120b", 4, 5,
                    {canary("fix-arith", true, 10000), canary("rename", true, 20000), canary("implement", true, 30000),
                     canary("read-the-gate", true, 40000),
                     canary("warm-up", false, 0, "failed", "", 1, "\nnothing on the first line")}));
    // Forty times five characters make 200, more than the 160 the report quotes.
    std::string long_line;
    for (int i = 0; i < 40; ++i) long_line += "Done.";
    add_bench("2026-03-01-sonnet.json",
              bench("sonnet", 4, 5,
                    {canary("fix-arith", true, 1000), canary("rename", true, 1000), canary("implement", true, 1000),
                     canary("read-the-gate", true, 1000), canary("blocked", false, 2000, "passed", "", 3, long_line)}));
    // An error takes the place of the status in the cell, hence "not_included" and not "failed".
    // The times add up to 6000 ms, the same as sonnet's, so with equal passes and equal time the
    // two rows stand in order of name.
    add_bench("2026-03-01-ollama_gemma4_31b.json",
              bench("ollama:gemma4:31b", 4, 5,
                    {canary("fix-arith", false, 0, "failed", "not_included"), canary("rename", true, 1400),
                     canary("implement", true, 1600), canary("read-the-gate", true, 1400),
                     canary("blocked", true, 1600)}));
    // A file that cannot be parsed is passed over: the header counts four results, one for each
    // model, and the report is still written.
    testing::write(home / "knowledge" / "bench" / "2026-03-03-broken.json", "{not json");

    add_snapshot("2026-03-01.json", R"({"taken_at": "2026-03-01T08:00:00Z", "models": []})");
    // Two of the three models are free, and just those two get a row. A null or absent value shows
    // as a dash and false as a cross, so "not measured" stays apart from "failed". The heading
    // keeps only the date of the time stamp.
    add_snapshot("2026-03-02.json", R"({"taken_at": "2026-03-02T08:15:00.25Z", "models": [
        {"name": "gemma4:31b", "capabilities": ["tools"], "context": 131072, "status": "free", "pong_ms": 1340,
         "pong_ok": true, "tool_call": true, "tool_ms": 2000, "round_trip": null},
        {"name": "big:1t", "capabilities": [], "status": "not_included"},
        {"name": "gpt-oss:120b", "capabilities": ["tools"], "context": null, "status": "free", "pong_ms": null,
         "tool_call": false, "round_trip": false}]})");

    // The order of the lists is part of the check: bench rows go by most passes, then shortest
    // time, while misses go by model name. Haiku's 34700 ms appear as 35 s, and the quote from its
    // miss ends before the line break.
    EXPECT_EQ(report(),
              "# Models — what the records say\n\n"
              "Rebuilt by `tolvo learn --md` on 2026-03-05 from 23 run record(s) and 4 bench result(s). Derived: do "
              "not edit.\n\n"
              "## Ollama Cloud on this key (2026-03-02)\n\n"
              "2 of 3 models run on the plan. ⚠ The others answer 402 — never fixed with pay-as-you-go credits.\n\n"
              "| model | context | pong | tool call | round trip |\n"
              "|---|---|---|---|---|\n"
              "| `gemma4:31b` | 131k | 1.3 s | ✓ | — |\n"
              "| `gpt-oss:120b` | — | — | ✗ | ✗ |\n"
              "\n"
              "## Bench — canary tasks through the real run loop\n\n"
              "| rung | passed | fix-arith | rename | implement | read-the-gate | blocked | time |\n"
              "|---|---|---|---|---|---|---|---|\n"
              "| `ollama:gemma4:31b` | 4/5 | ✗ not_included | ✓ 1s | ✓ 2s | ✓ 1s | ✓ 2s | 6 s |\n"
              "| `sonnet` | 4/5 | ✓ 1s | ✓ 1s | ✓ 1s | ✓ 1s | ✗ passed | 6 s |\n"
              "| `ollama:gpt-oss:120b` | 4/5 | ✓ 10s | ✓ 20s | ✓ 30s | ✓ 40s | — | 100 s |\n"
              "| `haiku` | 3/5 | ✓ 1s | ✗ exhausted | ✓ 2s | ✗ rate_limited | ✓ 1s | 35 s |\n"
              "\n"
              "Misses, in the model's own last words:\n\n"
              "- `haiku` on **rename**: exhausted after 7 tool calls — last said: “I renamed it”\n"
              "- `haiku` on **read-the-gate**: failed after 0 tool calls\n"
              "- `ollama:gemma4:31b` on **fix-arith**: failed after 0 tool calls\n"
              "- `ollama:gpt-oss:120b` on **warm-up**: failed after 1 tool calls\n"
              "- `sonnet` on **blocked**: passed after 3 tool calls — last said: “" +
                  long_line.substr(0, 160) +
                  "”\n\n"
                  "## Real runs — per kind of task, credited to the starting rung\n\n"
                  "\"own\" = passed without leaving the rung. Start here: ≥ 70 % own passes over ≥ 5 runs; demote: "
                  "15 points under Claude's best for the bucket.\n\n"
                  "| bucket | rung | runs | own | elsewhere | skipped | turns | s/turn | tokens in/out | verdict |\n"
                  "|---|---|---|---|---|---|---|---|---|---|\n"
                  "| bug/medium | `ollama:gemma4:31b` | 10 | 6 (60 %) | 2 | 0 | 10 | 1.0 | 10k / 1k | demote |\n"
                  "| bug/medium | `sonnet` | 5 | 4 (80 %) | 0 | 0 | 5 | 3.0 | 10k / 2k | start here |\n"
                  "| chore/unknown | `ollama:gpt-oss:120b` | 4 | 4 (100 %) | 0 | 0 | 4 | 0.5 | 3k / 3k | probation (1 "
                  "in 3 runs) |\n"
                  "| docs/small | `haiku` | 1 | 0 (0 %) | 1 | 1 | 2 | 2.5 | 2k / 1k | needs data |\n"
                  "| prompt | `` | 1 | 0 (0 %) | 0 | 0 | 1 | 0.0 | 0k / 0k | needs data |\n"
                  "\n"
                  "Not yet measured: whether a passed branch was merged, discarded or reverted "
                  "(three-subscriptions §8).\n");
}

TEST_F(LearnHome, OnlyTheNewestSnapshotIsTried) {
    add_snapshot("2026-03-01.json", R"({"taken_at": "2026-03-01T08:00:00Z", "models": []})");
    EXPECT_NE(report().find("## Ollama Cloud on this key (2026-03-01)\n\n0 of 0 models"), std::string::npos);
    // The newest file has no "models" key and so gives no section. The older one would be usable,
    // but the report must not fall back to it, since it would present outdated data as current.
    add_snapshot("2026-03-02.json", R"({"taken_at": "2026-03-02T08:00:00Z"})");
    EXPECT_EQ(report().find("## Ollama Cloud"), std::string::npos);
}

TEST(LearnVerdict, ThresholdsOfTheRunsTable) {
    BenchMap benches;
    // Four of five is enough for probation and three of five is not. The result of 0 out of 0
    // makes sure that an empty bench does not pass for a good one.
    benches["haiku"] = BenchResult{"haiku", "t", 4, 5, {}};
    benches["sonnet"] = BenchResult{"sonnet", "t", 3, 5, {}};
    benches["opus"] = BenchResult{"opus", "t", 0, 0, {}};
    const std::string free = "ollama:gemma4:31b";
    // A free rung is demoted when it lies more than 0.15 under the best Claude rate: 0.8 against
    // 0.6 is, 0.75 against 0.6 is not. The second case depends on how the comparison is written,
    // because in doubles 0.75 - 0.6 comes out just above 0.15, while 0.75 - 0.15 equals 0.6.
    const struct {
        const char* what;
        std::string rung;
        std::uint32_t runs, own;
        std::optional<double> best;
        const char* want;
    } cases[] = {
        {"young, bench 4 of 5", "haiku", 4, 0, std::nullopt, "probation (1 in 3 runs)"},
        {"young, bench 3 of 5", "sonnet", 4, 4, std::nullopt, "needs data"},
        {"young, bench of 0", "opus", 1, 1, std::nullopt, "needs data"},
        {"young, no bench", "fable", 4, 4, std::nullopt, "needs data"},
        {"free, 0.8 over 0.6", free, 10, 6, 0.8, "demote"},
        {"free, 0.75 over 0.6 is not more than the margin", free, 10, 6, 0.75, "below the bar"},
        {"free, no Claude rung of 5 runs", free, 10, 6, std::nullopt, "below the bar"},
        {"free, good enough", free, 10, 9, 0.8, "start here"},
        {"Claude is never demoted", "sonnet", 10, 1, 0.9, "below the bar"},
        {"4 of 5", "sonnet", 5, 4, std::nullopt, "start here"},
        {"3 of 5", "sonnet", 5, 3, std::nullopt, "below the bar"},
        {"7 of 10 is exactly the bar", "sonnet", 10, 7, std::nullopt, "start here"},
    };
    for (const auto& c : cases) {
        std::map<std::string, double> best;
        // Without a rate the bucket has no entry at all, which must read as "nothing to compare
        // with" and not as a best rate of 0.
        if (c.best) best["bug/small"] = *c.best;
        RungStats row;
        row.runs = c.runs;
        row.own = c.own;
        EXPECT_EQ(verdict("bug/small", c.rung, row, best, benches), c.want) << c.what;
    }
}

TEST(LearnVerdict, BestNonFreeRateCountsClaudeRungsWithFiveRuns) {
    Rows rows;
    // The first two numbers are runs and own passes. Here 3 of 5 gives 0.6, the one rate that
    // counts: opus has just four runs, the next rung is a free one, and docs/small gets no entry
    // because its single rung has two runs.
    rows[{"bug/small", "sonnet"}] = RungStats{5, 3, 0, 0, 5, 0, 0, 0};
    rows[{"bug/small", "opus"}] = RungStats{4, 4, 0, 0, 4, 0, 0, 0};
    rows[{"bug/small", "ollama:gemma4:31b"}] = RungStats{9, 9, 0, 0, 9, 0, 0, 0};
    rows[{"docs/small", "haiku"}] = RungStats{2, 2, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(best_non_free(rows), (std::map<std::string, double>{{"bug/small", 0.6}}));
}

TEST(LearnBench, SecondsAddWithWrapAround) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // The sum is taken in milliseconds, where the maximum plus 2 wraps around to 1. That single
    // millisecond is reported as 1 second and not as 0, while an empty list gives 0.
    EXPECT_EQ(bench_seconds({canary("a", true, max), canary("b", true, 2)}), 1u);
    EXPECT_EQ(bench_seconds({}), 0u);
}

TEST_F(LearnHome, WritingCreatesTheKnowledgeRepositoryAndSaysWhere) {
    std::ostringstream out;
    std::ostringstream err;
    // The flag asks for the file to be written. Nothing has made the knowledge directory yet, so
    // this call must create it together with its Git repository.
    learn::report(home, true, out, err);
    const fs::path md = home / "knowledge" / "models.md";
    // The file and the printed report must match byte for byte. The notice about the path goes to
    // the error stream, so that the printed output can be used as the report itself.
    EXPECT_EQ(testing::read(md), out.str());
    EXPECT_TRUE(fs::exists(home / "knowledge" / ".git"));
    EXPECT_EQ(err.str(), "\nwritten " + md.string() + "\n");

    // A fresh error stream, so the notice of the first call cannot be mistaken for one of the
    // second. `out` is shared, so its comparison with the file has to come before this call.
    std::ostringstream quiet;
    learn::report(home, false, out, quiet);
    EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace tolvo::learn
