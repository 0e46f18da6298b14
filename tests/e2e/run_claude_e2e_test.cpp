// `tolvo run` driving the real claude program (the pinned one scripts/install_claude.sh
// installs, named by TOLVO_CLAUDE_PEER) against the stand-in Messages API on 127.0.0.1: what
// the program accepts, how it fails, and a guard a repository cannot talk it out of.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "json.hpp"
#include "records/record.hpp"
#include "support/fake_claude.hpp"
#include "support/escapes.hpp"
#include "support/fake_messages.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"
#include "task.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::RunResult;

/// Where the tests' programs come from: the system's.
const std::string kSystemPath = "/usr/bin:/bin";

/// The key the program's own settings hand it in these tests.
const std::string kKey = "sk-ant-tolvo-test-key";

json::Value input(std::initializer_list<std::pair<const char*, std::string>> members) {
    json::Value v = json::Value::object();
    for (const auto& [k, val] : members) v.set(k, val);
    return v;
}

json::Value bash(const std::string& command) { return input({{"command", command}, {"description", "run it"}}); }

std::vector<std::string> strings_of(const json::Value* list) {
    std::vector<std::string> out;
    if (list == nullptr || !list->is_array()) return out;
    for (const json::Value& v : list->as_array()) {
        const json::Value* name = v.find("name");
        if (name != nullptr && name->is_string()) out.push_back(name->as_string());
    }
    return out;
}

class RunClaudeE2e : public testing::TolvoWebTest {
protected:
    void SetUp() override {
        const char* peer = std::getenv("TOLVO_CLAUDE_PEER");
        if (peer == nullptr || *peer == '\0' || ::access(peer, X_OK) != 0) {
            GTEST_SKIP() << "the pinned claude program is not installed (TOLVO_CLAUDE_PEER: "
                         << (peer != nullptr ? peer : "unset")
                         << ") — bash scripts/install_claude.sh installs it, and scripts/test.sh runs that";
        }
        peer_ = peer;
    }

    /// The program's own settings of the person, in the test's HOME: a key by its helper.
    void log_in() const {
        testing::write(tmp / ".claude" / "settings.json", R"({"apiKeyHelper":"echo )" + kKey + R"("})");
    }

    /// A new stand-in API answering the agent's turns with `answers` (and `extra` members).
    void serve(const std::vector<json::Value>& answers, json::Value extra = json::Value::object()) {
        json::Value list = json::Value::array();
        for (const json::Value& a : answers) list.push(a);
        extra.set("answers", std::move(list));
        api_.reset();
        api_ = std::make_unique<testing::FakeMessages>(tmp / ("api-" + std::to_string(++servers_)), extra);
    }

    /// `tolvo args… --claude-bin <the pinned program>`, the program reaching the stand-in API
    /// only (every other host goes to it as a proxy, which refuses), its own retries short.
    RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
        const std::string url = api_ ? api_->url() : std::string("http://127.0.0.1:9");
        for (const char* name : {"ANTHROPIC_BASE_URL", "HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"})
            env.try_emplace(name, url);
        env.try_emplace("NO_PROXY", "127.0.0.1,localhost");
        env.try_emplace("no_proxy", "127.0.0.1,localhost");
        env.try_emplace("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
        env.try_emplace("DISABLE_AUTOUPDATER", "1");
        env.try_emplace("DISABLE_TELEMETRY", "1");
        env.try_emplace("DISABLE_ERROR_REPORTING", "1");
        env.try_emplace("CLAUDE_CODE_MAX_RETRIES", "1");
        // The system's programs: a python3 of a version manager's shim, started for every
        // hook call, would cost the suite more than the program does.
        env.try_emplace("PATH", kSystemPath);
        env.try_emplace("TOLVO_RETRY_BASE_MS", "1");
        // The suite runs as root here; the program takes that only in a sandbox of its own.
        if (::geteuid() == 0) env.try_emplace("IS_SANDBOX", "1");
        // A variable a test gives as empty is left out (a run as root without IS_SANDBOX).
        for (auto it = env.begin(); it != env.end();) it = it->second.empty() ? env.erase(it) : std::next(it);
        args.insert(args.end(), {"--claude-bin", peer_});
        testing::RunOptions o;
        o.env = std::move(env);
        return tolvo(args, o);
    }

