/*
 * Checks how a run's JSON-lines transcript becomes readable text along two paths: parse and
 * render_turns on a whole string, and render_to on a file read in pieces. The stream tests take
 * the whole-string rendering as their expected text, so a change of layout has to reach both paths
 * alike. Files lie at runs/<id>/transcript.jsonl under a temporary home, and one that is missing
 * or is not valid UTF-8 raises the same error. Further tests cover which run is picked when no id
 * is given, and the replacing of control characters before text goes to a terminal.
 */
#include "records/transcript.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.hpp"
#include "records/record.hpp"
#include "support/testenv.hpp"

namespace fs = std::filesystem;
namespace transcript = tolvo::transcript;
using tolvo::testing::TempDir;

namespace {

// Turn 1: a person's text, prose, two calls (one failing with a two-block result), a result.
// Turn 2: a late result for turn 1's second call, a result with only cost_usd.
// Then a garbage line, an unfinished turn 3, and a last line cut off mid-write.
const std::string kTranscript =
    R"({"type":"system","subtype":"init"})"
    "\n"
    R"({"type":"user","message":{"content":[{"type":"text","text":"  fix the build  "},{"type":"text","text":"   "}]}})"
    "\n"
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"Looking."},{"type":"text","text":"  "},)"
    R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make   test"}},)"
    R"({"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"a.c"}}]}})"
    "\r\n"
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,)"
    R"("content":[{"type":"text","text":"first error line"},{"type":"image"},{"type":"text","text":"second"}]}]}})"
    "\n"
    R"({"type":"result","total_cost_usd":0.12345,"cost_usd":9,"result":"  done for now \n"})"
    "\n"
    "\n"
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","is_error":true,"content":"late\nmore"}]}})"
    "\n"
    R"({"type":"rate_limit_event"})"
    "\n"
    R"({"type":"result","cost_usd":0.5,"result":"   "})"
    "\n"
    "this is not json\n"
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"Second thoughts\n\nwith paragraphs"}]}})"
    "\n"
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit"}]}})"
    "\n"
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"cut off)";

// Costs have four decimals: 0.12345 becomes $0.1235, and total_cost_usd wins over the cost_usd of
// 9 beside it. The failure of Read arrives during turn 2 but is shown under the call in turn 1, by
// its first line "late". The blank result text of turn 2 gives no "⇒" line, and Edit, which has no
// input, leaves a space after its name.
const std::string kRendered =
    "── turn 1 · $0.1235\n"
    "› fix the build\n"
    "Looking.\n"
    "  ⏺ Bash {\"command\":\"make test\"}\n"
    "    ✗ first error line\n"
    "  ⏺ Read {\"file_path\":\"a.c\"}\n"
    "    ✗ late\n"
    "⇒ done for now\n"
    "\n"
    "── turn 2 · $0.5000\n"
    "\n"
    "── turn 3 · unfinished\n"
    "Second thoughts\n\nwith paragraphs\n"
    "  ⏺ Edit \n"
    "\n"
    "(the transcript ends mid-line — the run was killed)\n";

// Looks at the parsed fields as well as the text, since the rendering shows only the first line of
// a failure and would hide a result that was joined wrongly.
TEST(TranscriptRender, FixtureWithUnfinishedTurnAndBrokenLastLine) {
    auto t = transcript::parse(kTranscript);
    // An ASSERT, because the lines below index into turns and would read out of range if the count
    // were wrong.
    ASSERT_EQ(t.turns.size(), 3u);
    EXPECT_TRUE(t.broken);
    // The text blocks are joined with a line break and the image block between them leaves no
    // trace.
    EXPECT_EQ(t.turns[0].calls[0].result, "first error line\nsecond");
    EXPECT_TRUE(t.turns[2].unfinished);
    EXPECT_EQ(transcript::render_turns(t), kRendered);
}

