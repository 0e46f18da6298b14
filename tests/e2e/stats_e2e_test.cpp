// The statistics commands run as a person runs them: usage and metrics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "git_fixture.hpp"
#include "records/record.hpp"
#include "support/record_series.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

/// A home with the checkouts `web` and `api` registered and run records written one by one,
/// each newer than the one before.
struct StatsHome : testing::TolvoHome {
    // Number of records saved so far. `add` raises it before use, so the first record is number 1.
    int count = 0;

    // Registers three repositories but creates checkouts for two. `gone` stays a registry entry
    // whose path does not exist, which the error test needs.
    StatsHome() {
        fs::create_directories(home / "runs");
        std::string registry = "root = \"" + (tmp.path() / "co").string() + "\"\n";
        for (const char* name : {"web", "api", "gone"}) {
            registry += fmt::format("\n[repos.{}]\npath = \"{}\"\n", name, (tmp.path() / "co" / name).string());
        }
        testing::write(home / "repos.toml", registry);
        testing::init_repo(tmp.path() / "co" / "web");
        testing::init_repo(tmp.path() / "co" / "api");
    }

    RunResult run(const std::vector<std::string>& args) const { return tolvo(args); }

    // Builds a finished, passed record in memory; nothing is on disk until `add`. An empty `task`
    // makes it a prompt run, and the last entry of `models` is the one the run ended on. Callers
    // change further fields, such as the status or the task's kind, before saving.
    static RunRecord record(std::string repo, std::string task, std::vector<std::string> models, double usd = 0,
                            std::uint64_t out = 0, std::uint64_t cache_read = 0) {
        RunRecord rec;
        rec.repo = std::move(repo);
        // Has to come before the next statement, which moves `task` away.
        rec.mode = task.empty() ? "prompt" : "task";
        rec.task = std::move(task);
        rec.status = RunStatus::Passed;
        rec.model = models.empty() ? std::string() : models.back();
        testing::set_turns(rec, models);
        rec.usage = Usage{1, out, cache_read, 0, usd};
        // The line above always puts 1 in the first field, so a record with no figures would still
        // carry some usage. Resetting it gives a record without any, which is what the transcript
        // fallback tests start from.
        if (usd == 0 && out == 0 && cache_read == 0) rec.usage = Usage{};
        return rec;
    }

    // Saves the record under the next number and returns the run's directory, where callers may
    // then place a `transcript.jsonl`.
    fs::path add(RunRecord rec) { return testing::save_nth(home, std::move(rec), ++count); }

    /// Every file and directory under the home with its bytes ("/" for a directory).
    std::map<std::string, std::string> snapshot() const {
        // A map keyed by path makes two snapshots comparable whatever order the directory is
        // walked in. Added, removed and rewritten files show up; a changed timestamp or permission
        // does not.
        std::map<std::string, std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(home)) {
            all[e.path().string()] = e.is_directory() ? "/" : testing::read(e.path());
        }
        return all;
    }
};

