// The gate before the first turn, by run mode.
#include <gtest/gtest.h>

#include <filesystem>

#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "run/first_gate.hpp"
#include "run/gate_report.hpp"
#include "run_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

// Each test gets a temporary directory that plays the run directory, holding the log and the kept
// gate output, while the gate itself runs in the work directory below it.
class FirstGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(tmp.path());
        fs::create_directories(work);
    }
    // Runs the first gate with a limit of 1800 seconds, no slot to wait for and an empty stop
    // token, so the tests vary nothing but the mode and the command. The last argument is the run
    // directory, where log() and kept() look afterwards.
    run::FirstGate decide(RunMode mode, const std::string& gate) {
        return run::gate_before_first_turn(mode, run::GateRun{gate, work, 1800, nullptr, {}}, tmp.path());
    }
    std::string log() { return record::read_log(tmp.path()); }
    /// The log's entries without their time stamps (a continuation line stays whole).
    std::string entries() {
        std::string out;
        const std::string text = log();
        std::size_t start = 0;
        // A line counts once its line break is found; text after the last break is left out.
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            const std::string line = text.substr(start, nl - start);
            // A line that opens with a bracket is taken as stamped and cut after its first closing
            // bracket and space, so "[12:00:00] gate: pass" becomes "gate: pass". Indented output
            // lines do not open with a bracket and pass through unchanged.
            out += (line.starts_with("[") ? line.substr(line.find("] ") + 2) : line) + "\n";
        }
        return out;
    }
    // Returns "(none)" for a missing file, which keeps it apart from a file that exists but is
    // empty.
    std::string kept(std::uint32_t turns) {
        const fs::path p = tmp.path() / ("gate-" + std::to_string(turns) + ".txt");
        return fs::exists(p) ? testing::read(p) : "(none)";
    }

    // Must stay above work, whose initializer reads it; members are initialized in the order they
    // are declared.
    testing::TempDir tmp;
    fs::path work = tmp.path() / "work";
};

TEST_F(FirstGateTest, FixWithAPassingGateEndsPassed) {
    const run::FirstGate d = decide(RunMode::Fix, "echo fine");
    EXPECT_EQ(d.status, record::RunStatus::Passed);
    // The kept result holds the output without its final line break.
    EXPECT_EQ(d.kept, (run::GateResult{true, "fine"}));
    EXPECT_EQ(entries(), "gate: running …\ngate already passes — nothing to fix, no turn spent\n");
    // A passing gate leaves no output file behind, even though it printed something.
    EXPECT_EQ(kept(0), "(none)");
}

TEST_F(FirstGateTest, FixWithAFailingGateGoesOnFromItsOutput) {
    const run::FirstGate d = decide(RunMode::Fix, "echo 'could not resolve host: x'; exit 1");
    // No status means the run is not decided yet and goes on to its turns. The output reads like a
    // network failure on purpose: in Fix mode that does not end the run, while in Task mode a
    // similar line does.
    EXPECT_EQ(d.status, std::nullopt);
    EXPECT_EQ(d.kept, (run::GateResult{false, "could not resolve host: x"}));
    EXPECT_EQ(entries(), "gate: running …\ngate fails; starting from its output\n    could not resolve host: x\n");
    // The file ends in a line break that the kept result above lacks.
    EXPECT_EQ(kept(0), "could not resolve host: x\n");
}

TEST_F(FirstGateTest, TaskActsOnlyOnAnEnvironmentFailure) {
    // The message goes to standard error, so this also shows that both streams are searched for
    // signs of a broken environment.
    const run::FirstGate env = decide(RunMode::Task, "echo 'fatal: Could not resolve host: github.com' >&2; exit 1");
    EXPECT_EQ(env.status, record::RunStatus::Misconfigured);
    // The run is over, so no result is handed on; the output reaches the reader through the final
    // message, the log and the file.
    EXPECT_EQ(env.kept, std::nullopt);
    EXPECT_EQ(env.final_message,
              "misconfigured: the gate `echo 'fatal: Could not resolve host: github.com' >&2; exit 1` fails on what "
              "looks like the environment, not the code — no model turn was spent proving it twice. Run `tolvo "
              "doctor` and check the matched line:\n\nfatal: Could not resolve host: github.com\n\nFull gate "
              "output:\n\nfatal: Could not resolve host: github.com");
    EXPECT_EQ(entries(),
              "gate: running …\ngate fails on the environment at turn 0 — fatal: Could not resolve host: github.com "
              "— ending misconfigured, no turn spent\n    fatal: Could not resolve host: github.com\n");
    EXPECT_EQ(kept(0), "fatal: Could not resolve host: github.com\n");

    // The gate's own Python module missing: no turn can install it.
    const run::FirstGate module = decide(RunMode::Task, "python3 -m tolvo_no_such_module");
    EXPECT_EQ(module.status, record::RunStatus::Misconfigured);
    // The log still holds the entries of the first call, so the new line is searched for instead
    // of comparing the whole text.
    EXPECT_NE(log().find("python3: No module named tolvo_no_such_module"), std::string::npos) << log();
}

// Any other result leaves the decision to the turns, yet the log says how the gate ended:
// a failure the task is about is shown as failing gates are (its last lines), and kept whole.
TEST_F(FirstGateTest, TaskSaysHowItsFirstGateEnded) {
    const std::string failed = "gate: running …\ngate: FAIL before any change — its output is in gate-0.txt\n";
    std::string long_tail, long_whole;
    for (int i = 1; i <= 30; ++i) {
        // Builds the expected tail from the same constant the log uses: with a tail of 20 lines, i
        // runs from 11 to 30 here. The cast keeps the comparison signed.
        if (i > 30 - static_cast<int>(run::kGateTailLines)) long_tail += "    line " + std::to_string(i) + "\n";
        long_whole += "line " + std::to_string(i) + "\n";
    }
    struct Case {
        std::string gate;
        std::string entries;
        std::string kept;
    };
    // The blank gate in the last row logs nothing at all, not even that a gate is running, because
    // none starts.
    const std::vector<Case> cases = {
        {"true", "gate: running …\ngate: pass before any change\n", "(none)"},
        {"echo 'test x ... FAILED'; exit 1", failed + "    test x ... FAILED\n", "test x ... FAILED\n"},
        {"for i in $(seq 1 30); do echo line $i; done; exit 2", failed + long_tail, long_whole},
        {"  ", "", "(none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gate);
        // The cases share one run directory. Without these removals the log would carry the
        // entries of earlier cases, and the blank gate would find the gate-0.txt left by the case
        // before it.
        fs::remove(tmp.path() / "log.txt");
        fs::remove(tmp.path() / "gate-0.txt");
        const run::FirstGate d = decide(RunMode::Task, c.gate);
        EXPECT_EQ(d.status, std::nullopt);
        // Unlike Fix mode, a failure here is not handed on as a result, just logged and written to
        // the file.
        EXPECT_EQ(d.kept, std::nullopt);
        EXPECT_EQ(entries(), c.entries);
        EXPECT_EQ(kept(0), c.kept);
    }
}

TEST_F(FirstGateTest, OtherModesRunNoGate) {
    for (const RunMode mode : {RunMode::Prompt, RunMode::Triage, RunMode::Incident}) {
        // If the gate did start, it would leave a file named ran in the work directory, which is
        // checked after the loop.
        const run::FirstGate d = decide(mode, "touch ran; exit 1");
        EXPECT_EQ(d.status, std::nullopt);
        EXPECT_EQ(d.kept, std::nullopt);
    }
    EXPECT_FALSE(fs::exists(work / "ran"));
    EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace tolvo
