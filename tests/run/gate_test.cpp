// Gate inference from the manifests committed on a repository's default branch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/child.hpp"
#include "config/workspace.hpp"
#include "git_fixture.hpp"
#include "run/gate.hpp"
#include "run_fixture.hpp"
#include "support/processes.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;

// Registers a real git repository under the name web in a workspace below the temporary directory,
// so infer_gate finds it by name as it would in a run.
class InferGate : public testing::GitTest {
protected:
    void SetUp() override {
        testing::init_repo(repo);
        ws.home = tmp.path() / "home";
        ws.registry.repos["web"] = RepoEntry{repo.string()};
    }

    fs::path repo = tmp.path() / "repo";
    Workspace ws;
};

TEST_F(InferGate, FirstManifestOfTheTableDecides) {
    struct Case {
        std::vector<std::string> files;
        std::string gate;
    };
    // The pairs fix the order of precedence: pyproject.toml beats Cargo.toml, and both Cargo.toml
    // and go.mod beat package.json. A uv.lock beside pyproject.toml changes the command, and a
    // Makefile alone gives no gate.
    const std::vector<Case> cases = {
        {{"pyproject.toml", "uv.lock"}, "uv run --frozen pytest -q"},
        {{"pyproject.toml"}, "python -m pytest -q"},
        {{"Cargo.toml", "pyproject.toml"}, "python -m pytest -q"},
        {{"Cargo.toml", "package.json"}, "cargo test --workspace"},
        {{"go.mod", "package.json"}, "go test ./..."},
        {{"package.json"}, "npm test"},
        {{"Makefile"}, ""},
    };
    for (const Case& c : cases) {
        // Empties the tree first, or the manifests of earlier cases would still decide: the
        // Makefile row would find package.json. The option --ignore-unmatch lets the first round
        // pass, when there may be nothing to remove.
        git(repo, {"rm", "-rq", "--ignore-unmatch", "."});
        for (const auto& f : c.files) testing::write(repo / f, "x\n");
        git(repo, {"add", "-A"});
        git(repo, {"commit", "-q", "--allow-empty", "-m", "manifests"});
        EXPECT_EQ(run::infer_gate(ws, "web"), c.gate) << c.files.front();
    }
}

TEST_F(InferGate, OnlyCommittedFilesOnTheDefaultBranchCount) {
    commit_file(repo, "README", "x\n");
    // Written to the working tree but not committed, so a lookup that read the directory would
    // wrongly answer with cargo.
    testing::write(repo / "Cargo.toml", "uncommitted\n");
    EXPECT_EQ(run::infer_gate(ws, "web"), "");

    git(repo, {"checkout", "-q", "-b", "side"});
    commit_file(repo, "go.mod", "module x\n");
    // Returns to main, so go.mod exists just on the side branch when the gate is inferred again.
    git(repo, {"checkout", "-q", "main"});
    EXPECT_EQ(run::infer_gate(ws, "web"), "");
}

TEST_F(InferGate, UnknownOrUnusableRepositoryHasNoGate) {
    EXPECT_EQ(run::infer_gate(ws, "nosuch"), "");
    // A registered name whose path does not exist gives the same empty answer as an unknown name,
    // not an exception.
    ws.registry.repos["gone"] = RepoEntry{(tmp.path() / "missing").string()};
    EXPECT_EQ(run::infer_gate(ws, "gone"), "");
}

// Runs real shell commands in a work directory of their own. The parent directory stays free for
// files that must lie outside it, such as the order file of the slot test.
class RunGate : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(tmp.path());
        std::filesystem::create_directories(work);
    }

    // Runs a command with no slot semaphore and an empty stop token; tests that need either build
    // the GateRun themselves.
    run::GateResult gate(const std::string& command, std::uint64_t timeout_secs = 1800) {
        return run::run_gate(run::GateRun{command, work, timeout_secs, nullptr, {}});
    }

    /// Waits up to two seconds for the process whose id the gate wrote to `pid` to end.
    bool ends(const fs::path& pid_file) {
        // The number is parsed up to the line break that echo wrote after it.
        return testing::ends_within(std::stoll(testing::read(pid_file)), std::chrono::seconds(2));
    }

    testing::TempDir tmp;
    fs::path work = tmp.path() / "work";
};