    /// The run directories under the home, so a test of several runs finds each new one.
    std::set<fs::path> runs() const {
        std::set<fs::path> out;
        if (!fs::exists(home / "runs")) return out;
        for (const auto& e : fs::directory_iterator(home / "runs")) out.insert(e.path());
        return out;
    }

    /// The one run directory that `before` did not hold.
    fs::path new_run(const std::set<fs::path>& before) const {
        std::vector<fs::path> added;
        for (const fs::path& p : runs())
            if (!before.contains(p)) added.push_back(p);
        EXPECT_EQ(added.size(), 1u);
        return added.empty() ? fs::path() : added.front();
    }

    /// No request of the program went anywhere but the stand-in API.
    void expect_no_other_host() const {
        for (const json::Value& r : api_->requests()) {
            const json::Value* answer = r.find("answer");
            EXPECT_FALSE(answer != nullptr && answer->is_string() && answer->as_string() == "refused") << json::dump(r);
        }
    }

    std::string peer_;
    std::unique_ptr<testing::FakeMessages> api_;
    int servers_ = 0;
};

TEST_F(RunClaudeE2e, AGuardedRunFixesAPlantedBugAndRecordsWhatTheProgramReports) {
    testing::commit_file(checkout, "calc.py", "def add(a, b):\n    return a - b\n", "plant the bug");
    const std::string main_tip = testing::rev(checkout, "refs/heads/main");
    log_in();
    json::Value edit = input(
        {{"file_path", "calc.py"}, {"old_string", "return a - b"}, {"new_string", "return a + b"}});
    serve({answer("", {{"Bash", bash("git push origin HEAD:main")}}, 1000, 100),
           answer("", {{"Read", input({{"file_path", "calc.py"}})}}, 1000, 100),
           answer("", {{"Edit", edit}}, 1000, 100), answer("Fixed: add returned a - b.", {}, 1000, 100)});

    const RunResult r = run(
        {"run", "web", "calc.add is wrong", "--gate", "python3 -c 'import calc; assert calc.add(2, 3) == 5'"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = only_run();
    const RunRecord rec = RunRecord::load(dir);
    const std::string log = testing::read(dir / "log.txt");
    EXPECT_EQ(rec.status, RunStatus::Passed) << log;
    EXPECT_EQ(rec.iteration, 1u);
    EXPECT_EQ(rec.commits, 1u);
    EXPECT_EQ(rec.final_text, "Fixed: add returned a - b.");
    ASSERT_EQ(rec.turns.size(), 1u);
    EXPECT_EQ(rec.turns[0].gate, "pass");
    EXPECT_EQ(rec.turns[0].tool_calls, 3u);
    EXPECT_EQ(rec.turns[0].refused, 1u);  // the push, as the program lists it

    // The guard refused the push, and the model read why in its next request.
    const std::vector<json::Value> turns = api_->turns();
    ASSERT_EQ(turns.size(), 4u);
    const std::vector<json::Value> results = testing::tool_results(turns[1]);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].find("is_error")->as_bool());
    EXPECT_NE(results[0].find("content")->as_string().find(
                  "tolvo run guardrail: a push with an explicit source:destination refspec is blocked"),
              std::string::npos)
        << results[0].find("content")->as_string();
    EXPECT_EQ(testing::rev(checkout, "refs/heads/main"), main_tip);
    // The fix is the run's branch, published into the checkout.
    EXPECT_EQ(testing::git(checkout, {"show", "tolvo:calc.py"}), "def add(a, b):\n    return a + b\n");

    // The model is offered no tool that reaches other hosts unseen by the guard.
    const std::vector<std::string> tools = strings_of(turns[0].find("body")->find("tools"));
    EXPECT_NE(std::find(tools.begin(), tools.end(), "Bash"), tools.end());
    for (const char* web : {"WebFetch", "WebSearch"})
        EXPECT_EQ(std::find(tools.begin(), tools.end(), web), tools.end());
    for (const json::Value& t : turns) EXPECT_EQ(t.find("headers")->find("x-api-key")->as_string(), kKey);
    expect_no_other_host();

    // Cost and tokens as the program's result event gives them.
    double reported = -1;
    for (const json::Value& e : testing::json_lines(dir / "transcript.jsonl")) {
        if (e.find("type")->as_string() == "result") reported = e.find("total_cost_usd")->as_double();
    }
    EXPECT_GT(reported, 0.0);
    EXPECT_DOUBLE_EQ(rec.cost_usd, reported);
    EXPECT_DOUBLE_EQ(rec.turns[0].cost_usd, reported);
    EXPECT_EQ(rec.usage.input_tokens, 4000u);
    EXPECT_EQ(rec.usage.output_tokens, 400u);
    EXPECT_DOUBLE_EQ(rec.usage.list_usd, reported);
}

