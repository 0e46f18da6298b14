// The tool loop of an Ollama turn against the stand-in Ollama server: rounds, tool calls in the
// checkout under the guard, the round cap, the deadline, the retry waits and the transcript.
#include "ollama/turn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "json.hpp"
#include "ollama/turn_log.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_ollama.hpp"
#include "support/testenv.hpp"

namespace tolvo::ollama_turn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::chat_reply;
using Calls = std::vector<std::pair<std::string, json::Value>>;

json::Value object(const std::string& text) { return json::parse(text); }

json::Value status_answer(int status, json::Value headers = json::Value::object()) {
    json::Value a = testing::json_answer(status, object(R"({"error":"say when"})"));
    a.set("headers", std::move(headers));
    return a;
}

/// A reply that calls a tool no one has, so a round costs nothing but the chat.
json::Value idle_call(const std::string& content = "") {
    return chat_reply(content, {{"nope", json::Value::object()}});
}

class OllamaTurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(tmp.path() / "user");
        fs::create_directories(repo);
        fs::create_directories(run_dir);
        // Records every event it is asked about; refuses pushes.
        testing::write(guard_script, "event=$(cat)\nprintf '%s\\n' \"$event\" >> '" + guard_log.string() +
                                         "'\ncase \"$event\" in *'git push'*) printf '%s' "
                                         "'{\"hookSpecificOutput\":{\"permissionDecision\":\"deny\","
                                         "\"permissionDecisionReason\":\"no pushing\"}}';; esac\n");
        hooks.now = [this] { return clock; };
        hooks.sleep = [this](std::chrono::milliseconds wait, std::stop_token) {
            waits.push_back(wait.count());
            clock += wait + sleep_extra;
            return true;
        };
    }

    void serve(std::vector<json::Value> answers) {
        json::Value routes = json::Value::array();
        routes.push(testing::answers_route("POST", "/api/chat", std::move(answers)));
        if (server) server->set_routes(routes);
        else server = std::make_unique<testing::FakeOllama>(tmp.path(), routes);
    }

    OllamaTurnRequest request() const {
        OllamaTurnRequest r;
        r.endpoint = ollama::OllamaEndpoint(server->url(), std::nullopt);
        r.model = "qwen3";
        r.checkout = repo;
        r.system = "SYS";
        r.prompt = "do it";
        const child::Interpreter sh = child::shell();
        r.shell = sh.program;
        r.shell_flag = sh.flag;
        r.guard = guard::GuardCommand{sh.program, guard_script};
        return r;
    }

    OllamaTurnResult turn(const OllamaTurnRequest& r) { return run(r, TurnLog::for_run(run_dir), hooks); }
    OllamaTurnResult turn() { return turn(request()); }

    std::vector<json::Value> transcript() const { return testing::json_lines(run_dir / "transcript.jsonl"); }

    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const json::Value& line : transcript()) {
            const std::string type = line.find("type")->as_string();
            out.push_back(type == "system" ? "retry" : type);
        }
        return out;
    }

    /// The chat requests the server received, as JSON bodies.
    std::vector<json::Value> chats() const {
        std::vector<json::Value> out;
        for (const json::Value& r : server->requests()) out.push_back(json::parse(r.find("body")->as_string()));
        return out;
    }

    /// The tool messages of a chat request, as "name: content".
    static std::vector<std::string> tool_messages(const json::Value& chat) {
        std::vector<std::string> out;
        for (const json::Value& m : chat.find("messages")->as_array()) {
            if (m.find("role")->as_string() != "tool") continue;
            out.push_back(m.find("tool_name")->as_string() + ": " + m.find("content")->as_string());
        }
        return out;
    }

    std::size_t guard_calls() const {
        if (!fs::exists(guard_log)) return 0;
        const std::string text = testing::read(guard_log);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    testing::TempDir tmp;
    fs::path repo = tmp.path() / "repo";
    fs::path run_dir = tmp.path() / "run";
    fs::path guard_script = tmp.path() / "guard.sh";
    fs::path guard_log = tmp.path() / "guard.log";
    std::unique_ptr<testing::FakeOllama> server;
    TurnHooks hooks;
    TurnHooks::Clock::time_point clock{};
    std::chrono::milliseconds sleep_extra{0};
    std::vector<long long> waits;
};

