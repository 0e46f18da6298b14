// `tolvo run` as a person runs it, as far as the run engine is built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "records/record.hpp"
#include "support/processes.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

// Runs tolvo against a fresh home per test and checks the exit status, the two output streams, and
// the record, log and lock left on disk. Each test builds its own RunHome, makes one call through
// its run method, then finds the run directory with only_run and loads the record from it. The
// exit status tells whether a run was begun at all: a refused start gives 1, while a run that
// began and ended misconfigured still gives 0.
struct RunHome : testing::TolvoWebHome {
    RunResult run(const std::vector<std::string>& args) const {
        // A claude that is not there: these runs end before their checkout, and a machine that
        // has the real program installed must not spend money on a test.
        std::vector<std::string> all = args;
        // Only the run command gets the option, since it goes at the very end, after the test's
        // own arguments. The list must not be empty, because front() on an empty vector is
        // undefined.
        if (all.front() == "run") all.insert(all.end(), {"--claude-bin", "/nonexistent/tolvo-test-claude"});
        return tolvo(all);
    }
};

TEST(RunE2e, AnUnknownRepositoryLeavesNoRunAndNoLock) {
    RunHome h;
    RunResult r = h.run({"run", "nosuch", "x", "--gate", "true"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "starting run against nosuch (gate: true)\n");
    EXPECT_EQ(r.err, "error: no such repository `nosuch` — add it with `tolvo add nosuch`\n");
    // is_empty throws when the path does not exist, so this also needs the runs directory to be
    // there.
    EXPECT_TRUE(fs::is_empty(h.home / "runs"));
    // The whole locks directory is absent, not just one lock file: the name is looked up before a
    // lock is taken.
    EXPECT_FALSE(fs::exists(h.home / "locks"));
}

TEST(RunE2e, ARunRecordsItsRoute) {
    RunHome h;
    RunResult r = h.run({"run", "web", "make it faster", "--gate", "true"});
    EXPECT_EQ(r.code, 0) << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test that lets more
    // output follow.
    EXPECT_EQ(r.out.rfind("starting run against web (gate: true)\n", 0), 0u) << r.out;
    fs::path dir = h.only_run();
    RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.model, "sonnet");
    // The route is kept even though the run gets no further, so routing has to come before the
    // check of the claude program.
    EXPECT_EQ(rec.route, "repo has not opted in to Ollama — Claude only");
    EXPECT_EQ(rec.status, RunStatus::Misconfigured);
    std::string log = testing::read(dir / "log.txt");
    EXPECT_NE(log.find("] route: repo has not opted in to Ollama — Claude only\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(h.home / "locks" / "web.lock"));
}

TEST(RunE2e, AClaudeProgramThatIsNotThereEndsTheRunBeforeAnyCheckout) {
    RunHome h;
    RunResult r = h.run({"run", "web", "x", "--gate", "true"});
    EXPECT_EQ(r.code, 0) << r.err;
    const fs::path dir = h.only_run();
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Misconfigured);
    // The same sentence is looked for in three places below: the record's detail, the log and the
    // terminal.
    const std::string why =
        "the claude program /nonexistent/tolvo-test-claude is not an executable file — install Claude Code, or name "
        "the program with --claude-bin (TOLVO_CLAUDE_BIN for the loop and the daemon)";
    EXPECT_EQ(rec.detail, why);
    // Nothing was cloned: the run directory holds only the record and the log.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"log.txt", "run.json"}));
    EXPECT_NE(testing::read(dir / "log.txt").find("] misconfigured: " + why + "\n"), std::string::npos);
    // The person sees it on the terminal, and the summary says how the run ended.
    EXPECT_NE(r.out.find("misconfigured: " + why), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n\n" + rec.id + " — misconfigured · 0 commits · sonnet\n"), std::string::npos) << r.out;
}

TEST(RunE2e, APinnedModelIsNotRouted) {
    RunHome h;
    RunResult r = h.run({"run", "web", "make it faster", "--gate", "true", "--model", "opus"});
    EXPECT_EQ(r.code, 0) << r.err;
    fs::path dir = h.only_run();
    RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.model, "opus");
    // With --model given there is no routing decision, so the record holds no reason and the log
    // has no route line.
    EXPECT_EQ(rec.route, "");
    EXPECT_EQ(testing::read(dir / "log.txt").find("route:"), std::string::npos);
}

TEST(RunE2e, ALiveLockRefusesTheRun) {
    RunHome h;
    const testing::LockHolder other(h.home / "locks" / "web.lock");  // a run of another process
    const std::string pid = std::to_string(other.pid());
    // The content needs the holder's pid, so it is written once the holder exists. The spaces
    // around the number must not matter: the error below names the bare pid.
    testing::write(h.home / "locks" / "web.lock", "  " + pid + "\n");
    RunResult r = h.run({"run", "web", "make it faster", "--gate", "true"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: a run for `web` is already in progress (pid " + pid + ")\n");
    EXPECT_TRUE(fs::is_empty(h.home / "runs"));
    // A refused run must leave the other run's lock exactly as it was, spaces included.
    EXPECT_EQ(testing::read(h.home / "locks" / "web.lock"), "  " + pid + "\n");
}

TEST(RunE2e, AGarbageLockIsReplaced) {
    RunHome h;
    // This text names no process, so nothing can be found alive behind it and the run goes ahead,
    // then removes the lock when it ends.
    testing::write(h.home / "locks" / "web.lock", "garbage");
    RunResult r = h.run({"run", "web", "make it faster", "--gate", "true"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(h.home / "locks" / "web.lock"));
    EXPECT_EQ(RunRecord::load(h.only_run()).repo, "web");
}

}  // namespace
}  // namespace tolvo
