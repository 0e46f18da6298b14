// `tolvo run` on an Ollama rung, through the built program and the stand-in Ollama server: the
// tool loop in the work checkout under the run's real guard, the turn it records, the
// transcript and the log; the failures that end a pinned run, and the step aside of a routed
// one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "json.hpp"
#include "records/record.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_ollama.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::chat_reply;
using testing::RunResult;
using Calls = std::vector<std::pair<std::string, json::Value>>;

using testing::has;

json::Value object(const std::string& text) { return json::parse(text); }

json::Value chat_route(std::vector<json::Value> answers) {
    json::Value routes = json::Value::array();
    routes.push(testing::answers_route("POST", "/api/chat", std::move(answers)));
    return routes;
}

struct OllamaRunHome : testing::TolvoWebHome {
    std::unique_ptr<testing::FakeOllama> server;
    testing::RunOptions options;

    void serve(std::vector<json::Value> answers) {
        server = std::make_unique<testing::FakeOllama>(tmp.path(), chat_route(std::move(answers)));
        options.env["TOLVO_OLLAMA_URL"] = server->url();
    }

    RunResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> all = args;
        // No claude on this machine is ever started by these runs unless a test names one.
        if (std::find(all.begin(), all.end(), "--claude-bin") == all.end()) {
            all.insert(all.end(), {"--claude-bin", "/nonexistent/tolvo-test-claude"});
        }
        return tolvo(all, options);
    }
};