TEST_F(OllamaTurnTest, AReplyWithoutToolCallsEndsTheTurn) {
    serve({chat_reply("Nothing to do.", {}, 12, 3)});
    const OllamaTurnResult r = turn();
    EXPECT_EQ(r.text, "Nothing to do.");
    EXPECT_TRUE(r.completed);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.rounds, 1u);
    EXPECT_EQ(r.input_tokens, 12u);
    EXPECT_EQ(r.output_tokens, 3u);
    EXPECT_EQ(types(), (std::vector<std::string>{"assistant", "result"}));
    const json::Value result = transcript()[1];
    EXPECT_EQ(json::dump(*result.find("usage")), R"({"input_tokens":12,"output_tokens":3})");
    EXPECT_EQ(result.find("num_turns")->as_u64(), 1u);
    EXPECT_EQ(result.find("vendor")->as_string(), "ollama");
    EXPECT_EQ(result.find("result")->as_string(), "Nothing to do.");

    const std::vector<json::Value> sent = chats();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::dump(*sent[0].find("messages")),
              R"([{"role":"system","content":"SYS"},{"role":"user","content":"do it"}])");
    std::vector<std::string> tools;
    for (const json::Value& t : sent[0].find("tools")->as_array())
        tools.push_back(t.find("function")->find("name")->as_string());
    EXPECT_EQ(tools, (std::vector<std::string>{"Read", "Write", "Edit", "Bash"}));
    EXPECT_EQ(sent[0].find("model")->as_string(), "qwen3");
    EXPECT_EQ(sent[0].find("stream"), &*sent[0].find("stream"));
    EXPECT_TRUE(sent[0].find("stream")->as_bool());
    EXPECT_EQ(sent[0].find("think"), nullptr);
    EXPECT_EQ(sent[0].find("options"), nullptr);
}

TEST_F(OllamaTurnTest, ToolCallsRunInTheCheckoutAndTheirResultsGoBack) {
    const std::string root = fs::canonical(repo).string();
    serve({chat_reply("",
                      Calls{{"Write", object(R"({"file_path":"notes/a.txt","content":"one\n"})")},
                            {"Read", json::Value(R"({"file_path":"notes/a.txt"})")}},
                      10, 1),
           chat_reply("Changing it.",
                      Calls{{"Edit", object(R"({"file_path":"notes/a.txt","old_string":"one","new_string":"two"})")},
                            {"Bash", object(R"({"command":"cat notes/a.txt"})")}},
                      20, 2),
           chat_reply("Done.", {}, 30, 3)});
    const OllamaTurnResult r = turn();
    EXPECT_EQ(r.text, "Done.");
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.rounds, 3u);
    EXPECT_EQ(r.tool_calls, 4u);
    EXPECT_EQ(r.refused, 0u);
    EXPECT_EQ(r.input_tokens, 60u);
    EXPECT_EQ(r.output_tokens, 6u);
    EXPECT_EQ(testing::read(repo / "notes/a.txt"), "two\n");
    EXPECT_EQ(guard_calls(), 4u);

    const std::vector<json::Value> sent = chats();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(tool_messages(sent[1]),
              (std::vector<std::string>{"Write: wrote " + root + "/notes/a.txt (4 bytes)", "Read:      1\tone\n"}));
    EXPECT_EQ(tool_messages(sent[2]).back(), "Bash: two\n");
    // Every round sends the whole conversation: the assistant's turns with their calls too.
    EXPECT_EQ(sent[2].find("messages")->as_array().size(), 2u + 3u * 2u);

    EXPECT_EQ(types(), (std::vector<std::string>{"assistant", "user", "user", "assistant", "user", "user", "assistant",
                                                 "result"}));
    std::vector<std::string> ids;
    for (const json::Value& line : transcript()) {
        for (const json::Value& block :
             line.find("message") ? line.find("message")->find("content")->as_array() : json::Array{}) {
            if (const json::Value* id = block.find("id")) ids.push_back("use " + id->as_string());
            if (const json::Value* id = block.find("tool_use_id")) ids.push_back("result " + id->as_string());
        }
    }
    EXPECT_EQ(ids,
              (std::vector<std::string>{"use ollama_1_0", "use ollama_1_1", "result ollama_1_0", "result ollama_1_1",
                                        "use ollama_2_0", "use ollama_2_1", "result ollama_2_0", "result ollama_2_1"}));
    const std::string run_log = testing::read(run_dir / "log.txt");
    // Arguments sent as text are shown as they came: the call by its name alone.
    EXPECT_NE(run_log.find("]   Write notes/a.txt, Read\n"), std::string::npos) << run_log;
    EXPECT_NE(run_log.find("] · Changing it.\n"), std::string::npos) << run_log;
}

