// `tolvo run` against children that print without end: a claude that writes one 100 MB line
// and then more events than the transcript and the log may hold, and a gate that prints 100 MB.
// The run completes, its files stop at their caps, and what the records are read from is kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/child.hpp"
#include "git_fixture.hpp"
#include "json.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "records/transcript_write.hpp"
#include "support/fake_claude.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

std::string result_with_usage(const std::string& text, double cost) {
    json::Value usage = json::Value::object();
    usage.set("inputTokens", 1000);
    usage.set("outputTokens", 10);
    usage.set("costUSD", cost);
    json::Value per_model = json::Value::object();
    per_model.set("sonnet", usage);
    json::Value event = json::parse(testing::result_event(text, cost));
    event.set("modelUsage", per_model);
    return json::dump(event);
}

/// The lines of `text`, each without its "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1))
        out.push_back(text.substr(0, nl));
    return out;
}

std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class RunOutputE2e : public testing::TolvoWebTest {};

TEST_F(RunOutputE2e, ChildrenPrintingWithoutEndLeaveARunWithinItsCaps) {
    constexpr std::uint64_t kBig = 100'000'000;
    // Each event renders as one log line of 300 three-byte characters (about 915 bytes):
    // 76 000 of them pass 64 MiB, in the log and, at about 975 bytes each, in the transcript.
    std::string text;
    for (int i = 0; i < 100; ++i) text += "日本語";
    const std::string say = R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text + R"("}]}})";
    const std::string first = result_with_usage("first turn", 0.42);
    const std::string second = result_with_usage("second turn", 0.08);
    const fs::path scenario = tmp / "scenario.json";
    testing::write(scenario, R"({"calls":[{"events":[{"big_line":)" + std::to_string(kBig) + R"(},{"repeat":)" + say +
                                 R"(,"times":76000},)" + first + R"(]},{"events":[)" + second + "]}]}");
    // The first gate fails after 100 MB on one line; the second passes.
    const fs::path ran = tmp / "gate-ran";
    const std::string gate = "if [ -e " + ran.string() + " ]; then exit 0; fi; touch " + ran.string() + "; head -c " +
                             std::to_string(kBig) + " /dev/zero | tr '\\0' y; echo; echo 'FAILED: 1 test'; exit 1";
    testing::RunOptions o;
    o.env = {{"TOLVO_FAKE_CLAUDE", scenario.string()}, {"SPDLOG_LEVEL", "warn"}};
    o.timeout = std::chrono::seconds(280);
    const testing::RunResult r = tolvo({"run", "web", "make it faster", "--gate", gate, "--claude-bin",
                                        (testing::fakes_dir() / "claude").string()},
                                       o);
    ASSERT_EQ(r.code, 0) << r.err;

    const fs::path dir = only_run();
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Passed) << rec.detail;
    ASSERT_EQ(rec.turns.size(), 2u);
    EXPECT_EQ(rec.turns[0].cost_usd, 0.42);
    EXPECT_DOUBLE_EQ(rec.cost_usd, 0.5);
    EXPECT_DOUBLE_EQ(rec.usage.list_usd, 0.5);
    EXPECT_EQ(rec.turns[0].tool_calls, 0u);

    // The transcript: the long line as a cut event, events up to the cap, the one truncation
    // line, and past it each turn's result event, whole.
    const std::string transcript = testing::read(dir / "transcript.jsonl");
    const std::vector<std::string_view> lines = lines_of(transcript);
    ASSERT_GE(lines.size(), 4u);
    const json::Value cut = json::parse(lines.front());
    EXPECT_EQ(cut.find("subtype")->as_string(), "cut");
    EXPECT_EQ(cut.find("bytes")->as_u64(), kBig + 0);
    EXPECT_EQ(cut.find("kept")->as_string(), std::string(child::kMaxLine, 'x'));
    EXPECT_EQ(lines[1], say);
    const std::string marker = transcript::truncated_event(transcript::kTranscriptCap);
    EXPECT_EQ(lines[lines.size() - 3], marker);
    EXPECT_EQ(lines[lines.size() - 2], first);
    EXPECT_EQ(lines[lines.size() - 1], second);
    EXPECT_EQ(count(transcript, R"({"type":"tolvo","subtype":"truncated")"), 1u);
    EXPECT_LE(transcript.size() - first.size() - second.size() - 2, transcript::kTranscriptCap);
    EXPECT_GT(transcript.size(), transcript::kTranscriptCap - 4096);

    // The log: full to its cap, ended by the one truncation entry.
    const std::string log = testing::read(dir / "log.txt");
    EXPECT_LE(log.size(), record::kLogCap);
    EXPECT_GT(log.size(), record::kLogCap - 4096);
    EXPECT_EQ(count(log, "] … truncated: log.txt reached 64 MiB; later entries are left out\n"), 1u);
    EXPECT_TRUE(log.ends_with("] … truncated: log.txt reached 64 MiB; later entries are left out\n"))
        << log.substr(log.size() - 500);
    EXPECT_NE(log.find("] claude wrote a line of 100000000 bytes; transcript.jsonl keeps its first 1 MiB\n"),
              std::string::npos);

    // The model saw the end of what it could of the failing gate.
    const auto calls = testing::fake_claude_calls(tmp / "scenario.json.calls");
    ASSERT_EQ(calls.size(), 2u);
    const std::string& prompt = calls[1].find("prompt")->as_string();
    EXPECT_NE(prompt.find("yyyy" + child::cut_note(kBig - child::kMaxLine) + "\nFAILED: 1 test"), std::string::npos)
        << prompt.substr(0, 2000);
}

}  // namespace
}  // namespace tolvo