// Both calls have the id "x", so the id alone does not settle which call a result belongs to. The
// third result names an id that no call has and must vanish without an effect on either call.
TEST(TranscriptRender, ResultMatchingAndCostRules) {
    const std::string text =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"x","name":"A","input":{}},)"
        R"({"type":"tool_use","id":"x","name":"B","input":[1, 2]}]}})"
        "\n"
        // goes to the newest open call with the id (B), then to A
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"x","is_error":true,"content":{"k":1}}]}})"
        "\n"
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"x","is_error":"true","content":null}]}})"
        "\n"
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"nobody","is_error":true}]}})"
        "\n"
        R"({"type":"result","total_cost_usd":null,"cost_usd":0.5})"
        "\n";
    auto t = transcript::parse(text);
    ASSERT_EQ(t.turns.size(), 1u);
    EXPECT_FALSE(t.broken);
    // The null total_cost_usd also blocks the fallback: the cost_usd of 0.5 on the same line is
    // not used.
    EXPECT_FALSE(t.turns[0].cost.has_value());  // total_cost_usd present but not a number
    ASSERT_EQ(t.turns[0].calls.size(), 2u);
    // The input is written again as compact JSON, so the space in [1, 2] is gone.
    EXPECT_EQ(t.turns[0].calls[1].input, "[1,2]");
    // Content that is neither text nor a list of blocks is kept as its JSON text, while null,
    // below, becomes an empty result.
    EXPECT_EQ(t.turns[0].calls[1].result, "{\"k\":1}");
    EXPECT_TRUE(t.turns[0].calls[1].is_error);
    EXPECT_EQ(t.turns[0].calls[0].result, "");
    // The line said "true" as a text, not as a boolean, so the call does not count as failed and
    // gets no "✗" line in the rendering.
    EXPECT_FALSE(t.turns[0].calls[0].is_error);
    EXPECT_EQ(transcript::render_turns(t), "── turn 1\n  ⏺ A {}\n  ⏺ B [1,2]\n    ✗ {\"k\":1}\n\n");
}

// Text without turns renders to nothing at all, not even a heading. The rest separates the two
// ways in which a last line can be broken.
TEST(TranscriptRender, EmptyAndCleanEndings) {
    EXPECT_EQ(transcript::render_turns(transcript::parse("")), "");
    EXPECT_EQ(transcript::render_turns(transcript::parse("\n\n")), "");
    // A last line that is only a line break away from complete is not broken.
    auto t = transcript::parse(R"({"type":"result","result":"ok"})"
                               "\n");
    EXPECT_FALSE(t.broken);
    EXPECT_EQ(transcript::render_turns(t), "── turn 1\n⇒ ok\n\n");
    // Valid JSON, but without the closing line break the line still counts as cut off.
    EXPECT_TRUE(transcript::parse("{\"type\":\"result\"}").broken);
    // Here the line break is present and the JSON is not complete, which is broken as well.
    EXPECT_TRUE(transcript::parse("[1,\n").broken);
}

// A tool input is cut after 120 characters and a failure after 160. The input's limit counts from
// its opening brace: {"s":" takes 6 characters, so 114 of the 200 letters remain before the
// ellipsis.
TEST(TranscriptRender, LongInputsAreClipped) {
    std::string long_text(200, 'a');
    std::string text =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"1","name":"W","input":{"s":")" +
        long_text +
        R"("}}]}})"
        "\n"
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"1","is_error":true,"content":")" +
        long_text +
        R"("}]}})"
        "\n";
    // The text has no result line, so the turn is unfinished; the checks search for the two cut
    // lines and leave the heading aside.
    std::string out = transcript::render_turns(transcript::parse(text));
    std::string input = "{\"s\":\"" + long_text;
    EXPECT_NE(out.find("  ⏺ W " + input.substr(0, 120) + "…\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    ✗ " + long_text.substr(0, 160) + "…\n"), std::string::npos) << out;
}