TEST_F(OllamaTurnTest, RefusedAndUnknownCalls) {
    const std::string root = fs::canonical(repo).string();
    serve({chat_reply("", Calls{{"read", object(R"({"file_path":"a"})")},
                                {"Bash", object(R"({"command":"git push origin main"})")},
                                {"Read", object(R"({"file_path":"../x"})")},
                                {"Read", json::Value(R"({"file_path":"missing"})")}}),
           chat_reply("Stuck.")});
    const OllamaTurnResult r = turn();
    EXPECT_EQ(r.tool_calls, 4u);
    EXPECT_EQ(r.refused, 2u);
    EXPECT_EQ(guard_calls(), 3u);  // an unknown name never reaches the guard
    EXPECT_EQ(tool_messages(chats()[1]),
              (std::vector<std::string>{"read: unknown tool `read` — use Read, Write, Edit or Bash",
                                        "Bash: refused by the run's guard: no pushing",
                                        "Read: ../x is outside the repository",
                                        "Read: cannot read " + root + "/missing: No such file or directory"}));
}

TEST_F(OllamaTurnTest, WithoutAGuardThereAreNoTools) {
    serve({chat_reply("", Calls{{"Bash", object(R"({"command":"touch made"})")}}), chat_reply("Oh.")});
    OllamaTurnRequest req = request();
    req.guard.reset();
    const OllamaTurnResult r = turn(req);
    EXPECT_EQ(r.refused, 1u);
    EXPECT_FALSE(fs::exists(repo / "made"));
    EXPECT_EQ(tool_messages(chats()[1]),
              (std::vector<std::string>{
                  "Bash: refused by the run's guard: this run has no guard, so it has no tools"}));
}

TEST_F(OllamaTurnTest, TheRoundCapEndsTheTurnWithTheLastWordsSaid) {
    serve({idle_call()});
    OllamaTurnResult r = turn();
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.rounds, 60u);
    EXPECT_EQ(r.text, "(the turn ended after 60 tool rounds without a final message)");
    EXPECT_EQ(transcript().back().find("num_turns")->as_u64(), 60u);
    EXPECT_EQ(chats().size(), 60u);

    serve({idle_call("Still looking."), idle_call(" \n")});
    OllamaTurnRequest req = request();
    req.max_rounds = 3;
    r = turn(req);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.text, "Still looking.");
}

TEST_F(OllamaTurnTest, AnEmptyFinalReplyIsTheText) {
    serve({idle_call("Looking."), chat_reply("")});
    const OllamaTurnResult r = turn();
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.text, "");
}