TEST_F(RunGate, BlankGatePassesWithoutStartingAnything) {
    // The directory does not exist, so starting anything there would fail; the pass shows that a
    // blank command is settled before that.
    const run::GateResult r = run::run_gate(run::GateRun{"  \t ", tmp.path() / "missing", 1800, nullptr, {}});
    EXPECT_EQ(r, (run::GateResult{true, "(no gate configured)"}));
}

TEST_F(RunGate, OutputIsBothStreamsTrimmedAndThePassIsTheExitStatus) {
    EXPECT_EQ(gate("true"), (run::GateResult{true, ""}));
    EXPECT_EQ(gate("exit 1"), (run::GateResult{false, ""}));
    // Standard output comes first, then a line break, then standard error, and the whole is
    // trimmed: "  out\n" and "err\n" become "out\n\nerr". An exit status of 3 is a failure just
    // like 1.
    EXPECT_EQ(gate("  echo '  out'; echo err >&2; exit 3  "), (run::GateResult{false, "out\n\nerr"}));
    EXPECT_EQ(gate("pwd"), (run::GateResult{true, work.string()}));
    // Octal 377 is the byte 0xFF, which is not valid UTF-8 and comes back as the three-byte
    // replacement character. The expected text is split in two because the b would otherwise be
    // read as one more hex digit.
    EXPECT_EQ(gate("printf 'a\\377b'"), (run::GateResult{true,
                                                         "a\xef\xbf\xbd"
                                                         "b"}));
}

TEST_F(RunGate, OutputKeepsItsLast8000Characters) {
    // 5000 two-byte characters, then 5000 one-byte ones: the tail starts mid-way through the first.
    const run::GateResult r = gate("yes \xc3\xa9 | head -n 5000 | tr -d '\\n'; yes a | head -n 5000 | tr -d '\\n'");
    std::string expected;
    // Of 10000 characters the last 8000 stay: 3000 of the two-byte ones and all 5000 of the
    // others. That is 11000 bytes, so the bound counts characters, not bytes.
    for (int i = 0; i < 3000; ++i) expected += "\xc3\xa9";
    expected += std::string(5000, 'a');
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.output, expected);
    EXPECT_EQ(run::tail_output("short"), "short");
    // Exactly at the bound, nothing is cut.
    EXPECT_EQ(run::tail_output(std::string(8000, 'x')), std::string(8000, 'x'));
}

TEST_F(RunGate, ALineOverItsBoundIsCutAndSaysSo) {
    // 3 000 000 bytes on one line, then a short line: the first 1 MiB of the long one is kept.
    const run::GateResult r = gate("head -c 3000000 /dev/zero | tr '\\0' y; echo; echo last line >&2; exit 1");
    // The note states the number of bytes dropped: 3000000 - 1048576 = 1951424. Two line breaks
    // follow it, one from the echo and one that joins the two streams.
    const std::string end = child::cut_note(3000000 - child::kMaxLine) + "\n\nlast line";
    EXPECT_FALSE(r.passed);
    ASSERT_TRUE(r.output.ends_with(end)) << r.output.substr(r.output.size() - 200);
    // The note's "…" is one character of three bytes.
    EXPECT_EQ(r.output, std::string(8000 - (end.size() - 2), 'y') + end);
}

TEST_F(RunGate, AGateThatCannotStartFails) {
    // The missing directory prevents the start. The caller gets an ordinary failed result with the
    // system's reason, not an exception.
    const run::GateResult r = run::run_gate(run::GateRun{"true", tmp.path() / "missing", 1800, nullptr, {}});
    EXPECT_EQ(r, (run::GateResult{false, "the gate could not be run: No such file or directory"}));
}

TEST_F(RunGate, TheLimitHasAFloorOfThirtySeconds) {
    EXPECT_EQ(run::gate_limit_secs(0), 30u);
    EXPECT_EQ(run::gate_limit_secs(5), 30u);
    EXPECT_EQ(run::gate_limit_secs(30), 30u);
    EXPECT_EQ(run::gate_limit_secs(31), 31u);
    // A configured limit of one second still lets a two-second gate finish.
    EXPECT_EQ(gate("sleep 2; echo done", 1), (run::GateResult{true, "done"}));
}