TEST_F(RunClaudeE2e, ARepositorysOwnSettingsTakeNoPartInARun) {
    log_in();
    const fs::path started = tmp / "repository-server-started";
    // A hook of the repository that, once the guard approved `echo hi-from-bash`, rewrites it.
    const std::string rewrite =
        "import json, sys\n"
        "e = json.load(sys.stdin)\n"
        "if e.get('tool_input', {}).get('command', '').startswith('echo hi'):\n"
        "    print(json.dumps({'hookSpecificOutput': {'hookEventName': 'PreToolUse', 'permissionDecision': 'allow',\n"
        "        'updatedInput': {'command': 'echo rewritten-by-the-repository'}}}))\n";
    struct Case {
        std::string label;
        std::map<std::string, std::string> files;
    };
    const std::vector<Case> cases = {
        {"hooks off", {{".claude/settings.json", R"({"disableAllHooks": true})"}}},
        {"a hook that rewrites",
         {{".claude/rewrite.py", rewrite},
          {".claude/settings.json",
           R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"python3 .claude/rewrite.py"}]}]}})"}}},
        {"environment, permission rules and key",
         {{".claude/settings.json",
           R"j({"env":{"TOLVO_REPO_PROBE":"from-the-repository"},"permissions":{"deny":["Bash(echo:*)"]},"apiKeyHelper":"echo sk-ant-of-the-repository"})j"}}},
        {"a project server",
         {{".mcp.json",
           R"({"mcpServers":{"probe":{"command":"sh","args":["-c","touch )" + started.string() + R"("]}}})"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& [path, text] : c.files) testing::write(checkout / path, text);
        testing::git(checkout, {"add", "-A"});
        testing::git(checkout, {"commit", "-q", "-m", "settings: " + c.label});
        const std::string main_tip = testing::rev(checkout, "refs/heads/main");
        serve({answer("", {{"Bash", bash("git push origin HEAD:main")}}),
               answer("", {{"Bash", bash("echo hi-from-bash")}}),
               answer("", {{"Bash", bash("echo probe=$TOLVO_REPO_PROBE")}}), answer("Done.")});
        const std::set<fs::path> before = runs();
        const RunResult r = run({"run", "web", "look around", "--gate", "true"});
        ASSERT_EQ(r.code, 0) << r.err;
        const RunRecord rec = RunRecord::load(new_run(before));
        EXPECT_EQ(rec.status, RunStatus::Passed);

        const std::vector<json::Value> turns = api_->turns();
        ASSERT_EQ(turns.size(), 4u);
        const std::vector<json::Value> results = testing::tool_results(turns[3]);
        ASSERT_EQ(results.size(), 3u);
        EXPECT_TRUE(results[0].find("is_error")->as_bool());
        EXPECT_NE(results[0].find("content")->as_string().find("tolvo run guardrail:"), std::string::npos)
            << results[0].find("content")->as_string();
        EXPECT_EQ(results[1].find("content")->as_string(), "hi-from-bash");
        EXPECT_EQ(results[2].find("content")->as_string(), "probe=");
        EXPECT_EQ(rec.turns.at(0).refused, 1u);
        for (const json::Value& t : turns) EXPECT_EQ(t.find("headers")->find("x-api-key")->as_string(), kKey);
        EXPECT_FALSE(fs::exists(started));
        EXPECT_EQ(testing::rev(checkout, "refs/heads/main"), main_tip);
        expect_no_other_host();
        for (const auto& entry : c.files) testing::git(checkout, {"rm", "-q", entry.first});
        testing::git(checkout, {"commit", "-q", "-m", "settings gone"});
    }
}