// Without the file, render must throw an error that names the run; with it, the text begins with a
// heading for the run and a blank line.
TEST(TranscriptRender, RenderNamesRunAndMissingTranscript) {
    TempDir tmp;
    const std::string id = "0123456789abcdef";
    fs::create_directories(tmp / "runs" / id);
    try {
        transcript::render(tmp.path(), id);
        // Reached only if render came back without throwing. FAIL records the failure and returns,
        // so the handler below does not swallow it.
        FAIL();
    } catch (const tolvo::Error& e) {
        EXPECT_STREQ(e.what(), "run 0123456789abcdef has no transcript (gone, or from before transcripts)");
    }
    tolvo::testing::write(tmp / "runs" / id / "transcript.jsonl", R"({"type":"result","cost_usd":1})"
                                                                  "\n");
    EXPECT_EQ(transcript::render(tmp.path(), id), "run 0123456789abcdef\n\n── turn 1 · $1.0000\n\n");
}

// The streamed rendering reads the file in pieces and hands over each turn once it is final;
// whatever the piece size, it must give the text the whole-file rendering gives.
std::string streamed(const fs::path& home, const std::string& id, std::size_t piece) {
    std::string out;
    // Each view is copied into out during the call, so the helper does not rely on the text living
    // on after the callback returns.
    transcript::render_to(
        home, id, [&](std::string_view s) { out.append(s); }, piece);
    return out;
}

// The content is pasted in as raw JSON, so callers bring their own quotes, as in "for B", or pass
// null or a list of blocks. Neither id nor content is escaped.
std::string user_result(const std::string& id, bool error, const std::string& content) {
    return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id + R"(","is_error":)" +
           (error ? "true" : "false") + R"(,"content":)" + content + "}]}}\n";
}

// Gives one complete line with its line break, so calls and results can be joined with + into a
// transcript. The input is raw JSON, such as {}.
std::string call(const std::string& id, const std::string& name, const std::string& input) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id + R"(","name":")" + name +
           R"(","input":)" + input + "}]}}\n";
}

// The line that ends a turn; it renders as a cost of $0.5000 and "⇒ done".
const std::string kResult = R"({"type":"result","total_cost_usd":0.5,"result":"done"})"
                            "\n";

// Compares the streamed text with the whole-file rendering for inputs where the place of a piece's
// end could matter: late results, repeated ids, cuts within blank runs, wide characters and mixed
// line ends.
TEST(TranscriptStream, SameTextAsTheWholeFileInPiecesOfAnySize) {
    const std::string wide(150, 'w');
    const std::pair<const char*, std::string> cases[] = {
        {"the shared fixture", kTranscript},
        // A result that lands two turns after its call's turn belongs to nobody.
        {"results one and two turns late", call("a", "Bash", R"({"command":"make"})") + call("b", "Read", "{}") +
                                               kResult + user_result("a", true, R"("late by one\nsecond line")") +
                                               kResult + user_result("b", true, R"("by two")") + kResult},
        // The same id in two turns: the newest open call takes the result, this turn's first.
        {"one id in two turns", call("x", "A", "{}") + kResult + call("x", "B", "{}") +
                                    user_result("x", true, R"("for B")") +
                                    user_result("x", true, R"("for A, a turn late")") + kResult},
        {"clipped inputs and failures, blank runs at the cut",
         call("c", "Write", R"({"content":")" + std::string(117, 'a') + R"(    tail"})") +
             call("d", "Write", R"({"s":")" + wide + R"("})") +
             user_result("d", true, R"([{"type":"text","text":")" + wide + R"("},{"type":"text","text":"more"}])") +
             user_result("c", false, R"("fine")") + kResult},
        {"text of several characters' bytes",
         R"({"type":"user","message":{"content":[{"type":"text","text":"  Ünïcødé — ⏺ 𝄞 task  "}]}})"
         "\n"
         R"({"type":"assistant","message":{"content":[{"type":"text","text":"Weiß ✓ 𝄞𝄞𝄞"}]}})"
         "\n" +
             kResult},
        {"line ends of every kind and garbage",
         "\r\n\n   \n" + call("e", "Edit", "{}") + "not json\r\n" + kResult + "{\"type\":7}\n" + kResult},
        {"no result at all", call("f", "Read", R"({"p":1})") + user_result("f", true, "null")},
        {"only a cut-off line", R"({"type":"assistant","mess)"},
        {"empty", ""},
    };
    TempDir tmp;
    const std::string id = "0123456789abcdef";
    for (const auto& [name, text] : cases) {
        tolvo::testing::write(tmp / "runs" / id / "transcript.jsonl", text);
        // render_turns gives the turns alone, so the heading that render_to hands over first has
        // to be added here.
        const std::string whole = "run " + id + "\n\n" + transcript::render_turns(transcript::parse(text));
        // Pieces of 8 and 13 bytes split keys, wide characters and line ends at differing places.
        // The last size, 131072 bytes, is larger than each case, so that file arrives in one
        // piece.
        for (std::size_t piece : {std::size_t{8}, std::size_t{13}, std::size_t{97}, std::size_t{1} << 17}) {
            EXPECT_EQ(streamed(tmp.path(), id, piece), whole) << name << ", pieces of " << piece;
        }
    }
    // The failure of a call whose result came a turn late shows under the call's own turn.
    tolvo::testing::write(tmp / "runs" / id / "transcript.jsonl", kTranscript);
    // Compared with the fixed text this time, because a fault shared by both renderings would pass
    // the loop above.
    EXPECT_EQ(streamed(tmp.path(), id, 8), "run " + id + "\n\n" + kRendered);
}

