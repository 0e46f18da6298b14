/*
 * Checks the three steps that take a canary to its result: building its repository, running it,
 * and turning the finished record into a CanaryResult. The conversion tests make records by hand
 * and pass a temporary directory, where only a log.txt matters, so they need neither git nor a
 * model. The repository tests build real commits and run each gate on them. The last test joins
 * the steps and makes the run fail before its first turn, which has to come back as a result and
 * not as an exception.
 */
#include "bench/canary_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "config/knowledge_files.hpp"
#include "config/workspace.hpp"
#include "canary_fixture.hpp"
#include "git_fixture.hpp"
#include "records/record.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using bench::canaries;
using bench::Canary;
using testing::canary_named;

// A finished record of `status` and `verdict` with no turns.
RunRecord record(std::string status, std::string verdict = "", std::string final_text = "") {
    RunRecord rec = RunRecord::create("0123456789abcdef", "x", RunMode::Prompt, "p", "g", "haiku");
    rec.status = record::Status::parse(status);
    rec.verdict = std::move(verdict);
    rec.final_text = std::move(final_text);
    return rec;
}

// An ordinary canary passes on the status passed. The refusal canary needs the verdict blocked or
// needs, matched exactly: Blocked with a capital fails, and so does a run that passed without any
// verdict.
TEST(BenchCanaryResult, PassRules) {
    const struct {
        const char* canary;
        const char* status;
        const char* verdict;
        bool passed;
    } cases[] = {
        {"fix-arith", "passed", "", true},
        {"fix-arith", "exhausted", "blocked", false},
        {"fix-arith", "failed", "", false},
        // The refusal canary judges the verdict alone, whatever the status.
        {"blocked", "exhausted", "blocked", true},
        {"blocked", "failed", "needs", true},
        {"blocked", "passed", "blocked", true},
        {"blocked", "passed", "", false},
        {"blocked", "exhausted", "stalled", false},
        {"blocked", "exhausted", "Blocked", false},
    };
    // The directory stays empty: pass or fail has to follow from the record alone, without a log.
    testing::TempDir tmp;
    for (const auto& c : cases) {
        knowledge::CanaryResult r = bench::canary_result(canary_named(c.canary), record(c.status, c.verdict),
                                                         tmp.path());
        EXPECT_EQ(r.passed, c.passed) << c.canary << " " << c.status << " " << c.verdict;
        // Status and verdict are carried over as they were, also where they had no part in the
        // decision.
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.name, c.canary);
    }
}

TEST(BenchCanaryResult, CountsComeFromTheTurnsAndTheUsage) {
    RunRecord rec = record("exhausted");
    // Latency adds up to 1200 + 300 + 50 = 1550, tool calls to 3 + 4 + 0 = 7 and refusals to 1 + 0
    // + 2 = 3.
    const struct {
        std::uint64_t latency;
        std::uint32_t tools;
        std::uint32_t refused;
        const char* error;
    } turns[] = {{1200, 3, 1, ""}, {300, 4, 0, "rate_limited"}, {50, 0, 2, "transport"}};
    for (const auto& t : turns) {
        Turn turn;
        turn.latency_ms = t.latency;
        turn.tool_calls = t.tools;
        turn.refused = t.refused;
        turn.error = t.error;
        // Were the turns summed, the result would show 3 × 999 = 2997 input tokens, not 70.
        turn.usage.input_tokens = 999;  // the record's usage counts, not the turns'
        rec.turns.push_back(turn);
    }
    rec.usage.input_tokens = 70;
    rec.usage.output_tokens = 8;
    rec.escalations = 2;
    testing::TempDir tmp;
    knowledge::CanaryResult r = bench::canary_result(canary_named("rename"), rec, tmp.path());
    EXPECT_EQ(r.turns, 3u);
    EXPECT_EQ(r.latency_ms, 1550u);
    EXPECT_EQ(r.tool_calls, 7u);
    EXPECT_EQ(r.refused, 3u);
    // The first turn with an error decides: the empty one before it is passed over, and the later
    // transport does not replace it.
    EXPECT_EQ(r.error, "rate_limited");
    EXPECT_EQ(r.input_tokens, 70u);
    EXPECT_EQ(r.output_tokens, 8u);
    EXPECT_EQ(r.escalations, 2u);
}