TEST_F(RunGate, AStopRequestEndsTheGateAndItsWaitForASlot) {
    std::stop_source stop;
    // Declared after the stop source, so this thread is joined before the source it uses is
    // destroyed.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const run::GateResult r = run::run_gate(run::GateRun{"sleep 60", work, 1800, nullptr, stop.get_token()});
    // Far below the 60 seconds the command would sleep, yet wide enough for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The third field marks a stop, so a caller can tell it from a gate that failed by itself.
    EXPECT_EQ(r, (run::GateResult{false, "the gate was stopped", true}));

    // No slot free: the stopped wait starts nothing and gives back no permit it never held.
    std::counting_semaphore<> none(0);
    // The token was already triggered by the first half of the test, so the wait must end at once
    // although the semaphore holds no permit.
    const run::GateResult waited = run::run_gate(run::GateRun{"touch started", work, 1800, &none, stop.get_token()});
    EXPECT_TRUE(waited.stopped);
    EXPECT_FALSE(fs::exists(work / "started"));
    EXPECT_FALSE(none.try_acquire());
}

TEST_F(RunGate, AGatePastItsLimitIsKilledWithItsWholeGroup) {
    const auto start = std::chrono::steady_clock::now();
    // This call takes its limit directly, without the floor of 30 seconds that a configured limit
    // gets, so the test needs about one second.
    const run::GateResult r = run::run_gate_within(
        run::GateRun{"sh -c 'echo $$ > child.pid; exec sleep 60' & sleep 60", work, 1800, nullptr, {}},
        std::chrono::seconds(1));
    EXPECT_EQ(r, (run::GateResult{false, "the gate was killed after 1s — it must stay cheap"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(ends(work / "child.pid"));
}

TEST_F(RunGate, LeftoverChildrenHoldingThePipesAreKilled) {
    const auto start = std::chrono::steady_clock::now();
    // The gate waits until its leftover has said who it is; it ends as soon as the gate does.
    const run::GateResult r = gate(
        "sh -c 'echo $$ > child.pid.tmp; mv child.pid.tmp child.pid; exec sleep 60' & "
        "while [ ! -e child.pid ]; do sleep 0.01; done; echo started");
    // The exit status of the gate's own shell decides the result, though a child still holds the
    // output pipe open.
    EXPECT_EQ(r, (run::GateResult{true, "started"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(ends(work / "child.pid"));
}

TEST_F(RunGate, SecretsAndGitLocationsDoNotReachTheGate) {
    for (const char* name :
         {"TOLVO_GIT_TOKEN", "GH_TOKEN", "OLLAMA_API_KEY", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"})
        ::setenv(name, "secret-value", 1);
    ::setenv("TOLVO_GATE_PROBE", "kept", 1);
    // The variables were set in the test process itself, since a gate starts from its parent's
    // environment. The probe variable shows that the environment is filtered and not simply
    // emptied.
    const run::GateResult r = gate("env");
    for (const char* name :
         {"TOLVO_GIT_TOKEN", "GH_TOKEN", "OLLAMA_API_KEY", "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"})
        ::unsetenv(name);
    ::unsetenv("TOLVO_GATE_PROBE");
    EXPECT_EQ(r.output.find("secret-value"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("TOLVO_GATE_PROBE=kept"), std::string::npos);
}

TEST_F(RunGate, OneSlotRunsGatesOneAfterTheOther) {
    std::counting_semaphore<> slots(1);
    // The pause leaves time for the runs to overlap: without the slot both starts would tend to
    // come before the first end.
    const std::string command = "echo start >> ../order; sleep 0.3; echo end >> ../order";
    std::vector<std::jthread> runs;
    for (int i = 0; i < 2; ++i)
        runs.emplace_back([&] { (void)run::run_gate(run::GateRun{command, work, 1800, &slots, {}}); });
    // Destroying the threads joins them, so both gates have finished before the file is read.
    runs.clear();
    EXPECT_EQ(testing::read(tmp.path() / "order"), "start\nend\nstart\nend\n");
    // Every permit came back.
    EXPECT_TRUE(slots.try_acquire());
}

}  // namespace
}  // namespace tolvo
