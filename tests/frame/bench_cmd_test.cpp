#include "frame/bench_cmd.hpp"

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
#include "git_fixture.hpp"
#include "records/record.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using frame::canaries;
using frame::Canary;

const Canary& canary_named(std::string_view name) {
    for (const Canary& c : canaries()) {
        if (c.name == name) return c;
    }
    throw std::runtime_error("no canary " + std::string(name));
}

TEST(BenchFileName, EveryOtherCharacterBecomesAnUnderscore) {
    const struct {
        const char* rung;
        const char* name;
    } cases[] = {
        {"haiku", "2026-12-15-haiku.json"},
        {"ollama:gpt-oss:120b", "2026-12-15-ollama_gpt-oss_120b.json"},
        {"claude-3.5/sonnet x", "2026-12-15-claude-3.5_sonnet_x.json"},
        {"../up", "2026-12-15-.._up.json"},
        // Characters, not bytes: a two-byte letter is one underscore.
        {"modèle", "2026-12-15-mod_le.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(frame::bench_file_name("2026-12-15", c.rung), c.name) << c.rung;
}

struct BenchRungChoice : ::testing::Test {
    testing::TempDir tmp;
    fs::path home = tmp.path();

    static cli::BenchArgs args(std::optional<std::string> rung, bool all_free) {
        return cli::BenchArgs{.rung = std::move(rung), .all_free = all_free, .only = std::nullopt};
    }
    std::string error(const cli::BenchArgs& a) const {
        return testing::message_of([&] { frame::bench_rungs(home, a); });
    }
    void snapshot(const std::string& day, const std::vector<knowledge::ProbeRow>& rows) const {
        knowledge::Catalogue c{.taken_at = day + "T00:00:00Z", .models = rows};
        testing::write(home / "knowledge/ollama/catalogue" / (day + ".json"), c.to_json());
    }
    static knowledge::ProbeRow row(std::string name, std::string status, std::vector<std::string> caps) {
        knowledge::ProbeRow r;
        r.name = std::move(name);
        r.status = std::move(status);
        r.capabilities = std::move(caps);
        return r;
    }
};

TEST_F(BenchRungChoice, ExactlyOneOfRungAndAllFree) {
    const std::string both = "name one rung, or --all-free";
    EXPECT_EQ(error(args(std::nullopt, false)), both);
    EXPECT_EQ(error(args("haiku", true)), both);
    // A blank rung names nothing: alone it is no choice, beside --all-free it is no conflict.
    EXPECT_EQ(error(args(" \t", false)), both);
    EXPECT_EQ(error(args(" ", true)), "no catalogue snapshot yet — run `tolvo ollama probe` first");
    // The rung comes back as given; each rung's bench trims it.
    EXPECT_EQ(frame::bench_rungs(home, args(" haiku ", false)), std::vector<std::string>{" haiku "});
}

TEST_F(BenchRungChoice, AllFreeTakesTheNewestSnapshotsFreeModelsWithTools) {
    snapshot("2026-12-01", {row("old", "free", {"tools"})});
    snapshot("2026-12-14", {
                               row("b-model", "free", {"vision", "tools"}),
                               row("no-tools", "free", {"vision"}),
                               row("paid", "not_included", {"tools"}),
                               row("broken", "error", {"tools"}),
                               row("shouty", "Free", {"tools"}),
                               row("a-model", "free", {"tools"}),
                           });
    EXPECT_EQ(frame::bench_rungs(home, args(std::nullopt, true)),
              (std::vector<std::string>{"ollama:b-model", "ollama:a-model"}));

    snapshot("2026-12-15", {row("no-tools", "free", {"vision"})});
    EXPECT_EQ(frame::bench_rungs(home, args(std::nullopt, true)), std::vector<std::string>{});

    // The newest snapshot decides even when it is broken and an older one is fine.
    testing::write(home / "knowledge/ollama/catalogue/2026-12-16.json", "{\"taken_at\": \"x\"}");
    EXPECT_EQ(error(args(std::nullopt, true)), "unreadable catalogue snapshot");
}

// A finished record of `status` and `verdict` with no turns.
RunRecord record(std::string status, std::string verdict = "", std::string final_text = "") {
    RunRecord rec = RunRecord::create("0123456789abcdef", "x", RunMode::Prompt, "p", "g", "haiku");
    rec.status = record::Status::parse(status);
    rec.verdict = std::move(verdict);
    rec.final_text = std::move(final_text);
    return rec;
}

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
    testing::TempDir tmp;
    for (const auto& c : cases) {
        knowledge::CanaryResult r = frame::canary_result(canary_named(c.canary), record(c.status, c.verdict),
                                                         tmp.path());
        EXPECT_EQ(r.passed, c.passed) << c.canary << " " << c.status << " " << c.verdict;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.name, c.canary);
    }
}

TEST(BenchCanaryResult, CountsComeFromTheTurnsAndTheUsage) {
    RunRecord rec = record("exhausted");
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
        turn.usage.input_tokens = 999;  // the record's usage counts, not the turns'
        rec.turns.push_back(turn);
    }
    rec.usage.input_tokens = 70;
    rec.usage.output_tokens = 8;
    rec.escalations = 2;
    testing::TempDir tmp;
    knowledge::CanaryResult r = frame::canary_result(canary_named("rename"), rec, tmp.path());
    EXPECT_EQ(r.turns, 3u);
    EXPECT_EQ(r.latency_ms, 1550u);
    EXPECT_EQ(r.tool_calls, 7u);
    EXPECT_EQ(r.refused, 3u);
    EXPECT_EQ(r.error, "rate_limited");
    EXPECT_EQ(r.input_tokens, 70u);
    EXPECT_EQ(r.output_tokens, 8u);
    EXPECT_EQ(r.escalations, 2u);
}