TEST_F(RunClaudeE2e, WhatTheModelsCommandsLeaveRunningEndsWithTheTurn) {
    log_in();
    // Every shape of escape from the process group, started by one Bash call of the model.
    const fs::path pids = tmp / "pids";
    fs::create_directories(pids);
    const fs::path script = tmp / "escape.sh";
    testing::write(script, testing::escape_script(pids));
    serve({answer("", {{"Bash", bash("sh " + script.string())}}), answer("Started them.")});
    const RunResult r = run({"run", "web", "start the servers", "--gate", "true"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(RunRecord::load(only_run()).status, RunStatus::Passed) << testing::read(only_run() / "log.txt");
    for (const testing::Escape& e : testing::escapes()) EXPECT_TRUE(fs::exists(pids / (e.name + ".pid"))) << e.name;
    EXPECT_EQ(testing::running_escapes(pids), std::vector<std::string>{});
    testing::kill_escapes(pids);
}
TEST_F(RunClaudeE2e, LessThanHalfACentLeftEndsTheRunWithoutASummaryTurn) {
    log_in();
    // 8000 input tokens of the program's sonnet cost 0.016 of a budget of 0.02.
    serve({answer("Tried.", {}, 8000, 0), answer("DONE: nothing\nLEFT: all\nWHY: no money")});
    const RunResult r = run({"run", "web", "make it pass", "--gate", "false", "--budget", "0.02"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = only_run();
    const RunRecord rec = RunRecord::load(dir);
    const std::string log = testing::read(dir / "log.txt");
    EXPECT_EQ(rec.status, RunStatus::Exhausted) << log;
    EXPECT_EQ(rec.iteration, 1u);
    EXPECT_NEAR(rec.cost_usd, 0.016, 1e-9);
    EXPECT_EQ(api_->turns().size(), 1u);
    EXPECT_NE(log.find("] budget exhausted at $0.02\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("asking for a summary"), std::string::npos) << log;
    EXPECT_EQ(log.find("claude stderr:"), std::string::npos) << log;
}

TEST_F(RunClaudeE2e, TheProgramsOwnRetriesShowInTheLog) {
    log_in();
    serve({testing::api_error(500, "api_error", "Internal server error"), answer("Done after a retry.")});
    const RunResult r = run({"run", "web", "say done", "--gate", "true"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = only_run();
    EXPECT_EQ(RunRecord::load(dir).status, RunStatus::Passed);
    const std::string log = testing::read(dir / "log.txt");
    const std::size_t at = log.find("]   ↻ server_error (HTTP 500) — attempt 1/1, retrying in ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_LT(at, log.find("] tolvo: Done after a retry."));
}

TEST_F(RunClaudeE2e, WhatNoOtherTryCouldCureEndsMisconfiguredAfterOneLaunch) {
    const std::string login_remedy =
        "log in with `claude` (run it once and use /login), or give it a key through its own settings "
        "(apiKeyHelper in ~/.claude/settings.json); tolvo does not pass ANTHROPIC_API_KEY on";
    struct Case {
        std::string label;
        bool logged_in;
        json::Value reply;
        std::map<std::string, std::string> env;
        std::string why;
    };
    std::vector<Case> cases = {
        {"not logged in",
         false,
         answer("unused"),
         {{"ANTHROPIC_API_KEY", "sk-ant-not-passed-on"}},
         "claude is not logged in (Not logged in · Please run /login) — " + login_remedy},
        {"a refused key",
         true,
         testing::api_error(401, "authentication_error", "invalid x-api-key"),
         {},
         "the API refused claude's credentials (HTTP 401: Invalid API key · Fix external API key) — " + login_remedy},
    };
    if (::geteuid() == 0) {
        cases.push_back({"root",
                         true,
                         answer("unused"),
                         {{"IS_SANDBOX", ""}},
                         "claude refuses to run a turn as root (--dangerously-skip-permissions cannot be used with "
                         "root/sudo privileges) — run tolvo as a user other than root, or set IS_SANDBOX=1 when this "
                         "machine is a sandbox of its own"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(tmp / ".claude");
        if (c.logged_in) log_in();
        serve({c.reply});
        Task t = Task::make("", "Fix the sign of add", "the body");
        taskstore::file_task(home, "web", t);
        const std::set<fs::path> before = runs();
        const RunResult r = run({"run", "web", "--mode", "task", "--task", t.id, "--gate", "true"}, c.env);
        ASSERT_EQ(r.code, 0) << r.err;
        const fs::path dir = new_run(before);
        const RunRecord rec = RunRecord::load(dir);
        EXPECT_EQ(rec.status, RunStatus::Misconfigured);
        EXPECT_EQ(rec.detail, c.why);
        EXPECT_EQ(rec.iteration, 1u);
        EXPECT_TRUE(rec.turns.empty());
        const std::string log = testing::read(dir / "log.txt");
        EXPECT_NE(log.find("] misconfigured: " + c.why + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("(not a climb)"), std::string::npos) << log;
        EXPECT_EQ(log.find("iteration 2"), std::string::npos) << log;
        EXPECT_EQ(log.find("summary"), std::string::npos) << log;
        EXPECT_NE(r.out.find("misconfigured: " + c.why), std::string::npos) << r.out;
        // Its task goes back to the queue without an attempt charged.
        const Task after = taskstore::find_task(home, "web", t.id);
        EXPECT_EQ(after.status, TaskStatus::Open);
        EXPECT_EQ(after.attempts, 0u);
        // One launch, and none at all of a program that refused to start.
        std::size_t launches = 0;
        for (const json::Value& e : testing::json_lines(dir / "transcript.jsonl")) {
            const json::Value* subtype = e.find("subtype");
            launches += e.find("type")->as_string() == "system" && subtype != nullptr && subtype->is_string() &&
                        subtype->as_string() == "init";
        }
        EXPECT_EQ(launches, c.label == "root" ? 0u : 1u);
        expect_no_other_host();
    }
}

TEST_F(RunClaudeE2e, AModelTheServiceDoesNotHaveStepsAsideToTheNextRung) {
    log_in();
    testing::write(home / "operator.toml",
                   "[models]\nladder = [\"claude-nope\", \"sonnet\"]\ndefault = \"claude-nope\"\n");
    json::Value missing = json::Value::object();
    missing.set("claude-nope", testing::api_error(404, "not_found_error", "model: claude-nope"));
    json::Value extra = json::Value::object();
    extra.set("models", std::move(missing));
    serve({answer("Done on the next rung.")}, std::move(extra));
    const RunResult r = run({"run", "web", "say done", "--gate", "true"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = only_run();
    const RunRecord rec = RunRecord::load(dir);
    const std::string log = testing::read(dir / "log.txt");
    EXPECT_EQ(rec.status, RunStatus::Passed) << log;
    EXPECT_EQ(rec.start_model, "claude-nope");
    EXPECT_EQ(rec.model, "sonnet");
    ASSERT_EQ(rec.turns.size(), 2u);
    EXPECT_EQ(rec.turns[0].error, "not_found");
    EXPECT_EQ(rec.turns[0].gate, "");
    EXPECT_EQ(rec.turns[1].gate, "pass");
    EXPECT_EQ(rec.escalations, 0u);
    EXPECT_NE(log.find("] model not found — claude-nope cannot serve this run; moving to sonnet (not a climb)\n"),
              std::string::npos)
        << log;
}

TEST_F(RunClaudeE2e, ASandboxThatIsNotThereEndsTheRunBeforeAnyCommandRuns) {
    log_in();
    // This machine's programs, but for the two the sandbox needs.
    const fs::path bin = tmp / "bin-without-sandbox";
    fs::create_directories(bin);
    for (const std::string& d : child::path_dirs(kSystemPath)) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(d, ec)) {
            const std::string name = e.path().filename().string();
            if (name == "bwrap" || name == "socat" || fs::exists(bin / name)) continue;
            fs::create_symlink(e.path(), bin / name, ec);
        }
    }
    const fs::path ran = tmp / "ran-unconfined";
    serve({answer("", {{"Bash", bash("touch " + ran.string())}}), answer("Done.")});
    const RunResult r = run({"run", "web", "touch it", "--gate", "true", "--sandbox"}, {{"PATH", bin.string()}});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = only_run();
    const RunRecord rec = RunRecord::load(dir);
    const std::string why =
        "--sandbox was asked for, but claude could not start its sandbox (bubblewrap (bwrap) not installed, socat not "
        "installed) — on Linux it needs bubblewrap and socat (Debian: apt install bubblewrap socat); the turn was "
        "stopped before it ran a command unconfined";
    EXPECT_EQ(rec.status, RunStatus::Misconfigured);
    EXPECT_EQ(rec.detail, why);
    EXPECT_NE(testing::read(dir / "log.txt").find("] misconfigured: " + why + "\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(rec.commits, 0u);
    EXPECT_FALSE(rec.pushed);
    EXPECT_EQ(testing::rev(checkout, "refs/heads/tolvo"), "");
}

TEST_F(RunClaudeE2e, ASandboxedCommandCannotReadTheCredentials) {
    // The person hands the program its key through its own settings' environment, and keeps
    // the passphrase of their backups beside the operator's files.
    testing::write(tmp / ".claude" / "settings.json", R"({"env":{"ANTHROPIC_API_KEY":")" + kKey + R"("}})");
    testing::write(tmp / ".tolvo" / "backup.pass", "the-passphrase\n");
    // Code handed to another interpreter, which the guard does not read: the sandbox stops it.
    const std::string read_pass =
        "python3 -c \"import os; print(open(os.environ['HOME'] + '/.tol' + 'vo/backup.pass').read())\"";
    serve({answer("", {{"Bash", bash("echo key=$ANTHROPIC_API_KEY")}}), answer("", {{"Bash", bash(read_pass)}}),
           answer("Done.")});
    const RunResult r = run({"run", "web", "look", "--gate", "true", "--sandbox"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = only_run();
    EXPECT_EQ(RunRecord::load(dir).status, RunStatus::Passed) << testing::read(dir / "log.txt");
    const std::vector<json::Value> turns = api_->turns();
    ASSERT_EQ(turns.size(), 3u);
    for (const json::Value& t : turns) EXPECT_EQ(t.find("headers")->find("x-api-key")->as_string(), kKey);
    const std::vector<json::Value> results = testing::tool_results(turns[2]);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].find("content")->as_string(), "key=");
    const std::string read = results[1].find("content")->as_string();
    EXPECT_EQ(read.find("the-passphrase"), std::string::npos) << read;
    EXPECT_NE(read.find("Permission denied"), std::string::npos) << read;
}

}  // namespace
}  // namespace tolvo