TEST_F(OllamaTurnTest, RetryWaits) {
    json::Value later = json::Value::object();
    later.set("Retry-After", "120");
    json::Value soon = json::Value::object();
    soon.set("Retry-After", "5");
    struct Case {
        std::vector<json::Value> answers;
        std::vector<long long> waits;
        bool completed;
    };
    const Case cases[] = {
        {{status_answer(429), status_answer(429), chat_reply("ok")}, {2000, 4000}, true},
        {{status_answer(429)}, {2000, 4000, 8000}, false},
        {{status_answer(429, later), chat_reply("ok")}, {60000}, true},
        {{status_answer(429, soon), chat_reply("ok")}, {5000}, true},
        {{status_answer(503), chat_reply("ok")}, {2000}, true},
        {{status_answer(500), chat_reply("ok")}, {2000}, true},
        {{status_answer(400), chat_reply("ok")}, {}, false},
        {{status_answer(401), chat_reply("ok")}, {}, false},
        {{status_answer(402), chat_reply("ok")}, {}, false},
        {{status_answer(404), chat_reply("ok")}, {}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path dir = tmp.path() / ("run" + std::to_string(++n));
        fs::create_directories(dir);
        std::vector<json::Value> answers = c.answers;
        answers.front().set("case", n);  // a route of its own
        serve(answers);
        waits.clear();
        const OllamaTurnResult r = run(request(), TurnLog::for_run(dir), hooks);
        const std::string label = json::dump(c.answers.front());
        EXPECT_EQ(waits, c.waits) << label;
        EXPECT_EQ(r.completed, c.completed) << label;
        EXPECT_EQ(r.error.has_value(), !c.completed) << label;
        // Each wait is announced before it, in the round's place of the transcript.
        std::vector<std::string> expected(c.waits.size(), "retry");
        if (c.completed) {
            expected.push_back("assistant");
            expected.push_back("result");
        }
        run_dir = dir;
        EXPECT_EQ(types(), expected) << label;
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            EXPECT_EQ(transcript()[i].find("wait_ms")->as_i64(), c.waits[i]) << label;
        }
    }
}

TEST_F(OllamaTurnTest, TheErrorThatEndsTheTurnIsReturned) {
    serve({idle_call("Working."), status_answer(402)});
    const OllamaTurnResult r = turn();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), ollama::OllamaError::Kind::NotIncluded);
    EXPECT_EQ(r.error->display(), "ollama: model not in this plan (say when)");
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(r.text, "Working.");
    EXPECT_EQ(r.rounds, 2u);
    EXPECT_EQ(r.tool_calls, 1u);
    EXPECT_EQ(types(), (std::vector<std::string>{"assistant", "user"}));
}

TEST_F(OllamaTurnTest, NoRequestGoesOutOnceTheDeadlineHasPassed) {
    // A retry's wait carries the turn past its deadline: the retried request does not go.
    sleep_extra = 10s;
    serve({idle_call("Looking."), status_answer(503), chat_reply("never")});
    OllamaTurnRequest req = request();
    req.deadline = 5s;
    const OllamaTurnResult r = turn(req);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.completed);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.text, "Looking.");
    EXPECT_EQ(r.rounds, 2u);
    EXPECT_EQ(chats().size(), 2u);
    EXPECT_EQ(waits, (std::vector<long long>{2000}));
    EXPECT_EQ(types(), (std::vector<std::string>{"assistant", "user", "retry"}));
}

