/*
 * Feeds claude's stream of JSON lines to the reader and checks what comes out of it: the
 * transcript copy, the log lines and the turn's outcome. Tests that need no special bound go
 * through the fixture's read, which hands over a whole text at once. Those on the transcript cap
 * and on cut lines drive a StreamReader line by line and must call finish at the end, because the
 * held-back result is written there. The last two tests cover the helpers that keep just the
 * newest lines of a text.
 */
#include "run/stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

class StreamTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path transcript = dir.path() / "transcript.jsonl";

    // The outcome starts fresh at each call, but the transcript and log paths stay the same. A
    // test that compares the whole transcript after several calls has to remove it in between.
    run::TurnOutcome read(const std::string& text) {
        run::TurnOutcome out;
        run::read_stream(text, transcript, dir.path(), out);
        return out;
    }
};

TEST_F(StreamTest, CopiesEveryNonBlankLineAndLogsTheReadableOnes) {
    const std::string a = R"({"type":"assistant","message":{"content":[{"type":"text","text":"On it."}]}})";
    const std::string b = "not json at all";
    const std::string c = R"({"type":"result","result":"ok","total_cost_usd":0.25})";
    // The input holds a CRLF ending, an empty line and a line of spaces. The copy drops the
    // carriage return and both blank lines but keeps the line that is not JSON, since the
    // transcript records what was said whether or not it can be read.
    run::TurnOutcome out = read(a + "\r\n\n   \n" + b + "\n" + c + "\n");
    EXPECT_EQ(testing::read(transcript), a + "\n" + b + "\n" + c + "\n");
    const std::string log = testing::read(dir.path() / "log.txt");
    EXPECT_NE(log.find("] · On it.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("not json"), std::string::npos) << log;
    EXPECT_EQ(out.final_text, "ok");
    EXPECT_EQ(out.cost_usd, 0.25);
}

TEST_F(StreamTest, CountsCompactToolUsesOnly) {
    run::TurnOutcome out = read(
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"A"},{"type":"tool_use","name":"B"}]}})"
        "\n"
        R"({"type":"assistant","message":{"content":[{"type": "tool_use","name":"C"}]}})"
        "\n"
        R"(not json but "type":"tool_use" anyway)"
        "\n");
    // Tool uses are counted by their compact text, not from parsed events. The first line adds 2,
    // the second has a space after the colon and adds 0, and the third is no JSON at all yet adds
    // 1.
    EXPECT_EQ(out.tool_calls, 3u);
}

TEST_F(StreamTest, TheLastRateLimitEventSetsAllFourWindows) {
    run::TurnOutcome out = read(
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","unifiedWindows":{"five_hour":{"utilization":0.5,"resetsAt":100},"seven_day":{"utilization":0.25,"resetsAt":200}}}})"
        "\n"
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","unifiedWindows":{"five_hour":{"utilization":1,"resetsAt":"300"}}}})"
        "\n");
    ASSERT_TRUE(out.windows);
    // The later event replaces the whole set and is not merged into the earlier one. Its five-hour
    // use of 1 stands, and since it says nothing of seven days, the 0.25 and 200 seen before are
    // gone as well.
    EXPECT_EQ(out.windows->window_5h, 1.0);
    EXPECT_EQ(out.windows->resets_5h, std::nullopt);  // a text is the wrong type
    EXPECT_EQ(out.windows->window_7d, std::nullopt);
    EXPECT_EQ(out.windows->resets_7d, std::nullopt);
    // A status of "allowed" reports the windows without setting a limit.
    EXPECT_EQ(out.rate_limited_until, std::nullopt);
}

// Zero means rejected with no usable reset time, which callers can tell from nullopt, where
// nothing was rejected. A fraction such as 1.5 is not taken as a time, so it gives zero too.
TEST_F(StreamTest, ARejectedWindowGivesItsResetTimeOrZero) {
    EXPECT_EQ(read(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1700000000}})"
                   "\n")
                  .rate_limited_until,
              1700000000);
    EXPECT_EQ(read(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})"
                   "\n")
                  .rate_limited_until,
              0);
    EXPECT_EQ(read(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1.5}})"
                   "\n")
                  .rate_limited_until,
              0);
}