// Having no records is a normal answer with status 0, while a bad repository name is an error with
// status 1, a message on stderr and nothing on stdout.
TEST(StatsE2E, EmptyHomeAndUnknownRepositories) {
    StatsHome h;
    RunResult r = h.run({"usage"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "no usage recorded yet\n");
    r = h.run({"metrics"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "no task runs recorded yet\n");

    for (const char* command : {"usage", "metrics"}) {
        // `x` was never registered and `gone` has no checkout; both must give the same message.
        for (const char* repo : {"x", "gone"}) {
            r = h.run({command, repo});
            EXPECT_EQ(r.code, 1) << command << " " << repo;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, fmt::format("error: no such repository `{}`\n", repo));
        }
    }
}

// One row per repository and task, the costliest first. The records are chosen to sit on the edges
// of the number formats: 9999 is printed in full but 10000 as 10k, and 999999 as 1000k but 2500000
// as 2.5M.
TEST(StatsE2E, UsageTable) {
    StatsHome h;
    // Older run of web-1 climbed haiku → sonnet; the newest (still running) stayed on sonnet.
    h.add(StatsHome::record("web", "web-1", {"haiku", "sonnet"}, 2.0, 12000, 999999));
    // Unlike metrics, usage counts a run that is still going: web-1 shows 2 runs, 2.00 + 1.00 =
    // 3.00 and 12000 + 345 = 12345 tokens, printed as 12k.
    RunRecord running = StatsHome::record("web", "web-1", {"sonnet"}, 1.0, 345);
    running.status = RunStatus::Running;
    h.add(running);
    // A prompt run whose record carries no usage: its transcript does.
    testing::write(h.add(StatsHome::record("web", "", {"opus"})) / "transcript.jsonl",
                   "{\"type\":\"result\",\"modelUsage\":{\"opus\":{\"outputTokens\":9999,"
                   "\"cacheReadInputTokens\":2500000,\"costUSD\":1.5}}}\n");
    h.add(StatsHome::record("web", "web-9", {"haiku"}));  // no usage anywhere: not counted
    h.add(StatsHome::record("api", "api-7", {"haiku"}, 1.5, 100));
    h.add(StatsHome::record("api", "a-much-longer-task-id", {"haiku"}, 0.25, 10000));

    RunResult r = h.run({"usage"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The models of web-1 read sonnet→haiku, with the newer run's model in front, although the
    // older run climbed the other way. A task id wider than its column is kept whole and pushes
    // its row to the right. The total adds unrounded tokens: 12345 + 100 + 9999 + 10000 = 32444,
    // printed as 32k.
    EXPECT_EQ(r.out,
              "repo           task      runs    list $    out tok    cache read  models\n"
              "web            web-1        2      3.00        12k         1000k  sonnet→haiku\n"
              "api            api-7        1      1.50        100             0  haiku\n"
              "web            (prompt)     1      1.50       9999          2.5M  opus\n"
              "api            a-much-longer-task-id    1      0.25        10k             0  haiku\n"
              "\n"
              "api: $1.75\n"
              "web: $4.50\n"
              "total: $6.25 at list price (32k output tokens) — notional on Max billing; the honest "
              "proxy for subscription-window use\n");

    r = h.run({"usage", "api"});
    EXPECT_EQ(r.code, 0) << r.err;
    // With a repository named, its rows stay the same and the total covers it alone: 1.50 + 0.25 =
    // 1.75, and 100 + 10000 tokens give 10k.
    EXPECT_EQ(r.out,
              "repo           task      runs    list $    out tok    cache read  models\n"
              "api            api-7        1      1.50        100             0  haiku\n"
              "api            a-much-longer-task-id    1      0.25        10k             0  haiku\n"
              "\n"
              "api: $1.75\n"
              "total: $1.75 at list price (10k output tokens) — notional on Max billing; the honest "
              "proxy for subscription-window use\n");
}

/// `runs` task runs of (kind, effort) on `web`, the first `passed` passing and the first
/// `escalated` escalating, each worth $0.25 and ending on `model`.
void add_kind(StatsHome& h, const std::string& kind, const std::string& effort, int runs, int passed, int escalated,
              const std::string& model = "sonnet") {
    // Both counts start from the first run, so passing and escalating overlap: with 4 runs, 1
    // passed and 2 escalated, run 0 does both and run 1 only escalates.
    for (int i = 0; i < runs; ++i) {
        RunRecord rec = StatsHome::record("web", "web-1", {model}, 0.25, 10);
        rec.task_kind = kind;
        rec.task_effort = effort;
        rec.status = i < passed ? RunStatus::Passed : RunStatus::Exhausted;
        // Two escalations per run tell counting runs from adding up escalations: 2 of 4 runs must
        // come out as 50%, not 100%.
        rec.escalations = i < escalated ? 2 : 0;
        h.add(rec);
    }
}

// Rows are grouped by kind and effort and run from the lowest success rate to the highest. The
// group sizes surround the flag's two conditions: 3 runs at 67% and 4 runs at 50% are flagged,
// while 2 runs at 100% and 5 runs at 40% are not.
TEST(StatsE2E, MetricsTable) {
    StatsHome h;
    add_kind(h, "bug", "small", 2, 2, 2, "sonnet");
    add_kind(h, "bug", "small", 1, 0, 0, "haiku");  // 3 runs, 2 passed, 2 escalated: flagged
    add_kind(h, "docs", "small", 4, 1, 2);          // 25 %, 2 of 4 escalated: flagged, printed first
    add_kind(h, "feature", "medium", 2, 1, 2);      // 2 of 2 escalated: too few runs to flag
    add_kind(h, "test", "", 2, 1, 0);
    add_kind(h, "chore", "large", 5, 5, 2);  // 2 of 5: not flagged
    add_kind(h, "文档", "small", 1, 1, 0);   // padded by code points, not display columns
    // Carries no usage of its own, so its cost comes from the transcript: 0.25 from the run above
    // plus 0.50 makes the 0.75 in that row.
    RunRecord fallback = StatsHome::record("web", "web-1", {"opus"});
    fallback.task_kind = "文档";
    fallback.task_effort = "small";
    testing::write(h.add(fallback) / "transcript.jsonl",
                   "{\"type\":\"result\",\"modelUsage\":{\"opus\":{\"costUSD\":0.5}}}\n");
    // A run still going has no outcome yet and must stay out. Its cost of 9.0 would be plain to
    // see in the bug/small row, which has to remain at 3 × 0.25 = 0.75.
    RunRecord running = StatsHome::record("web", "web-1", {"sonnet"}, 9.0, 1);
    running.task_kind = "bug";
    running.task_effort = "small";
    running.status = RunStatus::Running;
    h.add(running);
    h.add(StatsHome::record("web", "", {"sonnet"}, 9.0, 1));  // no kind
    // Same kind and effort in another repository: absent from the table for `web`, present in the
    // one for all repositories.
    RunRecord elsewhere = StatsHome::record("api", "api-1", {"sonnet"}, 9.0, 1);
    elsewhere.task_kind = "bug";
    elsewhere.task_effort = "small";
    h.add(elsewhere);

    const std::string header = "kind       effort   runs  success  escal.    list $  models\n";
    RunResult r = h.run({"metrics", "web"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Two rows carry the mark, but the closing note names only docs/small, the first of them.
    EXPECT_EQ(r.out, header +
                         "docs       small       4      25%     50%      1.00  sonnet×4 ⚠\n"
                         "feature    medium      2      50%    100%      0.50  sonnet×2\n"
                         "test                   2      50%      0%      0.50  sonnet×2\n"
                         "bug        small       3      67%     67%      0.75  haiku×1 sonnet×2 ⚠\n"
                         "chore      large       5     100%     40%      1.25  sonnet×5\n"
                         "文档         small       2     100%      0%      0.75  opus×1 sonnet×1\n"
                         "\n⚠ docs/small escalates the ladder in at least 50% of its runs — a candidate for "
                         "a higher starting rung ([models] start, or the task's own effort/model).\n");

    // Without a repository the other repository's run joins bug/small.
    r = h.run({"metrics"});
    EXPECT_EQ(r.code, 0) << r.err;
    // One more passed run at 9.00 turns 2 of 3 into 3 of 4 (75%) and 0.75 into 9.75. Escalation
    // drops to 2 of 4, and exactly 50% still earns the mark.
    EXPECT_NE(r.out.find("bug        small       4      75%     50%      9.75  haiku×1 sonnet×3 ⚠\n"),
              std::string::npos)
        << r.out;
}

// Both commands may only read. The home includes a run whose usage exists only in its transcript,
// so writing the figures found there back to the record would be noticed.
TEST(StatsE2E, NeitherCommandChangesTheHome) {
    StatsHome h;
    h.add(StatsHome::record("web", "web-1", {"sonnet"}, 1.0, 10));
    fs::path dir = h.add(StatsHome::record("web", "", {"opus"}));
    testing::write(dir / "transcript.jsonl", "{\"type\":\"result\",\"modelUsage\":{\"o\":{\"costUSD\":1}}}\n");
    // Three runs that all escalate are enough for the flag, so the metrics path that prints the
    // note is covered as well.
    add_kind(h, "bug", "small", 3, 1, 3);
    const auto before = h.snapshot();
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"usage"}, {"usage", "web"}, {"metrics"}, {"metrics", "web"}}) {
        RunResult r = h.run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        // Each command is compared with the same first snapshot, so a change made by an earlier
        // one cannot become the new baseline.
        EXPECT_EQ(h.snapshot(), before) << args.front();
    }
}

}  // namespace
}  // namespace tolvo