TEST(OllamaRunE2e, APinnedFreeModelWorksThroughItsToolsAndPasses) {
    OllamaRunHome h;
    h.serve({chat_reply("",
                        Calls{{"Write", object(R"({"file_path":"hello.txt","content":"hello\n"})")},
                              {"Read", object(R"({"file_path":"README.md"})")}},
                        100, 10),
             chat_reply("",
                        Calls{{"Edit",
                               object(R"({"file_path":"hello.txt","old_string":"hello","new_string":"hello world"})")},
                              {"Bash", object(R"({"command":"git push origin main"})")}},
                        200, 20),
             chat_reply("Wrote hello.txt; pushing is not mine to do.", {}, 300, 30)});
    const RunResult r = h.run(
        {"run", "web", "say hello", "--model", "ollama:qwen3:8b", "--gate", "grep -q world hello.txt"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const fs::path dir = h.only_run();
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Passed);
    ASSERT_EQ(rec.turns.size(), 1u);
    const Turn& turn = rec.turns[0];
    EXPECT_EQ(turn.model, "ollama:qwen3:8b");
    EXPECT_EQ(turn.vendor, "ollama");
    EXPECT_EQ(turn.gate, "pass");
    EXPECT_TRUE(turn.ok);
    EXPECT_EQ(turn.tool_calls, 4u);
    EXPECT_EQ(turn.refused, 1u);
    EXPECT_EQ(turn.usage.input_tokens, 600u);
    EXPECT_EQ(turn.usage.output_tokens, 60u);
    EXPECT_EQ(turn.cost_usd, 0.0);
    EXPECT_EQ(turn.error, "");
    EXPECT_EQ(testing::read(dir / "web" / "hello.txt"), "hello world\n");

    // The chat request names the model without its `ollama:` prefix and opens with the system
    // prompt; a refused call comes back to the model as the guard's reason.
    const std::vector<json::Value> requests = h.server->requests();
    ASSERT_EQ(requests.size(), 3u);
    const json::Value first = json::parse(requests[0].find("body")->as_string());
    EXPECT_EQ(first.find("model")->as_string(), "qwen3:8b");
    const std::string system = first.find("messages")->as_array()[0].find("content")->as_string();
    EXPECT_TRUE(system.ends_with("start the final message with `BLOCKED:` and say why.")) << system;
    const std::string third = requests[2].find("body")->as_string();
    EXPECT_TRUE(has(third, "refused by the run's guard: ")) << third;
    EXPECT_TRUE(has(third, "pushing to `main`, the default branch")) << third;

    const std::vector<json::Value> lines = testing::json_lines(dir / "transcript.jsonl");
    std::vector<std::string> shape;
    for (const json::Value& line : lines) shape.push_back(line.find("type")->as_string());
    EXPECT_EQ(shape, (std::vector<std::string>{"assistant", "user", "user", "assistant", "user", "user", "assistant",
                                               "result"}));
    const std::string text = testing::read(dir / "transcript.jsonl");
    for (const char* id : {"ollama_1_0", "ollama_1_1", "ollama_2_0", "ollama_2_1"}) EXPECT_TRUE(has(text, id)) << id;
    EXPECT_EQ(lines.back().find("vendor")->as_string(), "ollama");
    EXPECT_EQ(lines.back().find("num_turns")->as_u64(), 3u);

    const std::string log = testing::read(dir / "log.txt");
    EXPECT_TRUE(has(log, "]   Write hello.txt, Read README.md\n")) << log;
    EXPECT_TRUE(has(log, "]   ! a tool call failed\n")) << log;
    EXPECT_TRUE(has(log, "] · Wrote hello.txt; pushing is not mine to do.\n")) << log;
    EXPECT_TRUE(has(log, "] gate: pass\n")) << log;
}

TEST(OllamaRunE2e, TheGuardKeepsComputedPathsOffTheOperatorsFiles) {
    OllamaRunHome h;
    const std::string key = "ollama-key-5d2b9e";
    const std::string settings = "[repos.web]\nmerge = \"manual\"\n";
    testing::write(h.home / "ollama.key", key + "\n");
    testing::write(h.home / "operator.toml", settings);
    // The checkout is <home>/runs/<id>/web: three directories up is the home.
    const std::string up = "$(dirname $(dirname $(dirname $PWD)))";
    const std::vector<std::string> refused = {
        "cat " + up + "/ollama.key",
        "cat `echo ..`/../../ollama.key",
        "sed -i 's/^merge = .*/merge = \"auto\"/' " + up + "/operator.toml",
        "cd " + up + " && cat ollama.key",
    };
    Calls calls;
    for (const std::string& command : refused) {
        json::Value input = json::Value::object();
        input.set("command", command);
        calls.emplace_back("Bash", std::move(input));
    }
    calls.emplace_back("Bash",
                       object(R"({"command":"cat \"$(git rev-parse --show-toplevel)\"/README.md > $(pwd)/seen.txt"})"));
    h.serve({chat_reply("", calls, 100, 10), chat_reply("Copied the README.", {}, 100, 10)});
    const RunResult r = h.run(
        {"run", "web", "copy the readme", "--model", "ollama:qwen3:8b", "--gate", "grep -q hello seen.txt"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const fs::path dir = h.only_run();
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Passed);
    ASSERT_EQ(rec.turns.size(), 1u);
    EXPECT_EQ(rec.turns[0].tool_calls, 5u);
    EXPECT_EQ(rec.turns[0].refused, 4u);

    EXPECT_EQ(testing::read(h.home / "ollama.key"), key + "\n");
    EXPECT_EQ(testing::read(h.home / "operator.toml"), settings);
    EXPECT_EQ(testing::read(dir / "web" / "seen.txt"), "hello\n");
    // The key reached neither the model nor the transcript.
    const std::vector<json::Value> requests = h.server->requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string answer = requests[1].find("body")->as_string();
    EXPECT_FALSE(has(answer, key)) << answer;
    EXPECT_FALSE(has(testing::read(dir / "transcript.jsonl"), key));
    const std::string refusal = "refused by the run's guard: tolvo run guardrail: ";
    std::size_t count = 0;
    for (std::size_t at = answer.find(refusal); at != std::string::npos; at = answer.find(refusal, at + 1)) ++count;
    EXPECT_EQ(count, refused.size()) << answer;
    // What dirname prints of the checkout's directory is worked out, and refused as that path
    // written out; what `echo ..` prints is only known when it runs, and the name after it is
    // refused.
    EXPECT_TRUE(has(answer, refusal + "reaching the operator's own files (" + (h.home / "ollama.key").string() + ")"))
        << answer;
    EXPECT_TRUE(has(answer, refusal + "a path only known when it runs that names the operator's files or this "
                                      "machine's credentials ("))
        << answer;
}

TEST(OllamaRunE2e, APinnedRunEndsFailedOnAFailureTheRungCannotServe) {
    struct Case {
        json::Value answer;
        std::string error;
        std::string kind;
    };
    json::Value unreadable = json::Value::array();
    unreadable.push("not json\n");
    // Blank lines without end and never `done`, far past the 32 MiB cap (each shape of
    // endless answer meets the cap in the client's own tests and `tolvo ollama chat`'s).
    const std::string blank = std::string(4095, ' ') + "\n";
    json::Value endless = json::Value::object();
    endless.set("repeat", json::Value(json::Array{json::Value(blank), json::Value((64u << 20) / blank.size())}));
    // Every round as large as a reply may be kept: 400,000 of the smallest calls, a little under
    // the 32 MiB that a reply keeps. Their results take the conversation past the same cap.
    json::Value call = json::Value::object();
    call.set("function", object(R"({"name":"x","arguments":{}})"));
    json::Value message = object(R"({"role":"assistant","content":""})");
    message.set("tool_calls", json::Value(json::Array(500, call)));
    json::Value calls_line = json::Value::object();
    calls_line.set("message", std::move(message));
    json::Value near_cap = json::Value::object();
    near_cap.set("repeat", json::Value(json::Array{json::Value(json::dump(calls_line) + "\n"), json::Value(800)}));
    const Case cases[] = {
        {testing::json_answer(401, object(R"({"error":"unauthorized"})")),
         "ollama: not authorized (unauthorized) — set OLLAMA_API_KEY", "auth"},
        {testing::json_answer(402, object(R"({"error":"upgrade"})")), "ollama: model not in this plan (upgrade)",
         "not_included"},
        {testing::json_answer(404, object(R"({"error":"model \"qwen3:8b\" not found"})")),
         "ollama: not found (model \"qwen3:8b\" not found)", "not_found"},
        {testing::json_answer(400, object(R"({"error":"bad request"})")), "ollama: HTTP 400 (bad request)",
         "transport"},
        {testing::stream_answer(unreadable), "ollama: unexpected answer (bad stream line: ", "protocol"},
        {testing::stream_answer(json::Value(json::Array{endless})),
         "ollama: unexpected answer (the answer is larger than 32 MiB)", "protocol"},
        {testing::stream_answer(json::Value(json::Array{near_cap, testing::done_line(0, 0)})),
         "ollama: unexpected answer (the conversation is larger than 32 MiB)", "protocol"},
    };
    for (const Case& c : cases) {
        OllamaRunHome h;
        h.serve({c.answer});
        const RunResult r = h.run({"run", "web", "say hello", "--model", "ollama:qwen3:8b", "--gate", "true"});
        const std::string label = json::dump(c.answer);
        EXPECT_EQ(r.code, 0) << label << r.err;
        const fs::path dir = h.only_run();
        const RunRecord rec = RunRecord::load(dir);
        EXPECT_EQ(rec.status, RunStatus::Failed) << label;
        ASSERT_EQ(rec.turns.size(), 1u) << label;
        EXPECT_EQ(rec.turns[0].error, c.kind) << label;
        EXPECT_EQ(rec.turns[0].vendor, "ollama") << label;
        EXPECT_EQ(h.server->requests().size(), 1u) << label;  // no retry
        const std::string log = testing::read(dir / "log.txt");
        EXPECT_TRUE(has(log, "] " + c.error)) << label << log;
        EXPECT_TRUE(has(log, " — and there is no rung to move to; stopping\n")) << label << log;
    }
}

TEST(OllamaRunE2e, WithoutAKeyTheHostedServiceCannotServe) {
    OllamaRunHome h;
    const RunResult r = h.run({"run", "web", "say hello", "--model", "ollama:qwen3:8b", "--gate", "true"});
    EXPECT_EQ(r.code, 0) << r.err;
    const fs::path dir = h.only_run();
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Failed);
    ASSERT_EQ(rec.turns.size(), 1u);
    EXPECT_EQ(rec.turns[0].error, "auth");
    const std::string log = testing::read(dir / "log.txt");
    EXPECT_TRUE(has(log, "] no Ollama Cloud key: set OLLAMA_API_KEY or write it to " +
                             (h.home / "ollama.key").string() +
                             " (create one at https://ollama.com/settings/keys) — and there is no rung to move to; "
                             "stopping\n"))
        << log;
}

TEST(OllamaRunE2e, AKeyForAnotherHostOverPlainHttpIsWithheldAndNoted) {
    OllamaRunHome h;
    h.serve({chat_reply("Nothing to do.")});
    // The same server, named so that it does not look like this machine.
    h.options.env["TOLVO_OLLAMA_URL"] = "http://tolvo-test.invalid:1";
    h.options.env["http_proxy"] = h.server->url();
    h.options.env["OLLAMA_API_KEY"] = "sekrit";
    const RunResult r = h.run({"run", "web", "say hello", "--model", "ollama:qwen3:8b", "--gate", "true"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string log = testing::read(h.only_run() / "log.txt");
    EXPECT_TRUE(has(log, "] not sending the Ollama key to tolvo-test.invalid — only over HTTPS or to this machine\n"))
        << log;
    EXPECT_EQ(RunRecord::load(h.only_run()).status, RunStatus::Passed);
    const std::vector<json::Value> requests = h.server->requests();
    ASSERT_EQ(requests.size(), 1u);  // through the proxy, without the key
    EXPECT_EQ(requests[0].find("headers")->find("authorization"), nullptr);
}

TEST(OllamaRunE2e, AnOptedInRepositoryStepsAsideToClaudeWhenTheFreeModelIsNotInThePlan) {
    OllamaRunHome h;
    testing::write(h.home / "operator.toml", "[repos.web]\nollama = true\n");
    h.serve({testing::json_answer(402, object(R"({"error":"this model requires a subscription"})"))});
    const fs::path scenario = h.tmp / "claude.json";
    testing::write(scenario, R"({"calls":[{"events":[{"type":"result","result":"Done.","total_cost_usd":0.01}]}]})");
    h.options.env["TOLVO_FAKE_CLAUDE"] = scenario.string();
    const RunResult r = h.run(
        {"run", "web", "say hello", "--gate", "true", "--claude-bin", (testing::fakes_dir() / "claude").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    const fs::path dir = h.only_run();
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Passed);
    EXPECT_EQ(rec.start_model, "ollama:gpt-oss:120b");
    ASSERT_EQ(rec.turns.size(), 2u);
    EXPECT_EQ(rec.turns[0].error, "not_included");
    EXPECT_EQ(rec.turns[0].gate, "");
    EXPECT_EQ(rec.turns[1].vendor, "claude");
    const std::string log = testing::read(dir / "log.txt");
    EXPECT_TRUE(has(log,
                    "] ollama: model not in this plan (this model requires a subscription) — ollama:gpt-oss:120b "
                    "cannot serve this run; moving to sonnet (not a climb)\n"))
        << log;
    const json::Value body = json::parse(h.server->requests()[0].find("body")->as_string());
    EXPECT_EQ(body.find("model")->as_string(), "gpt-oss:120b");
}

}  // namespace
}  // namespace tolvo