TEST_F(StreamTest, ResultFieldsFollowTheLastResultEvent) {
    struct Case {
        std::string event;
        double cost;
        bool is_error;
        std::string text;
        std::uint32_t refused = 0;
        std::optional<std::int64_t> status = std::nullopt;
    };
    const std::string denied = R"({"tool_name":"Bash","tool_use_id":"t1","tool_input":{"command":"git push"}})";
    // A total_cost_usd key wins over cost_usd even when it is null: the first row costs 0.0, not
    // 0.5, while the second lacks the key and falls back to 0.5. A value of the wrong type counts
    // as absent: the number 7 gives no text, the text "true" is no error, an object of denials
    // refuses nothing and the text "401" is no status.
    const Case cases[] = {
        {R"({"type":"result","total_cost_usd":null,"cost_usd":0.5})", 0.0, false, ""},
        {R"({"type":"result","cost_usd":0.5,"result":7})", 0.5, false, ""},
        {R"({"type":"result","total_cost_usd":1.25,"cost_usd":0.5,"is_error":true,"result":"boom"})", 1.25, true,
         "boom"},
        {R"({"type":"result","is_error":"true","result":"x"})", 0.0, false, "x"},
        // The calls refused before they ran, and the HTTP status of an API error.
        {R"({"type":"result","result":"ok","permission_denials":[)" + denied + "," + denied + "]}", 0.0, false, "ok",
         2},
        {R"({"type":"result","result":"ok","permission_denials":{"a":1},"api_error_status":null})", 0.0, false, "ok"},
        {R"({"type":"result","is_error":true,"result":"Invalid API key","api_error_status":401})", 0.0, true,
         "Invalid API key", 0, 401},
        {R"({"type":"result","api_error_status":"401"})", 0.0, false, ""},
    };
    for (const auto& c : cases) {
        run::TurnOutcome out = read(c.event + "\n");
        EXPECT_EQ(out.cost_usd, c.cost) << c.event;
        EXPECT_EQ(out.is_error, c.is_error) << c.event;
        EXPECT_EQ(out.final_text, c.text) << c.event;
        EXPECT_EQ(out.refused, c.refused) << c.event;
        EXPECT_EQ(out.api_error_status, c.status) << c.event;
    }
    // The second result replaces the first, so the cost is 2.0, not 3.0. Within one result the
    // usage is summed over the models: 100 + 1 input tokens make 101, without the 5 of the first
    // event, and 0.5 + 0.25 make the list price of 0.75.
    run::TurnOutcome out = read(
        R"({"type":"result","result":"first","total_cost_usd":1,"modelUsage":{"a":{"inputTokens":5}}})"
        "\n"
        R"({"type":"result","result":"second","total_cost_usd":2,"modelUsage":{"a":{"inputTokens":100,"outputTokens":7,"cacheReadInputTokens":3,"cacheCreationInputTokens":2,"costUSD":0.5},"b":{"inputTokens":1,"costUSD":0.25}}})"
        "\n");
    EXPECT_EQ(out.final_text, "second");
    EXPECT_EQ(out.cost_usd, 2.0);
    EXPECT_EQ(out.usage.input_tokens, 101u);
    EXPECT_EQ(out.usage.output_tokens, 7u);
    EXPECT_EQ(out.usage.cache_read_tokens, 3u);
    EXPECT_EQ(out.usage.cache_creation_tokens, 2u);
    EXPECT_EQ(out.usage.list_usd, 0.75);
}

TEST_F(StreamTest, AnAssistantEventNamesAModelTheServiceDoesNotHave) {
    EXPECT_TRUE(read(R"({"type":"assistant","error":"model_not_found","message":{"content":[]}})"
                     "\n")
                    .model_not_found);
    // The same error word in a result event does not set the flag; it has to come with an
    // assistant event.
    EXPECT_FALSE(read(R"({"type":"assistant","error":"authentication_failed","message":{"content":[]}})"
                      "\n"
                      R"({"type":"result","error":"model_not_found"})"
                      "\n")
                     .model_not_found);
}

TEST_F(StreamTest, AnUnwritableTranscriptDoesNotStopTheReading) {
    // The parent directories do not exist, so the transcript cannot be opened. The reader neither
    // creates them nor gives up: the outcome is still filled.
    transcript = dir.path() / "no" / "such" / "dir" / "transcript.jsonl";
    run::TurnOutcome out = read(R"({"type":"result","result":"still read"})"
                                "\n");
    EXPECT_EQ(out.final_text, "still read");
    EXPECT_FALSE(fs::exists(transcript));
}