TEST_F(OllamaTurnTest, AWaitTheDeadlineLeavesNoRoomForEndsTheTurn) {
    json::Value later = json::Value::object();
    later.set("Retry-After", "10");
    struct Case {
        std::vector<json::Value> answers;
        std::chrono::milliseconds extra;  ///< how much longer than asked each wait takes
        std::vector<long long> waits;
        std::size_t requests;
        bool timed_out;
    };
    const Case cases[] = {
        // 10 s asked for, 5 s left: the turn ends at once, without waiting.
        {{status_answer(429, later), chat_reply("never")}, 0s, {}, 1, true},
        // 2 s waited (3 s on the clock), then 4 s asked for with 2 s left.
        {{status_answer(503), status_answer(502), chat_reply("never")}, 1s, {2000}, 2, true},
        // A wait that fits goes ahead as usual.
        {{status_answer(503), chat_reply("done")}, 0s, {2000}, 2, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<json::Value> answers = c.answers;
        answers.front().set("case", ++n);  // a route of its own
        serve(answers);
        const std::size_t before = server->requests().size();
        waits.clear();
        clock = {};
        sleep_extra = c.extra;
        OllamaTurnRequest req = request();
        req.deadline = 5s;
        const OllamaTurnResult r = run(req, TurnLog::for_run(tmp.path() / ("case" + std::to_string(n))), hooks);
        EXPECT_EQ(r.timed_out, c.timed_out) << n;
        EXPECT_EQ(r.completed, !c.timed_out) << n;
        EXPECT_FALSE(r.error) << n;
        EXPECT_EQ(waits, c.waits) << n;
        EXPECT_EQ(server->requests().size() - before, c.requests) << n;
    }
}

TEST_F(OllamaTurnTest, AServerThatDripsItsAnswerEndsTheTurnAtItsDeadline) {
    // A byte every 0.3 s for half a minute: the request gets only the two seconds the turn has.
    serve({testing::drip_answer(" ", 100, 0.3)});
    OllamaTurnRequest req = request();
    req.deadline = 2s;
    const auto started = std::chrono::steady_clock::now();
    const OllamaTurnResult r = run(req, TurnLog::for_run(run_dir), TurnHooks::live({}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.rounds, 1u);
    EXPECT_EQ(chats().size(), 1u);
}

TEST_F(OllamaTurnTest, TheDeadlineHoldsBetweenToolCallsAndCutsACommand) {
    serve({chat_reply("", {{"Bash", object(R"({"command":"sleep 30"})")},
                           {"Bash", object(R"({"command":"touch after"})")}}),
           chat_reply("never")});
    OllamaTurnRequest req = request();
    req.deadline = 2s;
    const auto started = std::chrono::steady_clock::now();
    const OllamaTurnResult r = run(req, TurnLog::for_run(run_dir), TurnHooks::live({}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.tool_calls, 1u);
    EXPECT_FALSE(fs::exists(repo / "after"));
    EXPECT_EQ(chats().size(), 1u);
    EXPECT_NE(testing::read(run_dir / "transcript.jsonl").find("(killed after "), std::string::npos);
}

TEST_F(OllamaTurnTest, AStopEndsTheTurnBeforeItsNextRound) {
    serve({chat_reply("never")});
    std::stop_source source;
    source.request_stop();
    hooks.stop = source.get_token();
    const OllamaTurnResult r = turn();
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(r.rounds, 0u);
    EXPECT_TRUE(chats().empty());
}

TEST(OllamaTurnTextTest, TheSystemPromptEndsWithTheToolParagraph) {
    const std::string prompt = system_prompt("PRE");
    EXPECT_EQ(prompt.size(), 3u + 569u);
    EXPECT_TRUE(prompt.starts_with("PRE\n\nYou work through tools: Read, Write, Edit and Bash"));
    EXPECT_TRUE(prompt.ends_with("start the final message with `BLOCKED:` and say why."));
}

TEST(OllamaTurnTextTest, TheShellHint) {
    const std::string windows = "Windows cmd.exe (`cmd /C`): use dir, type, findstr, where — not ls, cat, grep or sh";
    EXPECT_EQ(shell_hint("/bin/sh", "-c"), "`/bin/sh -c`");
    for (const char* cmd : {"cmd", "CMD.EXE", "/mnt/c/Windows/Cmd.exe"})
        EXPECT_EQ(shell_hint(cmd, "/C"), windows) << cmd;
    const std::vector<ollama::ToolSpec> specs = tool_specs(shell_hint("/bin/sh", "-c"));
    ASSERT_EQ(specs.size(), 4u);
    EXPECT_EQ(specs[3].function.description,
              "Run a shell command in the repository root, with `/bin/sh -c`. Use it to list and search files, build, "
              "test and commit. Output is truncated when long.");
    EXPECT_EQ(
        json::dump(specs[0].function.parameters),
        R"x({"type":"object","properties":{"file_path":{"type":"string","description":"Path relative to the repository root"},)x"
        R"x("offset":{"type":"integer","description":"First line, 1-based"},"limit":{"type":"integer","description":"How many lines (default 2000)"}},"required":["file_path"]})x");
    EXPECT_EQ(json::dump(*specs[2].function.parameters.find("required")), R"(["file_path","old_string","new_string"])");
}

}  // namespace
}  // namespace tolvo::ollama_turn