// Shows that finished turns are handed over separately and not gathered into one text at the end
// of the file.
TEST(TranscriptStream, TurnsLeaveOneByOne) {
    TempDir tmp;
    const std::string id = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 4; ++i) text += call("c" + std::to_string(i), "Bash", "{}") + kResult;
    tolvo::testing::write(tmp / "runs" / id / "transcript.jsonl", text);
    // Holds copies of the views, one entry for each time the callback is called.
    std::vector<std::string> handed;
    transcript::render_to(
        tmp.path(), id, [&](std::string_view s) { handed.emplace_back(s); }, 16);
    // The run's heading and then four turns. With 16-byte pieces each line spans several reads, so
    // the count follows the turns and not the reads.
    ASSERT_EQ(handed.size(), 5u);
    EXPECT_EQ(handed[0], "run " + id + "\n\n");
    EXPECT_EQ(handed[1], "── turn 1 · $0.5000\n  ⏺ Bash {}\n⇒ done\n\n");
    EXPECT_EQ(handed[4], "── turn 4 · $0.5000\n  ⏺ Bash {}\n⇒ done\n\n");
}

// A file that is not valid UTF-8 is refused as a whole, with the same message as a missing one.
// The check must be finished before the first callback, because text once handed over cannot be
// taken back.
TEST(TranscriptStream, NoTranscriptShowsNothing) {
    TempDir tmp;
    const std::string id = "0123456789abcdef";
    const fs::path file = tmp / "runs" / id / "transcript.jsonl";
    // At 8 bytes a piece this filler takes 375 reads, which puts the bad byte long after the point
    // where a heading could already have been handed over.
    const std::string good(3000, 'a');
    const std::pair<const char*, std::string> not_utf8[] = {
        {"a bad byte in the last piece", call("a", "B", "{}") + good + "\xFF\n"},
        {"a character the file ends inside", call("a", "B", "{}") + good + "\xE2\x82"},
        {"an overlong form", "\xC0\xAF\n" + good},
    };
    for (const auto& [name, text] : not_utf8) {
        tolvo::testing::write(file, text);
        bool handed = false;
        try {
            transcript::render_to(
                tmp.path(), id, [&](std::string_view) { handed = true; }, 8);
            // ADD_FAILURE records the fault but does not leave the test, so the remaining cases
            // still run.
            ADD_FAILURE() << name;
        } catch (const tolvo::Error& e) {
            EXPECT_STREQ(e.what(), "run 0123456789abcdef has no transcript (gone, or from before transcripts)") << name;
        }
        // Not even the run's heading may have gone out before the error.
        EXPECT_FALSE(handed) << name;
    }
    // A character cut by a piece's end is whole once the next piece comes.
    tolvo::testing::write(file, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\n");
    // The file is three characters of 3 bytes and a line break. The first piece of 8 ends two
    // bytes into the third character, and that must not count as bad UTF-8. The line is no JSON,
    // so the note about a broken end is the whole output.
    EXPECT_EQ(streamed(tmp.path(), id, 8), "run " + id + "\n\n(the transcript ends mid-line — the run was killed)\n");
    // Something that is not a file is no transcript, and a FIFO does not stall the reader.
    fs::remove(file);
    // Opening a FIFO for reading normally blocks until a writer comes. There is no writer here, so
    // a reader that did not guard against it would hang the test.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_THROW(transcript::render(tmp.path(), id), tolvo::Error);
    fs::remove(file);
    fs::create_directories(file);
    EXPECT_THROW(transcript::render(tmp.path(), id), tolvo::Error);
}

// Without an id a saved run is looked up; with one, only its form is checked. The lambda turns an
// error into text with "error: " before it, so both outcomes can be compared in the same way.
TEST(TranscriptResolve, RunSelection) {
    TempDir tmp;
    auto message = [&](const std::optional<std::string>& id) {
        try {
            return transcript::resolve_run(tmp.path(), id);
        } catch (const tolvo::Error& e) {
            return std::string("error: ") + e.what();
        }
    };
    EXPECT_EQ(message(std::nullopt), "error: no runs yet");
    // An id has 16 lower-case hex digits: this one has 15, and the next one has capitals.
    EXPECT_EQ(message(std::string("0123456789abcde")), "error: not a run id");
    EXPECT_EQ(message(std::string("0123456789ABCDEF")), "error: not a run id");
    EXPECT_EQ(message(std::string("0123456789abcdef")), "0123456789abcdef");  // existence not checked

    auto rec = tolvo::RunRecord::create("00000000000000aa", "r", tolvo::RunMode::Prompt, "", "", "m");
    fs::create_directories(tmp / "runs" / rec.id);
    // The saved record is what makes the run count: before it, the same question gave "no runs
    // yet".
    rec.save(tmp / "runs" / rec.id);
    EXPECT_EQ(message(std::nullopt), "00000000000000aa");
}

// Tabs and line breaks pass, while other control characters, bad bytes and the two Unicode line
// separators become a replacement mark.
TEST(TerminalSafe, ReplacesControlCharactersOnly) {
    struct Case {
        std::string in, out;
    };
    // U+FFFD in UTF-8. One mark stands for one character, not for one byte: the two bytes C2 9B
    // give a single mark.
    const std::string r = "\xEF\xBF\xBD";
    // The em dash, E2 80 94, shares its first two bytes with the separators E2 80 A8 and E2 80 A9,
    // so the third byte has to decide. The "2J" is a literal of its own because a hex escape would
    // otherwise take the 2 as a further digit.
    const Case cases[] = {
        {"plain\ttext\nnext", "plain\ttext\nnext"},
        {"\x1b[31mred\x1b[0m", r + "[31mred" + r + "[0m"},
        {"bell\x07 cr\r del\x7f", "bell" + r + " cr" + r + " del" + r},
        {"c1 \xC2\x9B"
         "2J",
         "c1 " + r + "2J"},
        {"bad \xFF byte", "bad " + r + " byte"},
        {"ls \xE2\x80\xA8 ps \xE2\x80\xA9.", "ls " + r + " ps " + r + "."},
        {"em \xE2\x80\x94 dash ⏺", "em \xE2\x80\x94 dash ⏺"},
    };
    for (const auto& c : cases) EXPECT_EQ(transcript::terminal_safe(c.in), c.out);
}

}  // namespace
