// `tolvo run` as a person runs it, as far as the run engine is built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "records/record.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

struct Home : testing::TolvoWebHome {
    RunResult run(const std::vector<std::string>& args) const {
        // A claude that cannot start: these runs end at their first turn, and a machine that
        // has the real program installed must not spend money on a test.
        std::vector<std::string> all = args;
        if (all.front() == "run") all.insert(all.end(), {"--claude-bin", "/nonexistent/tolvo-test-claude"});
        return tolvo(all);
    }
};

TEST(RunE2e, AnUnknownRepositoryLeavesNoRunAndNoLock) {
    Home h;
    RunResult r = h.run({"run", "nosuch", "x", "--gate", "true"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "starting run against nosuch (gate: true)\n");
    EXPECT_EQ(r.err, "error: no such repository `nosuch` — add it with `tolvo add nosuch`\n");
    EXPECT_TRUE(fs::is_empty(h.home / "runs"));
    EXPECT_FALSE(fs::exists(h.home / "locks"));
}

TEST(RunE2e, ARunRecordsItsRoute) {
    Home h;
    RunResult r = h.run({"run", "web", "make it faster", "--gate", "true"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("starting run against web (gate: true)\n", 0), 0u) << r.out;
    fs::path dir = h.only_run();
    RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.model, "sonnet");
    EXPECT_EQ(rec.route, "repo has not opted in to Ollama — Claude only");
    EXPECT_EQ(rec.status, RunStatus::Failed);
    std::string log = testing::read(dir / "log.txt");
    EXPECT_NE(log.find("] route: repo has not opted in to Ollama — Claude only\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(h.home / "locks" / "web.lock"));
}

TEST(RunE2e, APinnedModelIsNotRouted) {
    Home h;
    RunResult r = h.run({"run", "web", "make it faster", "--gate", "true", "--model", "opus"});
    EXPECT_EQ(r.code, 0) << r.err;
    fs::path dir = h.only_run();
    RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.model, "opus");
    EXPECT_EQ(rec.route, "");
    EXPECT_EQ(testing::read(dir / "log.txt").find("route:"), std::string::npos);
}

TEST(RunE2e, ALiveLockRefusesTheRun) {
    Home h;
    const std::string pid = std::to_string(::getpid());  // this test is alive
    testing::write(h.home / "locks" / "web.lock", "  " + pid + "\n");
    RunResult r = h.run({"run", "web", "make it faster", "--gate", "true"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: a run for `web` is already in progress (pid " + pid + ")\n");
    EXPECT_TRUE(fs::is_empty(h.home / "runs"));
    EXPECT_EQ(testing::read(h.home / "locks" / "web.lock"), "  " + pid + "\n");
}

TEST(RunE2e, AGarbageLockIsReplaced) {
    Home h;
    testing::write(h.home / "locks" / "web.lock", "garbage");
    RunResult r = h.run({"run", "web", "make it faster", "--gate", "true"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(h.home / "locks" / "web.lock"));
    EXPECT_EQ(RunRecord::load(h.only_run()).repo, "web");
}

}  // namespace
}  // namespace tolvo
