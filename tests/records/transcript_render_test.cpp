// The run log's rendering of transcript lines, the same for both vendors' turns.
#include "records/transcript_render.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvo {
namespace {

// The ellipsis "…" as UTF-8 bytes, the mark expected after a cut text. It comes on top of the
// limit: a command cut to 100 characters is followed by this one more.
const std::string kEll = "\xe2\x80\xa6";

// Each case gives render_event one raw line and compares the whole answer. std::nullopt means that
// the line earns no output, which is not the same as an empty text. Lines that are no JSON object,
// such as plain text or an array, must end there too; an exception would fail the test.
TEST(RenderEventTest, RendersTheEventsWorthALook) {
    // 250 characters exceed both limits in play, 100 for a tool call's command and 200 for a
    // retry's error, so both cases reach the cut.
    const std::string long_cmd(250, 'x');
    const std::string long_err(250, 'e');
    struct Case {
        std::string line;
        std::optional<std::string> out;
    };
    // Waits are rounded to the nearest second: 2600 ms gives 3s, 2400 gives 2s and 591 gives 1s. A
    // missing number counts as 0 and a missing error as empty text, hence the two spaces in "↻  —
    // retrying in 0s". Types are strict: the text "401" adds no HTTP part, and the text "true" in
    // is_error marks no failure.
    const Case cases[] = {
        // Text blocks are joined with one space, inner white space collapsed.
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"First."},{"type":"text","text":"Second\n\n  part."}]}})",
         "· First. Second part."},
        // Text wins over tool calls.
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Look."},{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})",
         "· Look."},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"  "},{"type":"tool_use","name":"Bash","input":{"command":"make test"}}]}})",
         "  Bash make test"},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"src/a.c"}},{"type":"tool_use","name":"Grep","input":{"glob":"*.c"}}]}})",
         "  Read src/a.c, Grep"},
        // The keys are tried in order: file_path before path before command before pattern.
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"X","input":{"pattern":"p","path":"q"}}]}})",
         "  X q"},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":")" +
             long_cmd + R"("}}]}})",
         "  Bash " + std::string(100, 'x') + kEll},
        // A tool call without a text name gives no summary, so nothing.
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":7}]}})", std::nullopt},
        {R"({"type":"assistant","message":{"content":"plain"}})", std::nullopt},
        {R"({"type":"system","subtype":"retry","error":"overloaded","wait_ms":2600})",
         "  ↻ overloaded — retrying in 3s"},
        {R"({"type":"system","subtype":"retry","error":"overloaded","wait_ms":2400})",
         "  ↻ overloaded — retrying in 2s"},
        {R"({"type":"system","subtype":"retry"})", "  ↻  — retrying in 0s"},
        {R"({"type":"system","subtype":"retry","error":")" + long_err + R"(","wait_ms":1000})",
         "  ↻ " + std::string(200, 'e') + kEll + " — retrying in 1s"},
        // The claude program's own retries, as it reports them.
        {R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"retry_delay_ms":591,"error_status":500,"error":"server_error","session_id":"s"})",
         "  ↻ server_error (HTTP 500) — attempt 1/10, retrying in 1s"},
        {R"({"type":"system","subtype":"api_retry","attempt":3,"max_retries":10,"retry_delay_ms":2400,"error_status":null,"error":"unknown"})",
         "  ↻ unknown — attempt 3/10, retrying in 2s"},
        {R"({"type":"system","subtype":"api_retry","error":")" + long_err + R"(","error_status":"401"})",
         "  ↻ " + std::string(200, 'e') + kEll + " — attempt 0/0, retrying in 0s"},
        {R"({"type":"system","subtype":"init"})", std::nullopt},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":false},{"type":"tool_result","is_error":true}]}})",
         "  ! a tool call failed"},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":"true"}]}})", std::nullopt},
        {R"({"type":"result","result":"done","total_cost_usd":0.1})", std::nullopt},
        {R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}})", std::nullopt},
        {"plain text", std::nullopt},
        {"[1,2]", std::nullopt},
    };
    // The cases have no names, so the input line is printed to tell which one failed.
    for (const auto& c : cases) EXPECT_EQ(transcript::render_event(c.line), c.out) << c.line;
}

}  // namespace
}  // namespace tolvo