TEST_F(StreamTest, TheTranscriptStopsAtItsCapButKeepsTheTurnsFinalResult) {
    const std::string say = R"({"type":"assistant","message":{"content":[{"type":"text","text":"step"}]}})";
    const std::string first = R"({"type":"result","result":"first","total_cost_usd":1})";
    const std::string last = R"({"type":"result","result":"last","total_cost_usd":2})";
    // The marker's size depends on the cap it names, so it is built here with the same 600 that
    // the reader gets.
    const std::string marker = transcript::truncated_event(600);
    run::TurnOutcome out;
    run::StreamReader reader(transcript, dir.path(), out, 600);
    std::string kept;
    // Lines go in while there is room for them and the marker.
    while (kept.size() + say.size() + 1 + marker.size() + 1 <= 600) {
        reader.line(say);
        kept += say + "\n";
    }
    // The first of these five no longer fits, so the marker goes in its place and the other four
    // are not copied either. They are still read, which is how the outcome and the log get past
    // the cap.
    for (const std::string& line : {say, first, say, last, say}) reader.line(line);
    EXPECT_EQ(testing::read(transcript), kept + marker + "\n");
    reader.finish();
    // Only finish adds the result, and it is the newest one: the earlier result, also past the
    // cap, is not kept.
    EXPECT_EQ(testing::read(transcript), kept + marker + "\n" + last + "\n");
    EXPECT_EQ(out.final_text, "last");
    EXPECT_EQ(out.cost_usd, 2.0);
    EXPECT_TRUE(marker.starts_with(R"({"type":"tolvo","subtype":"truncated","text":"… truncated: )")) << marker;
    // The log goes on: its own cap is another.
    const std::string log = testing::read(dir.path() / "log.txt");
    std::size_t steps = 0;
    for (std::size_t at = log.find("· step"); at != std::string::npos; at = log.find("· step", at + 1)) ++steps;
    // Each copied line takes its own size plus a newline, so the division gives the number of
    // steps copied. The 3 are the steps among the five lines sent after the cap was reached.
    EXPECT_EQ(steps, kept.size() / (say.size() + 1) + 3);
}

TEST_F(StreamTest, ALineCutAtItsBoundIsKeptAsACutEventAndNotRead) {
    const std::string head = R"({"type":"result","result":"not whole","x":[{"type":"tool_use"}]})";
    run::TurnOutcome out;
    run::StreamReader reader(transcript, dir.path(), out);
    // The second argument is the number of bytes already dropped from the line's end, so the whole
    // line was head.size() + 1000 bytes long.
    reader.line(head, 1000);
    reader.finish();
    EXPECT_EQ(testing::read(transcript), transcript::cut_event(head, head.size() + 1000) + "\n");
    // The function reports the length it is given as it stands, even 7 for a longer head, so the
    // caller must pass the full size.
    const json::Value cut = json::parse(transcript::cut_event(head, 7));
    EXPECT_EQ(cut.find("type")->as_string(), "tolvo");
    EXPECT_EQ(cut.find("bytes")->as_u64(), 7u);
    EXPECT_EQ(cut.find("kept")->as_string(), head);
    // The head happens to be whole JSON with a result in it, but a cut line is not parsed, so no
    // text is taken from it. Its tool use still counts, because that count works on the raw text.
    EXPECT_EQ(out.final_text, "");
    EXPECT_EQ(out.tool_calls, 1u);
    const std::string log = testing::read(dir.path() / "log.txt");
    EXPECT_NE(log.find("] claude wrote a line of " + std::to_string(head.size() + 1000) +
                       " bytes; transcript.jsonl keeps its first " + std::to_string(head.size()) + " bytes\n"),
              std::string::npos)
        << log;
}

TEST_F(StreamTest, ALongLineOfCountlessValuesIsCopiedButNotRead) {
    // Past 128 KiB a line is read only with at most 100 000 values; commas inside strings and
    // escaped quotes do not count.
    auto result_with = [](const std::string& filler) {
        return R"({"type":"result","result":"read","total_cost_usd":1,"x":)" + filler + "}";
    };
    // 100 000 zeros with commas and one more at the end make 100 001 values, just past the limit.
    std::string values = "[";
    for (int i = 0; i < 100000; ++i) values += "0,";
    values += "0]";
    // One single string of 100 000 commas and escaped quotes. A count that took those commas for
    // separators, or an escaped quote for the string's end, would wrongly refuse this line.
    std::string text = "\"";
    for (int i = 0; i < 100000; ++i) text += ",\\\"";
    text += "\"";
    struct Case {
        std::string line;
        bool read;
    };
    const Case cases[] = {
        {result_with(values), false},
        {result_with(text), true},
        {result_with("[" + std::string(200000, ' ') + "0,0]"), true},
    };
    for (const auto& c : cases) {
        // A line at or under 131 072 bytes is read without the count, so a shorter case would
        // prove nothing.
        ASSERT_GT(c.line.size(), 128u << 10);
        fs::remove(transcript);
        const run::TurnOutcome out = read(c.line + "\n");
        EXPECT_EQ(out.final_text, c.read ? "read" : "") << c.line.substr(0, 80);
        EXPECT_EQ(testing::read(transcript), c.line + "\n");
    }
}

TEST(LineTailTest, KeepsTheNewestLinesWithinItsBytesAndTheNewestAlways) {
    // The bound of 10 is in bytes. Three lines of 4 make 12, so "aaaa" goes. The line of 20 is
    // over the bound by itself but stays as the newest, until "e" pushes it out.
    run::LineTail tail(200, 10);
    for (const char* line : {"aaaa", "bbbb", "cccc"}) tail.push(line);
    EXPECT_EQ(tail.lines(), (std::vector<std::string>{"bbbb", "cccc"}));
    tail.push(std::string(20, 'd'));
    EXPECT_EQ(tail.lines(), (std::vector<std::string>{std::string(20, 'd')}));
    tail.push("e");
    EXPECT_EQ(tail.lines(), (std::vector<std::string>{"e"}));
}

TEST(CollectLinesTest, KeepsTheLast200LinesInOrder) {
    std::string text;
    for (int i = 1; i <= 1000; ++i) text += "line " + std::to_string(i) + "\n";
    std::vector<std::string> lines = run::collect_lines(text);
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "line 801");
    EXPECT_EQ(lines.back(), "line 1000");
    // Unlike the transcript, this keeps a blank line. A last line without a newline counts too.
    EXPECT_EQ(run::collect_lines("a\r\n\nb"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace tolvo