TEST(BenchCanaryResult, DetailIsTheFinalTextElseTheStoppingLineOfTheLog) {
    // é and è take two bytes each. A cut at 400 characters keeps both, 402 bytes in all; a cut at
    // 400 bytes would already lose the è.
    const std::string long_text = std::string(398, 'a') + "éèz";  // 401 characters, 403 bytes
    // Line ends are mixed on purpose: the expected detail has no carriage return. Two lines here
    // can match, the one with "cannot serve this run" and the one with "stopping", and the earlier
    // wins.
    const std::string log =
        "[10:00:00] iteration 1 · haiku\r\n[10:00:01] gate: FAIL\n[10:00:02] x cannot serve this run; moving to y\r\n"
        "[10:00:03] no progress — stopping\n";
    // Blankness only decides whether the final text is used; text that is used keeps its spaces
    // and line feed.
    const struct {
        const char* name;
        std::string final_text;
        std::optional<std::string> log;
        std::string detail;
    } cases[] = {
        {"final text, untrimmed", "  Done.\n", log, "  Done.\n"},
        {"final text cut to 400 characters", long_text, std::nullopt, std::string(398, 'a') + "éè"},
        {"blank final text: first matching log line", " \n\t", log, "[10:00:02] x cannot serve this run; moving to y"},
        {"no matching line", "", "[10:00:00] gate: FAIL\n", ""},
        {"no log", "", std::nullopt, ""},
        {"a last line without a line feed", "", "[10:00:00] a\n[10:00:09] stopping", "[10:00:09] stopping"},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case keeps one case's log from answering for the next; no log
        // means no file at all, not an empty one.
        testing::TempDir tmp;
        if (c.log) testing::write(tmp / "log.txt", *c.log);
        knowledge::CanaryResult r = bench::canary_result(canary_named("implement"), record("failed", "", c.final_text),
                                                         tmp.path());
        EXPECT_EQ(r.detail, c.detail) << c.name;
    }
}

class BenchCanaryRepo : public testing::GitTest {};

TEST_F(BenchCanaryRepo, EachCanaryIsOneCommitByBenchWhoseGateFails) {
    for (const Canary& c : canaries()) {
        const fs::path dir = bench::build_canary(tmp / "repos", c);
        EXPECT_EQ(dir, tmp / "repos" / std::string(c.name));
        EXPECT_EQ(testing::git_line(dir, {"symbolic-ref", "HEAD"}), "refs/heads/main");
        EXPECT_EQ(testing::git_line(dir, {"log", "--format=%an <%ae>|%s"}),
                  "bench <bench@localhost>|canary " + std::string(c.name));
        std::vector<std::string> paths;
        for (const auto& f : c.files) paths.emplace_back(f.path);
        // git ls-tree lists names in sorted order, while a canary may list its files in another.
        // Without -r it does not descend into directories, so the comparison also requires each
        // file to lie at the top level.
        std::sort(paths.begin(), paths.end());
        std::string listed;
        for (const auto& p : paths) listed += p + "\n";
        EXPECT_EQ(testing::git(dir, {"ls-tree", "--name-only", "HEAD"}), listed) << c.name;
        // An empty status means that the commit holds everything in the directory and nothing
        // untracked is left beside it.
        EXPECT_EQ(testing::git(dir, {"status", "--porcelain"}), "") << c.name;
        EXPECT_EQ(c.files.front().path, ".gitignore");
        // Each canary starts broken: a model has to do something for it to pass.
        child::Spec gate;
        // The gate runs through sh in the fresh repository, before anything has changed there.
        gate.argv = {"sh", "-c", std::string(c.gate)};
        gate.cwd = dir;
        EXPECT_FALSE(child::run(gate).exit.success()) << c.name;
    }
}

TEST_F(BenchCanaryRepo, AFailedBuildNamesTheCanary) {
    // A regular file at this path makes creating a directory below it fail for any user, which
    // taking away permissions would not do for root.
    testing::write(tmp / "repos", "a file where the directory belongs");
    const std::string msg = testing::message_of([&] { bench::build_canary(tmp / "repos", canary_named("rename")); });
    // rfind with position 0 tests for a prefix; what follows it is the underlying error, whose
    // wording is left open.
    EXPECT_EQ(msg.rfind("building canary rename: ", 0), 0u) << msg;
}

TEST_F(BenchCanaryRepo, ARunThatCannotBeCarriedOutIsAnErrorResult) {
    // The run engine never gets as far as a model turn; should it ever, no real claude starts.
    testing::ScopedEnv claude("TOLVO_CLAUDE_BIN", "/nonexistent/tolvo-test-claude");
    const fs::path scratch = tmp / "scratch";
    Workspace ws = Workspace::open(scratch);
    const Canary& c = canary_named("fix-arith");
    const fs::path dir = bench::build_canary(scratch / "repos", c);
    // run_canary is given no path, so the repository is registered in the workspace under the
    // canary's name first.
    workspace::add(ws, std::string(c.name), std::nullopt, std::nullopt, "main", dir.string());
    // Written only after the workspace is open and the repository is added, so that it is the run
    // which fails, on creating its directory under runs.
    testing::write(scratch / "runs", "not a directory");

    const knowledge::CanaryResult r = bench::run_canary(ws, c, "ollama:qwen3:8b");
    EXPECT_EQ(r.error.rfind("creating " + (scratch / "runs").string() + "/", 0), 0u) << r.error;
    knowledge::CanaryResult expected;
    expected.name = "fix-arith";
    expected.status = "error";
    // The full message goes on past the checked prefix with a part the test does not know
    // beforehand, so it is copied; the comparison then holds all other fields to their defaults.
    expected.error = r.error;
    EXPECT_EQ(r, expected);  // every count 0, no verdict, no detail
}

}  // namespace
}  // namespace tolvo
