// The transcript lines of an Ollama turn, in the claude program's shapes, and their way into
// transcript.jsonl and the run log.
#include "ollama/turn_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "json.hpp"
#include "ollama/turn_tools.hpp"
#include "ollama/wire.hpp"
#include "records/transcript_write.hpp"
#include "support/testenv.hpp"

namespace tolvo::ollama_turn {
namespace {

namespace fs = std::filesystem;

ollama::ChatReply reply(const std::string& content, std::vector<std::pair<std::string, json::Value>> calls = {}) {
    ollama::ChatReply r;
    r.content = content;
    for (auto& [name, arguments] : calls) r.tool_calls.push_back(ollama::ToolCall{{name, std::move(arguments)}});
    return r;
}

TEST(TurnLogLinesTest, TheFourShapes) {
    json::Value args = json::Value::object();
    args.set("file_path", "a.txt");
    struct Case {
        json::Value line;
        std::string text;
    };
    const Case cases[] = {
        {assistant_line("qwen3", reply("  "), 1),
         R"({"message":{"content":[],"model":"qwen3","role":"assistant"},"type":"assistant"})"},
        {assistant_line("qwen3", reply(" Done.\n"), 1),
         R"({"message":{"content":[{"text":" Done.\n","type":"text"}],"model":"qwen3","role":"assistant"},"type":"assistant"})"},
        {assistant_line("qwen3", reply("", {{"Read", args}, {"Bash", json::Value(R"({"command":"ls"})")}}), 2),
         R"({"message":{"content":[{"id":"ollama_2_0","input":{"file_path":"a.txt"},"name":"Read","type":"tool_use"},)"
         R"({"id":"ollama_2_1","input":"{\"command\":\"ls\"}","name":"Bash","type":"tool_use"}],"model":"qwen3","role":"assistant"},"type":"assistant"})"},
        {tool_result_line("ollama_1_0", ToolOutcome{"boom", true, false}),
         R"({"message":{"content":[{"content":"boom","is_error":true,"tool_use_id":"ollama_1_0","type":"tool_result"}],"role":"user"},"type":"user"})"},
        {retry_line("ollama: HTTP 503 (busy)", std::chrono::milliseconds(4000)),
         R"x({"error":"ollama: HTTP 503 (busy)","subtype":"retry","type":"system","wait_ms":4000})x"},
        {result_line("qwen3", TurnSummary{"All done.", 3, 1234, 10, 20}),
         R"({"duration_ms":1234,"is_error":false,"model":"qwen3","num_turns":3,"result":"All done.","subtype":"success","type":"result","usage":{"input_tokens":10,"output_tokens":20},"vendor":"ollama"})"},
    };
    for (const Case& c : cases) {
        json::Value sorted = c.line;
        sorted.sort_keys();
        EXPECT_EQ(json::dump(sorted), c.text);
    }
}

TEST(TurnLogLinesTest, CallIdsNameTheRoundAndThePlace) {
    EXPECT_EQ(tool_call_id(1, 0), "ollama_1_0");
    EXPECT_EQ(tool_call_id(1, 1), "ollama_1_1");
    EXPECT_EQ(tool_call_id(2, 0), "ollama_2_0");
}

TEST(TurnLogTest, AppendsSortedLinesAndRendersThemIntoTheRunLog) {
    testing::TempDir dir;
    const TurnLog log = TurnLog::for_run(dir.path());
    log.append(assistant_line("m", reply("", {{"Bash", json::Value(R"({"command":"make test"})")}}), 1));
    log.append(tool_result_line("ollama_1_0", ToolOutcome{"fail", true, false}));
    log.append(result_line("m", TurnSummary{"ok", 1, 5, 1, 2}));
    const std::string transcript = testing::read(dir.path() / "transcript.jsonl");
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 3);
    EXPECT_TRUE(transcript.starts_with(R"({"message":{"content":[{"id":"ollama_1_0",)")) << transcript;
    const std::string run_log = testing::read(dir.path() / "log.txt");
    // A tool call given as text is summarised by its name alone.
    EXPECT_NE(run_log.find("]   Bash\n"), std::string::npos) << run_log;
    EXPECT_NE(run_log.find("]   ! a tool call failed\n"), std::string::npos) << run_log;
    EXPECT_EQ(std::count(run_log.begin(), run_log.end(), '\n'), 2) << run_log;
}

TEST(TurnLogTest, AFullTranscriptStillTakesTheTurnsResultLine) {
    testing::TempDir dir;
    // A transcript at its cap (a sparse file: nothing is written to make it).
    const fs::path file = dir.path() / "transcript.jsonl";
    testing::write(file, "");
    fs::resize_file(file, transcript::kTranscriptCap);
    const TurnLog log = TurnLog::for_run(dir.path());
    log.append(assistant_line("m", reply("Looking."), 1));
    EXPECT_EQ(fs::file_size(file), transcript::kTranscriptCap);
    json::Value result = result_line("m", TurnSummary{"ok", 1, 5, 1, 2});
    log.append(result);
    result.sort_keys();
    std::ifstream in(file);
    in.seekg(static_cast<std::streamoff>(transcript::kTranscriptCap));
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, json::dump(result) + "\n");
    // The run log is capped on its own.
    EXPECT_NE(testing::read(dir.path() / "log.txt").find("] · Looking.\n"), std::string::npos);
}

TEST(TurnLogTest, AnUnwritableTranscriptStillLeavesTheLog) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "transcript.jsonl");
    const TurnLog log = TurnLog::for_run(dir.path());
    log.append(assistant_line("m", reply("Looking."), 1));
    EXPECT_NE(testing::read(dir.path() / "log.txt").find("] · Looking.\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::ollama_turn
