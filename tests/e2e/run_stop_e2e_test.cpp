// `tolvo run` interrupted as a person or a system interrupts it: Ctrl-C at the terminal (the
// whole foreground process group), SIGTERM or SIGHUP to tolvo alone, and a second Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "git_fixture.hpp"
#include "json.hpp"
#include "records/record.hpp"
#include "support/processes.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RunStopE2e : public testing::TolvoWebTest {
protected:
    fs::path scenario = tmp.path() / "scenario.json";
    fs::path calls_log = tmp.path() / "scenario.json.calls";

    /// The stand-in claude writes a file, then sleeps far longer than any test waits.
    void SetUp() override {
        testing::write(scenario, R"({"calls":[{"write":{"partial.txt":"half done\n"},)"
                                 R"("events":[{"type":"system","subtype":"init"}],"sleep":120}]})");
    }

    struct Interrupted {
        testing::RunResult result;
        Clock::duration after_signal{};  ///< from the last signal to the program's end
    };

    /// Runs `tolvo run web …` and, once the stand-in (`claude_bin`) has started, sends each of
    /// `signals` in turn (to the whole process group when `group`), 300 ms apart.
    Interrupted interrupt(const std::vector<int>& signals, bool group, const std::string& claude_bin,
                          const fs::path& started_mark) const {
        std::atomic<long long> pid{0};
        testing::RunOptions o;
        o.env = {{"TOLVO_FAKE_CLAUDE", scenario.string()}};
        o.on_start = [&pid](long long p) { pid = p; };
        o.timeout = 100s;
        Interrupted out;
        Clock::time_point signalled;
        {
            std::jthread running([&] {
                out.result = tolvo({"run", "web", "make it faster", "--gate", "true", "--claude-bin", claude_bin}, o);
            });
            const auto deadline = Clock::now() + 60s;
            while ((pid == 0 || !fs::exists(started_mark) || fs::file_size(started_mark) == 0) &&
                   Clock::now() < deadline) {
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_TRUE(fs::exists(started_mark)) << "the stand-in never started";
            for (std::size_t i = 0; i < signals.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(300ms);
                const auto target = static_cast<pid_t>(pid.load());
                signalled = Clock::now();
                ::kill(group ? -target : target, signals[i]);
            }
        }
        out.after_signal = Clock::now() - signalled;
        return out;
    }

    /// What every interrupted run leaves: no stand-in, a cancelled record, no lock, the
    /// summary line, status 130.
    void expect_cancelled(const Interrupted& i, const std::string& what) const {
        EXPECT_LT(i.after_signal, 10s) << what;
        EXPECT_EQ(i.result.code, 130) << what << ": " << i.result.err;
        const fs::path dir = only_run();
        const RunRecord rec = RunRecord::load(dir);
        EXPECT_EQ(rec.status, RunStatus::Cancelled) << what;
        ASSERT_TRUE(rec.claude_pid.has_value()) << what;
        EXPECT_FALSE(testing::still_running(*rec.claude_pid)) << what << ": the stand-in outlived tolvo";
        EXPECT_FALSE(fs::exists(home / "locks" / "web.lock")) << what;
        EXPECT_NE(i.result.out.find("\n" + rec.id + " — cancelled · "), std::string::npos) << what << i.result.out;
        EXPECT_EQ(i.result.err.find("error:"), std::string::npos) << what << i.result.err;
    }
};

TEST_F(RunStopE2e, AStopEventEndsTheTurnAndClosesTheRunCancelled) {
    struct Case {
        const char* what;
        int signal;
        bool group;
    };
    const Case cases[] = {
        {"Ctrl-C at the terminal", SIGINT, true},
        {"SIGTERM to tolvo", SIGTERM, false},
        {"SIGHUP to tolvo", SIGHUP, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(home / "runs");
        fs::create_directories(home / "runs");
        fs::remove(calls_log);
        const Interrupted i = interrupt({c.signal}, c.group, (testing::fakes_dir() / "claude").string(), calls_log);
        expect_cancelled(i, c.what);
        const fs::path dir = only_run();
        // What the model wrote before it was stopped is on the run's branch, published as a
        // cancelled run's branch is.
        const RunRecord rec = RunRecord::load(dir);
        EXPECT_TRUE(rec.pushed) << c.what;
        EXPECT_EQ(testing::git(checkout, {"show", "tolvo:partial.txt"}), "half done\n") << c.what;
        const std::string log = testing::read(dir / "log.txt");
        EXPECT_NE(log.find("] the turn was stopped\n"), std::string::npos) << log;
        EXPECT_NE(log.find("] cancelled\n"), std::string::npos) << log;
    }
}

TEST_F(RunStopE2e, ASecondCtrlCEndsAStandInThatIgnoresTheFirst) {
    // A claude that shrugs off SIGTERM: only SIGKILL ends it.
    const fs::path mark = tmp.path() / "started";
    const fs::path stubborn = tmp.path() / "stubborn-claude";
    testing::write(stubborn, "#!/bin/sh\ntrap '' TERM\necho $$ > '" + mark.string() + "'\nexec sleep 120\n");
    fs::permissions(stubborn, fs::perms::owner_all);
    const Interrupted i = interrupt({SIGINT, SIGINT}, true, stubborn.string(), mark);
    EXPECT_EQ(i.result.code, 130) << i.result.err;
    EXPECT_LT(i.after_signal, 10s);
    const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(testing::read(mark)));
    EXPECT_FALSE(testing::still_running(pid)) << "the stand-in outlived tolvo";
    // The record is closed when there was time, else the next reap closes it.
    const RunRecord rec = RunRecord::load(only_run());
    EXPECT_TRUE(rec.status == RunStatus::Cancelled || rec.status == RunStatus::Running) << rec.status;
}

}  // namespace
}  // namespace tolvo
