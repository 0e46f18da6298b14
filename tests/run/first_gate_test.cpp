// The gate before the first turn, by run mode.
#include <gtest/gtest.h>

#include <filesystem>

#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "run/first_gate.hpp"
#include "run_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

class FirstGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(tmp.path());
        fs::create_directories(work);
    }
    run::FirstGate decide(RunMode mode, const std::string& gate) {
        return run::gate_before_first_turn(mode, run::GateRun{gate, work, 1800, nullptr, {}}, tmp.path());
    }
    std::string log() { return record::read_log(tmp.path()); }

    testing::TempDir tmp;
    fs::path work = tmp.path() / "work";
};

TEST_F(FirstGateTest, FixWithAPassingGateEndsPassed) {
    const run::FirstGate d = decide(RunMode::Fix, "echo fine");
    EXPECT_EQ(d.status, record::RunStatus::Passed);
    EXPECT_EQ(d.kept, (run::GateResult{true, "fine"}));
    EXPECT_TRUE(log().ends_with("] gate already passes — nothing to fix, no turn spent\n")) << log();
}

TEST_F(FirstGateTest, FixWithAFailingGateGoesOnFromItsOutput) {
    const run::FirstGate d = decide(RunMode::Fix, "echo 'could not resolve host: x'; exit 1");
    EXPECT_EQ(d.status, std::nullopt);
    EXPECT_EQ(d.kept, (run::GateResult{false, "could not resolve host: x"}));
    EXPECT_TRUE(log().ends_with("] gate fails; starting from its output\n")) << log();
}

TEST_F(FirstGateTest, TaskActsOnlyOnAnEnvironmentFailure) {
    const run::FirstGate env = decide(RunMode::Task, "echo 'fatal: Could not resolve host: github.com' >&2; exit 1");
    EXPECT_EQ(env.status, record::RunStatus::Misconfigured);
    EXPECT_EQ(env.kept, std::nullopt);
    EXPECT_EQ(env.final_message,
              "misconfigured: the gate `echo 'fatal: Could not resolve host: github.com' >&2; exit 1` fails on what "
              "looks like the environment, not the code — no model turn was spent proving it twice. Run `tolvo "
              "doctor` and check the matched line:\n\nfatal: Could not resolve host: github.com\n\nFull gate "
              "output:\n\nfatal: Could not resolve host: github.com");
    EXPECT_TRUE(
        log().ends_with("] gate fails on the environment at turn 0 — fatal: Could not resolve host: github.com "
                        "— ending misconfigured, no turn spent\n"))
        << log();

    fs::remove(tmp.path() / "log.txt");
    for (const std::string gate : {"echo 'test x ... FAILED'; exit 1", "true"}) {
        const run::FirstGate plain = decide(RunMode::Task, gate);
        EXPECT_EQ(plain.status, std::nullopt) << gate;
        EXPECT_EQ(plain.kept, std::nullopt) << gate;
    }
    EXPECT_EQ(log(), "");
}

TEST_F(FirstGateTest, OtherModesRunNoGate) {
    for (const RunMode mode : {RunMode::Prompt, RunMode::Triage, RunMode::Incident}) {
        const run::FirstGate d = decide(mode, "touch ran; exit 1");
        EXPECT_EQ(d.status, std::nullopt);
        EXPECT_EQ(d.kept, std::nullopt);
    }
    EXPECT_FALSE(fs::exists(work / "ran"));
    EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace tolvo