TEST(BenchCanaryResult, DetailIsTheFinalTextElseTheStoppingLineOfTheLog) {
    const std::string long_text = std::string(398, 'a') + "éèz";  // 401 characters, 403 bytes
    const std::string log =
        "[10:00:00] iteration 1 · haiku\r\n[10:00:01] gate: FAIL\n[10:00:02] x cannot serve this run; moving to y\r\n"
        "[10:00:03] no progress — stopping\n";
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
        testing::TempDir tmp;
        if (c.log) testing::write(tmp / "log.txt", *c.log);
        knowledge::CanaryResult r = frame::canary_result(canary_named("implement"), record("failed", "", c.final_text),
                                                         tmp.path());
        EXPECT_EQ(r.detail, c.detail) << c.name;
    }
}

class BenchCanaryRepo : public testing::GitTest {};

TEST_F(BenchCanaryRepo, EachCanaryIsOneCommitByBenchWhoseGateFails) {
    for (const Canary& c : canaries()) {
        const fs::path dir = frame::build_canary(tmp / "repos", c);
        EXPECT_EQ(dir, tmp / "repos" / std::string(c.name));
        EXPECT_EQ(testing::git_line(dir, {"symbolic-ref", "HEAD"}), "refs/heads/main");
        EXPECT_EQ(testing::git_line(dir, {"log", "--format=%an <%ae>|%s"}),
                  "bench <bench@localhost>|canary " + std::string(c.name));
        std::vector<std::string> paths;
        for (const auto& f : c.files) paths.emplace_back(f.path);
        std::sort(paths.begin(), paths.end());
        std::string listed;
        for (const auto& p : paths) listed += p + "\n";
        EXPECT_EQ(testing::git(dir, {"ls-tree", "--name-only", "HEAD"}), listed) << c.name;
        EXPECT_EQ(testing::git(dir, {"status", "--porcelain"}), "") << c.name;
        EXPECT_EQ(c.files.front().path, ".gitignore");
        // Each canary starts broken: a model has to do something for it to pass.
        child::Spec gate;
        gate.argv = {"sh", "-c", std::string(c.gate)};
        gate.cwd = dir;
        EXPECT_FALSE(child::run(gate).exit.success()) << c.name;
    }
}

TEST_F(BenchCanaryRepo, AFailedBuildNamesTheCanary) {
    testing::write(tmp / "repos", "a file where the directory belongs");
    const std::string msg = testing::message_of([&] { frame::build_canary(tmp / "repos", canary_named("rename")); });
    EXPECT_EQ(msg.rfind("building canary rename: ", 0), 0u) << msg;
}

TEST_F(BenchCanaryRepo, ARunThatCannotBeCarriedOutIsAnErrorResult) {
    // The run engine never gets as far as a model turn; should it ever, no real claude starts.
    testing::ScopedEnv claude("TOLVO_CLAUDE_BIN", "/nonexistent/tolvo-test-claude");
    const fs::path scratch = tmp / "scratch";
    Workspace ws = Workspace::open(scratch);
    const Canary& c = canary_named("read-the-gate");
    const fs::path dir = frame::build_canary(scratch / "repos", c);
    workspace::add(ws, std::string(c.name), std::nullopt, std::nullopt, "main", dir.string());
    testing::write(scratch / "runs", "not a directory");

    std::ostringstream err;
    knowledge::CanaryResult r = frame::run_canary(ws, c, "haiku", err);
    EXPECT_EQ(r.status, "error");
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.name, "read-the-gate");
    EXPECT_EQ(r.error.rfind("creating " + (scratch / "runs").string() + "/", 0), 0u) << r.error;
    EXPECT_EQ(err.str(), "read-the-gate  error: " + r.error + "\n");
    knowledge::CanaryResult expected;
    expected.name = "read-the-gate";
    expected.status = "error";
    expected.error = r.error;
    EXPECT_EQ(r, expected);  // every count 0, no verdict, no detail
}

// A canary's line is written whole once its run has ended: a name written before the run
// would be left waiting for its line end while the run's log lines go by.
TEST_F(BenchCanaryRepo, TheNameWaitsForTheOutcome) {
    const fs::path err_file = tmp / "err.txt";
    const fs::path seen = tmp / "seen";
    const fs::path claude = tmp / "claude-peek";
    // A claude that copies what the bench has written so far, then fails its turn.
    testing::write(claude, "#!/bin/sh\ncat >/dev/null\ncat '" + err_file.string() + "' >> '" + seen.string() +
                               "'\necho turn >> '" + seen.string() + "'\nexit 1\n");
    fs::permissions(claude, fs::perms::owner_all);
    testing::ScopedEnv claude_bin("TOLVO_CLAUDE_BIN", claude.string());
    testing::ScopedEnv retry("TOLVO_RETRY_BASE_MS", "1");
    const fs::path scratch = tmp / "scratch";
    Workspace ws = Workspace::open(scratch);
    const Canary& c = canary_named("blocked");
    const fs::path dir = frame::build_canary(scratch / "repos", c);
    workspace::add(ws, std::string(c.name), std::nullopt, std::nullopt, "main", dir.string());

    knowledge::CanaryResult r;
    {
        std::ofstream err(err_file);
        r = frame::run_canary(ws, c, "haiku", err);
    }
    const std::string turns = testing::read(seen);
    EXPECT_TRUE(turns.starts_with("turn\n")) << turns;
    EXPECT_EQ(turns.find_first_not_of("turn\n"), std::string::npos) << turns;
    const std::string line = testing::read(err_file);
    EXPECT_TRUE(line.starts_with("blocked        ✗ " + r.status)) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

}  // namespace
}  // namespace tolvo
