// The transcript lines of an Ollama turn, in the claude program's shapes, and their way into
// transcript.jsonl and the run log.
#include "ollama/turn_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json.hpp"
#include "ollama/turn_tools.hpp"
#include "ollama/wire.hpp"
#include "records/transcript_render.hpp"
#include "records/transcript_write.hpp"
#include "support/random_json.hpp"
#include "support/testenv.hpp"
#include "text.hpp"

namespace tolvo::ollama_turn {
namespace {

namespace fs = std::filesystem;

// Checks the JSON lines a turn writes, first as text and then as files in a run directory. The
// line builders are compared with exact strings and with a line assembled value by value from
// random replies. The TurnLog tests then append replies and other lines and read back
// transcript.jsonl and log.txt, which one append can both reach. They also cover a transcript at
// its cap and one that cannot be opened, where the run log still gets its line.
std::vector<ollama::ToolCall> tool_calls(std::vector<std::pair<std::string, json::Value>> calls) {
    std::vector<ollama::ToolCall> out;
    for (auto& [name, arguments] : calls) out.push_back(ollama::ToolCall{{name, std::move(arguments)}});
    return out;
}

/// The assistant line of a reply of `content` and `calls`.
std::string said(const std::string& model, const std::string& content,
                 std::vector<std::pair<std::string, json::Value>> calls = {}, std::uint32_t round = 1) {
    return assistant_line(model, content, tool_calls(std::move(calls)), round);
}

// Takes the line by value, so sorting leaves the caller's copy alone. The builders that return a
// value need this before a comparison; assistant_line returns text whose keys are already in
// order.
std::string sorted(json::Value line) {
    line.sort_keys();
    return json::dump(line);
}

TEST(TurnLogLinesTest, TheFourShapes) {
    json::Value args = json::Value::object();
    args.set("file_path", "a.txt");
    struct Case {
        std::string line;
        std::string text;
    };
    // Blank content gives an empty block list, while other content keeps its outer spaces and line
    // feed. Arguments that came as a string stay a JSON string, quotes escaped, and are not parsed
    // into an object. The retry case needs the `x` delimiter because its text holds a parenthesis
    // followed by a quote, which would end a plain raw string.
    const Case cases[] = {
        {said("qwen3", "  "), R"({"message":{"content":[],"model":"qwen3","role":"assistant"},"type":"assistant"})"},
        {said("qwen3", " Done.\n"),
         R"({"message":{"content":[{"text":" Done.\n","type":"text"}],"model":"qwen3","role":"assistant"},"type":"assistant"})"},
        {said("qwen3", "", {{"Read", args}, {"Bash", json::Value(R"({"command":"ls"})")}}, 2),
         R"({"message":{"content":[{"id":"ollama_2_0","input":{"file_path":"a.txt"},"name":"Read","type":"tool_use"},)"
         R"({"id":"ollama_2_1","input":"{\"command\":\"ls\"}","name":"Bash","type":"tool_use"}],"model":"qwen3","role":"assistant"},"type":"assistant"})"},
        {sorted(tool_result_line("ollama_1_0", ToolOutcome{"boom", true, false})),
         R"({"message":{"content":[{"content":"boom","is_error":true,"tool_use_id":"ollama_1_0","type":"tool_result"}],"role":"user"},"type":"user"})"},
        {sorted(retry_line("ollama: HTTP 503 (busy)", std::chrono::milliseconds(4000))),
         R"x({"error":"ollama: HTTP 503 (busy)","subtype":"retry","type":"system","wait_ms":4000})x"},
        {sorted(result_line("qwen3", TurnSummary{"All done.", 3, 1234, 10, 20})),
         R"({"duration_ms":1234,"is_error":false,"model":"qwen3","num_turns":3,"result":"All done.","subtype":"success","type":"result","usage":{"input_tokens":10,"output_tokens":20},"vendor":"ollama"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.line, c.text);
}

/// The assistant line built as one value, its keys sorted: what the line written straight from
/// the reply must equal.
std::string line_as_value(const std::string& model, const std::string& content,
                          const std::vector<ollama::ToolCall>& calls, std::uint32_t round) {
    json::Value blocks = json::Value::array();
    // Blank content adds no text block, which is the rule the directly written line has to follow
    // too.
    if (!text::is_blank(content)) {
        json::Value block = json::Value::object();
        block.set("type", "text");
        block.set("text", content);
        blocks.push(std::move(block));
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        json::Value block = json::Value::object();
        block.set("type", "tool_use");
        // The id takes the index among the calls, not among the blocks, so the first call is
        // number 0 even when a text block stands before it.
        block.set("id", tool_call_id(round, i));
        block.set("name", calls[i].function.name);
        block.set("input", calls[i].function.arguments);
        blocks.push(std::move(block));
    }
    json::Value message = json::Value::object();
    message.set("role", "assistant");
    message.set("model", model);
    message.set("content", std::move(blocks));
    json::Value line = json::Value::object();
    line.set("type", "assistant");
    line.set("message", std::move(message));
    // Sorting at the end makes the order of the set calls above irrelevant.
    return sorted(std::move(line));
}

TEST(TurnLogLinesTest, TheLineWrittenFromTheReplyIsTheLineAsAValue) {
    // A fixed seed gives the same 300 replies on each run, so a failure can be repeated from the
    // printed round number.
    std::mt19937 rng(1812);
    for (int round = 0; round < 300; ++round) {
        const std::string model = testing::random_json_text(rng);
        // About a third of the replies are blank, so the case without a text block is met often
        // beside the random texts.
        const std::string content = rng() % 3 == 0 ? std::string(" \n\t") : testing::random_json_text(rng);
        std::vector<ollama::ToolCall> calls;
        // Draws zero to three calls. Braced initialisers are evaluated left to right, so the name
        // is drawn before the arguments and the sequence stays the same for the seed.
        for (std::size_t n = rng() % 4; n > 0; --n)
            calls.push_back(ollama::ToolCall{{testing::random_json_text(rng), testing::random_json_value(rng)}});
        const std::uint32_t turn = static_cast<std::uint32_t>(rng() % 70);
        EXPECT_EQ(assistant_line(model, content, calls, turn), line_as_value(model, content, calls, turn)) << round;
    }
}

TEST(TurnLogTest, AReplysLineRendersAsTheWholeLineReadBackWould) {
    std::string spaced;
    for (int i = 0; i < 600; ++i) spaced += "a \n\t b ";
    const ollama::ToolCall bash{{"Bash", json::Value(R"({"command":"ls"})")}};
    // The lengths 299, 300 and 301 sit on both sides of one boundary, and the longer texts go well
    // past it. The text of spaces and line feeds checks that whitespace is treated alike in both
    // renderings.
    const std::vector<std::string> contents = {
        "Done.",
        std::string(299, 'x'),
        std::string(300, 'x'),
        std::string(301, 'x'),
        std::string(5000, 'y'),
        std::string(1500, ' ') + "late",  // blank well past where the log cuts
        spaced,
        [] {
            // The check mark takes three bytes in UTF-8, so this text is 6000 bytes long and a cut
            // made by bytes could fall inside a character.
            std::string s;
            for (int i = 0; i < 2000; ++i) s += "✓";
            return s;
        }(),
        "",
        " \n ",
    };
    testing::TempDir dir;
    const TurnLog log = TurnLog::for_run(dir.path());
    for (const std::string& content : contents) {
        for (const bool with_call : {false, true}) {
            const std::vector<ollama::ToolCall> calls = with_call ? std::vector<ollama::ToolCall>{bash}
                                                                  : std::vector<ollama::ToolCall>{};
            // Removing the log leaves just this reply's line to read back. The transcript keeps
            // growing, which does no harm because it is not read here.
            fs::remove(dir.path() / "log.txt");
            log.append_assistant("m", content, calls, 1);
            const std::optional<std::string> whole = transcript::render_event(assistant_line("m", content, calls, 1));
            const std::string logged = fs::exists(dir.path() / "log.txt") ? testing::read(dir.path() / "log.txt") : "";
            // A reply with nothing to show renders as no value, and then the run log must stay
            // empty or absent.
            if (!whole) {
                EXPECT_EQ(logged, "") << content;
                continue;
            }
            // The log puts a prefix ending in `] ` before the rendered text. The comparison starts
            // after the first such mark, so the prefix can vary.
            const std::size_t at = logged.find("] ");
            ASSERT_NE(at, std::string::npos) << content;
            EXPECT_EQ(logged.substr(at + 2), *whole + "\n") << content;
        }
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
    log.append_assistant("m", "", tool_calls({{"Bash", json::Value(R"({"command":"make test"})")}}), 1);
    log.append(tool_result_line("ollama_1_0", ToolOutcome{"fail", true, false}));
    log.append(result_line("m", TurnSummary{"ok", 1, 5, 1, 2}));
    const std::string transcript = testing::read(dir.path() / "transcript.jsonl");
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 3);
    // This start proves the sorted keys: `message` comes before `type`, and `id` before the other
    // keys of the block.
    EXPECT_TRUE(transcript.starts_with(R"({"message":{"content":[{"id":"ollama_1_0",)")) << transcript;
    const std::string run_log = testing::read(dir.path() / "log.txt");
    // A tool call given as text is summarised by its name alone.
    EXPECT_NE(run_log.find("]   Bash\n"), std::string::npos) << run_log;
    EXPECT_NE(run_log.find("]   ! a tool call failed\n"), std::string::npos) << run_log;
    // Three lines went into the transcript but two into the run log. Both are accounted for by the
    // checks above, so the result line adds none.
    EXPECT_EQ(std::count(run_log.begin(), run_log.end(), '\n'), 2) << run_log;
}

TEST(TurnLogTest, AFullTranscriptStillTakesTheTurnsResultLine) {
    testing::TempDir dir;
    // A transcript at its cap (a sparse file: nothing is written to make it).
    const fs::path file = dir.path() / "transcript.jsonl";
    testing::write(file, "");
    fs::resize_file(file, transcript::kTranscriptCap);
    const TurnLog log = TurnLog::for_run(dir.path());
    log.append_assistant("m", "Looking.", {}, 1);
    // An unchanged size shows that the assistant line was dropped whole, not cut to fit.
    EXPECT_EQ(fs::file_size(file), transcript::kTranscriptCap);
    json::Value result = result_line("m", TurnSummary{"ok", 1, 5, 1, 2});
    log.append(result);
    // The value was appended with its keys unsorted. Sorting it here, after the append, gives the
    // text the log should have written.
    result.sort_keys();
    std::ifstream in(file);
    // Reading starts at the old end of the file, so what follows is exactly what was added past
    // the cap.
    in.seekg(static_cast<std::streamoff>(transcript::kTranscriptCap));
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, json::dump(result) + "\n");
    // The run log is capped on its own.
    EXPECT_NE(testing::read(dir.path() / "log.txt").find("] · Looking.\n"), std::string::npos);
}

TEST(TurnLogTest, AnUnwritableTranscriptStillLeavesTheLog) {
    testing::TempDir dir;
    // A directory in the file's place makes opening it for writing fail whatever rights the test
    // runs with, which file permissions would not do for root.
    fs::create_directories(dir.path() / "transcript.jsonl");
    const TurnLog log = TurnLog::for_run(dir.path());
    log.append_assistant("m", "Looking.", {}, 1);
    EXPECT_NE(testing::read(dir.path() / "log.txt").find("] · Looking.\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::ollama_turn
