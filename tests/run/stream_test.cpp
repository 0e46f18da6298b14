#include "run/stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

class StreamTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path transcript = dir.path() / "transcript.jsonl";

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
    EXPECT_EQ(out.tool_calls, 3u);
}

TEST_F(StreamTest, TheLastRateLimitEventSetsAllFourWindows) {
    run::TurnOutcome out = read(
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","unifiedWindows":{"five_hour":{"utilization":0.5,"resetsAt":100},"seven_day":{"utilization":0.25,"resetsAt":200}}}})"
        "\n"
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","unifiedWindows":{"five_hour":{"utilization":1,"resetsAt":"300"}}}})"
        "\n");
    ASSERT_TRUE(out.windows);
    EXPECT_EQ(out.windows->window_5h, 1.0);
    EXPECT_EQ(out.windows->resets_5h, std::nullopt);  // a text is the wrong type
    EXPECT_EQ(out.windows->window_7d, std::nullopt);
    EXPECT_EQ(out.windows->resets_7d, std::nullopt);
    EXPECT_EQ(out.rate_limited_until, std::nullopt);
}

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
    };
    const Case cases[] = {
        {R"({"type":"result","total_cost_usd":null,"cost_usd":0.5})", 0.0, false, ""},
        {R"({"type":"result","cost_usd":0.5,"result":7})", 0.5, false, ""},
        {R"({"type":"result","total_cost_usd":1.25,"cost_usd":0.5,"is_error":true,"result":"boom"})", 1.25, true,
         "boom"},
        {R"({"type":"result","is_error":"true","result":"x"})", 0.0, false, "x"},
    };
    for (const auto& c : cases) {
        run::TurnOutcome out = read(c.event + "\n");
        EXPECT_EQ(out.cost_usd, c.cost) << c.event;
        EXPECT_EQ(out.is_error, c.is_error) << c.event;
        EXPECT_EQ(out.final_text, c.text) << c.event;
    }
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

TEST_F(StreamTest, AnUnwritableTranscriptDoesNotStopTheReading) {
    transcript = dir.path() / "no" / "such" / "dir" / "transcript.jsonl";
    run::TurnOutcome out = read(R"({"type":"result","result":"still read"})"
                                "\n");
    EXPECT_EQ(out.final_text, "still read");
    EXPECT_FALSE(fs::exists(transcript));
}

TEST(CollectLinesTest, KeepsTheLast200LinesInOrder) {
    std::string text;
    for (int i = 1; i <= 1000; ++i) text += "line " + std::to_string(i) + "\n";
    std::vector<std::string> lines = run::collect_lines(text);
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "line 801");
    EXPECT_EQ(lines.back(), "line 1000");
    EXPECT_EQ(run::collect_lines("a\r\n\nb"), (std::vector<std::string>{"a", "", "b"}));
}

}  // namespace
}  // namespace tolvo
