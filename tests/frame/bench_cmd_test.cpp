#include "frame/bench_cmd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/canary_run.hpp"
#include "config/knowledge_files.hpp"
#include "config/workspace.hpp"
#include "canary_fixture.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using bench::Canary;
using testing::canary_named;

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

class BenchCanaryLine : public testing::GitTest {};

TEST_F(BenchCanaryLine, ARunThatCannotBeCarriedOutIsAnErrorResult) {
    // The run engine never gets as far as a model turn; should it ever, no real claude starts.
    testing::ScopedEnv claude("TOLVO_CLAUDE_BIN", "/nonexistent/tolvo-test-claude");
    const fs::path scratch = tmp / "scratch";
    Workspace ws = Workspace::open(scratch);
    const Canary& c = canary_named("read-the-gate");
    const fs::path dir = bench::build_canary(scratch / "repos", c);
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
TEST_F(BenchCanaryLine, TheNameWaitsForTheOutcome) {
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
    const fs::path dir = bench::build_canary(scratch / "repos", c);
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
