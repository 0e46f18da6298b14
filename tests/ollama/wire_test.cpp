// The JSON shapes of the Ollama API: what a request looks like on the wire, and what a
// streamed line and the model list may and may not hold.
#include "ollama/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json.hpp"
#include "support/random_json.hpp"

namespace tolvo::ollama {
namespace {

/// The request's JSON, which the body written a message at a time must equal.
std::string dumped(const ChatRequest& r) {
    const std::string whole = json::dump(to_json(r));
    // Every request passed through here thereby checks both writers. It has to be an EXPECT: the
    // ASSERT macros return without a value and do not compile in a function that returns a string.
    EXPECT_EQ(request_body(r), whole);
    return whole;
}

TEST(OllamaWireWrite, RequestsWriteTheirMembersInOrderAndLeaveOutWhatIsUnset) {
    EXPECT_EQ(dumped(ChatRequest("m", {Message::user("hi")})),
              R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})");
    // An empty message list is still written, unlike empty tools or unset options, which are left
    // out.
    EXPECT_EQ(dumped(ChatRequest("m", {})), R"({"model":"m","messages":[],"stream":true})");

    ChatRequest full("m", {Message::of("system", "be brief"), Message::user("hi")});
    full.tools.push_back(
        ToolSpec::make_function("read_file", "Read a file", json::parse(R"({"type":"object","required":["path"]})")));
    // Differs from leaving `think` unset: false is written out, while an unset value leaves the
    // member off.
    full.think = false;
    full.options.num_ctx = 8192;
    // As a double, 0.7f is about 0.69999999, so the expected 0.7 holds only if the number is
    // written with the shortest digits that identify the float.
    full.options.temperature = 0.7f;
    full.stream = false;
    EXPECT_EQ(dumped(full),
              R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
              R"("tools":[{"type":"function","function":{"name":"read_file","description":"Read a file",)"
              R"("parameters":{"type":"object","required":["path"]}}}],"think":false,)"
              R"("options":{"num_ctx":8192,"temperature":0.7},"stream":false})");
}

TEST(OllamaWireWrite, TheBodyWrittenAMessageAtATimeIsTheRequestsJson) {
    // The fixed seed makes the rounds repeat from run to run, so the round number printed on a
    // failure is enough to find the request again.
    std::mt19937 rng(20261218);
    for (int round = 0; round < 300; ++round) {
        std::vector<Message> messages;
        // Gives 0 to 4 messages, so the empty list and the commas between several messages both
        // come up. The loops for tool calls and images include zero in the same way.
        for (std::size_t i = rng() % 5; i > 0; --i) {
            Message m = Message::of(testing::random_json_text(rng), testing::random_json_text(rng));
            if (rng() % 3 == 0) m.thinking = testing::random_json_text(rng);
            for (std::size_t c = rng() % 4; c > 0; --c) {
                m.tool_calls.push_back(
                    ToolCall{FunctionCall{testing::random_json_text(rng), testing::random_json_value(rng)}});
            }
            if (rng() % 3 == 0) m.tool_name = testing::random_json_text(rng);
            for (std::size_t k = rng() % 3; k > 0; --k) m.images.push_back(testing::random_json_text(rng));
            messages.push_back(std::move(m));
        }
        ChatRequest r(testing::random_json_text(rng), std::move(messages));
        if (rng() % 2 == 0)
            r.tools.push_back(ToolSpec::make_function(testing::random_json_text(rng), testing::random_json_text(rng),
                                                      testing::random_json_value(rng)));
        // Two draws: the first sets `think` in about a third of the rounds, the second picks its
        // value, so unset, true and false all have a chance to occur.
        if (rng() % 3 == 0) r.think = rng() % 2 == 0;
        if (rng() % 3 == 0) r.options.num_ctx = rng() % 100000;
        r.stream = rng() % 4 != 0;
        // Compares the text byte for byte, so member order and escaping have to agree as well as
        // the values.
        EXPECT_EQ(request_body(r), json::dump(to_json(r))) << round;
    }
}

TEST(OllamaWireWrite, OptionsAreWrittenOnlyWhenOneIsSet) {
    struct Case {
        ChatOptions options;
        std::string want;  ///< the options member, or "" for none
    };
    // Zero is a set value and is written. Floats keep a fraction or an exponent, as in 1.0, and
    // the largest float comes out in its short form. JSON has no NaN or infinity, so these become
    // null, but the options member is still there.
    const Case cases[] = {
        {{}, ""},
        {{.num_ctx = 0}, R"({"num_ctx":0})"},
        {{.temperature = 0.1f}, R"({"temperature":0.1})"},
        {{.temperature = 1.0f}, R"({"temperature":1.0})"},
        {{.temperature = 3.4028235e38f}, R"({"temperature":3.4028235e38})"},
        {{.temperature = std::numeric_limits<float>::quiet_NaN()}, R"({"temperature":null})"},
        {{.temperature = std::numeric_limits<float>::infinity()}, R"({"temperature":null})"},
    };
    for (const Case& c : cases) {
        ChatRequest r("m", {});
        r.options = c.options;
        const json::Value v = to_json(r);
        const json::Value* options = v.find("options");
        // A null pointer from find means the member was left out, which the cases spell as an
        // empty string.
        EXPECT_EQ(options ? json::dump(*options) : "", c.want);
    }
}

TEST(OllamaWireWrite, MessagesKeepThinkingToolCallsAndArgumentsAsGiven) {
    Message tool = Message::of("tool", "[package]\n");
    tool.tool_name = "read_file";
    EXPECT_EQ(json::dump(to_json(tool)), R"({"role":"tool","content":"[package]\n","tool_name":"read_file"})");

    ChatReply reply;
    reply.content = "calling";
    // The number keeps its value, not its spelling: 1.50 is read and written back as 1.5.
    reply.tool_calls.push_back(ToolCall{FunctionCall{"read_file", json::parse(R"({"path":"a","n":1.50})")}});
    // Arguments need not be an object; a plain string goes out as a string.
    reply.tool_calls.push_back(ToolCall{FunctionCall{"bash", json::Value("ls")}});
    // The reply has no thinking yet, so the message must not have that member either; it appears
    // once the reply sets it below.
    EXPECT_EQ(json::dump(to_json(Message::assistant_from(reply))),
              R"({"role":"assistant","content":"calling","tool_calls":[)"
              R"({"function":{"name":"read_file","arguments":{"path":"a","n":1.5}}},)"
              R"({"function":{"name":"bash","arguments":"ls"}}]})");

    reply.thinking = "hmm";
    EXPECT_EQ(to_json(Message::assistant_from(reply)).find("thinking")->as_string(), "hmm");
    Message empty_thought = Message::user("x");
    // Empty but set, so it is written as "". Only an unset value leaves the member out.
    empty_thought.thinking = "";
    empty_thought.images = {"aGk="};
    EXPECT_EQ(json::dump(to_json(empty_thought)), R"({"role":"user","content":"x","thinking":"","images":["aGk="]})");
}

TEST(OllamaWireRead, AChunkReadsByTheRules) {
    // Members that the checks below do not look at, such as total_duration, do no harm. A null
    // `thinking` reads as unset, and a function without arguments gets a null value, not an empty
    // object.
    const Chunk c = read_chunk(json::parse(
        R"({"model":"m","created_at":"t","message":{"role":"assistant","content":"hi","thinking":null,)"
        R"("tool_calls":[{"function":{"name":"bash","arguments":{"command":"ls"}}},{"function":{"name":"x"}}]},)"
        R"("done":true,"done_reason":"stop","prompt_eval_count":12,"eval_count":34,"total_duration":5})"));
    // ASSERT, because the lines below dereference the message; the size check on tool_calls guards
    // the indexing in the same way.
    ASSERT_TRUE(c.message);
    EXPECT_EQ(c.message->content, "hi");
    EXPECT_FALSE(c.message->thinking);
    ASSERT_EQ(c.message->tool_calls.size(), 2u);
    EXPECT_EQ(json::dump(c.message->tool_calls[0].function.arguments), R"({"command":"ls"})");
    EXPECT_TRUE(c.message->tool_calls[1].function.arguments.is_null());
    EXPECT_TRUE(c.done);
    EXPECT_EQ(c.done_reason, "stop");
    EXPECT_EQ(c.prompt_eval_count, 12u);
    EXPECT_EQ(c.eval_count, 34u);

    // Missing content reads as an empty string and missing `done` as false, while null is accepted
    // for error and eval_count and leaves them unset.
    const Chunk bare = read_chunk(json::parse(R"({"message":{"role":"assistant"},"error":null,"eval_count":null})"));
    EXPECT_EQ(bare.message->content, "");
    EXPECT_FALSE(bare.done);
    EXPECT_FALSE(bare.error);
    EXPECT_FALSE(bare.eval_count);
    EXPECT_FALSE(read_chunk(json::parse(R"({"message":null})")).message);
}

TEST(OllamaWireRead, AWrongMemberMakesTheWholeValueUnreadable) {
    // Null is not accepted everywhere: done, role, content, tool_calls and images refuse it. A
    // message needs a role, a tool call needs a function and a function needs a name. Counts must
    // be non-negative integers, so 1.0 is refused like -1.
    const char* unreadable[] = {
        R"({"done":null})",
        R"({"done":"true"})",
        R"({"eval_count":-1})",
        R"({"eval_count":1.0})",
        R"({"done_reason":5})",
        R"({"message":{"content":"no role"}})",
        R"({"message":{"role":null}})",
        R"({"message":{"role":"assistant","content":null}})",
        R"({"message":{"role":"assistant","tool_calls":null}})",
        R"({"message":{"role":"assistant","tool_calls":{}}})",
        R"({"message":{"role":"assistant","images":[1]}})",
        R"({"message":{"role":"assistant","images":null}})",
        R"({"message":{"role":"assistant","tool_calls":[{"function":{"arguments":{}}}]}})",
        R"({"message":{"role":"assistant","tool_calls":[{}]}})",
        R"({"message":"hi"})",
        R"([])",
    };
    // The parse sits inside the macro and throws the same type as read_chunk, so a text added here
    // has to be well-formed JSON; otherwise the case passes without reaching read_chunk.
    for (const char* text : unreadable) EXPECT_THROW(read_chunk(json::parse(text)), json::ParseError) << text;
    // A repeated member is refused by the reader itself.
    EXPECT_THROW(json::parse(R"({"done":true,"done":false})"), json::ParseError);
}

TEST(OllamaWireRead, TheModelListReadsByTheRules) {
    // The second model has no size, which reads as 0, and a null modified_at, which reads as
    // unset. Members such as digest and other do not make the list unreadable.
    const Tags t = read_tags(json::parse(R"({"models":[{"name":"b","size":5,"modified_at":"2025-01-01","digest":"x"},)"
                                         R"({"name":"a","modified_at":null}],"other":1})"));
    ASSERT_EQ(t.models.size(), 2u);
    EXPECT_EQ(t.models[0].name, "b");
    EXPECT_EQ(t.models[0].size, 5u);
    EXPECT_EQ(t.models[0].modified_at, "2025-01-01");
    EXPECT_EQ(t.models[1].size, 0u);
    EXPECT_FALSE(t.models[1].modified_at);
    // A missing list is an empty one, whereas "models":null below is an error.
    EXPECT_TRUE(read_tags(json::parse("{}")).models.empty());

    // A single bad entry fails the whole list instead of being skipped. The last two texts are
    // valid JSON but no objects, and are refused as well.
    const char* unreadable[] = {
        R"({"models":"x"})",
        R"({"models":null})",
        R"({"models":[{"size":1}]})",
        R"({"models":[{"name":"a","size":-1}]})",
        R"({"models":[{"name":null}]})",
        R"("models")",
        R"(5)",
    };
    for (const char* text : unreadable) EXPECT_THROW(read_tags(json::parse(text)), json::ParseError) << text;
}

}  // namespace
}  // namespace tolvo::ollama
