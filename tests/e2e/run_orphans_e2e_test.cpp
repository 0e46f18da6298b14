// What a run's children leave running where their process group does not reach, through the
// built program: every shape of escape (tests/support/escapes) started by a claude turn, by an
// Ollama turn's Bash tool, by the gate, and by a turn that a stop event ends, has ended by the
// time `tolvo run` has.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "git_fixture.hpp"
#include "json.hpp"
#include "records/record.hpp"
#include "support/escapes.hpp"
#include "support/fake_ollama.hpp"
#include "support/fake_claude.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Where { ClaudeTurn, OllamaBash, Gate, StoppedTurn };

class RunOrphansE2e : public testing::TolvoWebTest {
protected:
    fs::path pids = tmp.path() / "pids";
    fs::path script = tmp.path() / "escape.sh";
    fs::path scenario = tmp.path() / "scenario.json";

    void SetUp() override {
        fs::create_directories(pids);
        testing::write(script, testing::escape_script(pids));
    }
    void TearDown() override { testing::kill_escapes(pids); }

    std::string start_them() const { return "sh '" + script.string() + "'"; }

    /// The claude stand-in's one call: `leave` (scenario text) and a result, or a long sleep.
    void claude_does(const std::string& leave, bool hang) const {
        testing::write(scenario, testing::one_call_scenario(leave, hang ? 120 : 0));
    }

    testing::RunResult run(Where where) {
        std::vector<std::string> args{"run", "web", "x", "--gate", where == Where::Gate ? start_them() : "true"};
        testing::RunOptions o;
        std::unique_ptr<testing::FakeOllama> server;
        if (where == Where::OllamaBash) {
            json::Value bash = json::Value::object();
            bash.set("command", start_them());
            json::Value routes = json::Value::array();
            routes.push(testing::answers_route("POST", "/api/chat",
                                               {testing::chat_reply("", {{"Bash", bash}}, 10, 1),
                                                testing::chat_reply("Done.", {}, 10, 1)}));
            server = std::make_unique<testing::FakeOllama>(tmp.path(), routes);
            o.env["TOLVO_OLLAMA_URL"] = server->url();
            args.insert(args.end(), {"--model", "ollama:qwen3:8b", "--claude-bin", "/nonexistent/tolvo-test-claude"});
            return tolvo(args, o);
        }
        claude_does(where == Where::Gate ? "" : start_them(), where == Where::StoppedTurn);
        o.env["TOLVO_FAKE_CLAUDE"] = scenario.string();
        args.insert(args.end(), {"--claude-bin", (testing::fakes_dir() / "claude").string()});
        if (where != Where::StoppedTurn) return tolvo(args, o);
        // Once the turn has started them all, tolvo is told to stop.
        std::atomic<long long> pid{0};
        o.on_start = [&pid](long long p) { pid = p; };
        testing::RunResult r;
        std::jthread running([&] { r = tolvo(args, o); });
        const bool started = testing::eventually([&] {
            for (const testing::Escape& e : testing::escapes()) {
                std::error_code ec;
                if (fs::file_size(pids / (e.name + ".pid"), ec) == 0 || ec) return false;
            }
            return pid != 0;
        });
        EXPECT_TRUE(started) << "the escapes never started";
        ::kill(static_cast<pid_t>(pid.load()), SIGTERM);
        running.join();
        return r;
    }
};

TEST_F(RunOrphansE2e, EveryShapeOfEscapeEndsWithTheRun) {
    struct Case {
        const char* what;
        Where where;
        RunStatus status;
        int code;
    };
    const Case cases[] = {
        {"a claude turn", Where::ClaudeTurn, RunStatus::Passed, 0},
        {"an Ollama turn's Bash call", Where::OllamaBash, RunStatus::Passed, 0},
        {"the gate", Where::Gate, RunStatus::Passed, 0},
        {"a claude turn that a stop event ends", Where::StoppedTurn, RunStatus::Cancelled, 130},
    };
    for (const Case& c : cases) {
        fs::remove_all(home / "runs");
        fs::create_directories(home / "runs");
        fs::remove_all(pids);
        fs::create_directories(pids);
        const testing::RunResult r = run(c.where);
        EXPECT_EQ(r.code, c.code) << c.what << ": " << r.out << r.err;
        const RunRecord rec = RunRecord::load(only_run());
        EXPECT_EQ(rec.status, c.status) << c.what << "\n" << testing::read(only_run() / "log.txt");
        // Each of them started, and none outlived the run.
        for (const testing::Escape& e : testing::escapes())
            EXPECT_TRUE(fs::exists(pids / (e.name + ".pid"))) << c.what << ": " << e.name;
        EXPECT_EQ(testing::running_escapes(pids), std::vector<std::string>{}) << c.what;
        EXPECT_FALSE(fs::exists(home / "locks" / "web.lock")) << c.what;
        testing::kill_escapes(pids);
    }
}

}  // namespace
}  // namespace tolvo
