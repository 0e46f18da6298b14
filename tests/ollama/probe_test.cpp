// The model probe against the stand-in server: how the names are shared among threads, what
// each model's row says, and what the probe asks.
#include "ollama/probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json.hpp"
#include "support/fake_ollama.hpp"
#include "support/testenv.hpp"

namespace tolvo::ollama {
namespace {

using knowledge::ProbeRow;
using testing::route;

// Each share holds n/4 names rounded up and the last takes what is left, so there can be fewer
// than four: 9 names give a size of 3 and three shares, 13 give a size of 4 and shares of 4, 4, 4
// and 1. No names give no share at all, not an empty one.
TEST(OllamaProbeShares, NamesAreCutIntoAtMostFourSharesInOrder) {
    struct Case {
        std::size_t n;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {0, {}},        {1, {1}},          {3, {1, 1, 1}}, {4, {1, 1, 1, 1}},
        {5, {2, 2, 1}}, {8, {2, 2, 2, 2}}, {9, {3, 3, 3}}, {13, {4, 4, 4, 1}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.n; ++i) names.push_back("m" + std::to_string(i));
        const auto shares = probe_shares(names);
        std::vector<std::size_t> sizes;
        std::vector<std::string> joined;
        for (const auto& s : shares) {
            sizes.push_back(s.size());
            joined.insert(joined.end(), s.begin(), s.end());
        }
        EXPECT_EQ(sizes, c.sizes) << c.n;
        // Joining the shares again must give the input, so no name is lost, doubled or moved.
        EXPECT_EQ(joined, names) << c.n;
    }
}

json::Value answer(int status, const char* body_json) { return testing::json_answer(status, json::parse(body_json)); }

// Scripts a streamed chat answer of two lines, the message and then the end mark. The content is
// quoted here, but the extra members are pasted in as they are, right after it, so they must start
// with a comma and be valid JSON.
json::Value says(const std::string& content, const char* extra_message_members = "") {
    json::Value a = json::Value::object();
    a.set("lines", json::parse(R"([{"message":{"role":"assistant","content":)" + json::quote(content) +
                               extra_message_members + R"(}},{"done":true}])"));
    return a;
}

/// A route for chats with `model` whose body holds every text of `contains`.
json::Value chat(const std::string& model, const std::vector<std::string>& contains, json::Value a) {
    return testing::for_model(route("POST", "/api/chat", std::move(a)), model, contains);
}

json::Value show(const std::string& model, json::Value a) {
    return testing::for_model(route("POST", "/api/show", std::move(a)), model);
}

constexpr const char* kCallsReadFile =
    R"(,"tool_calls":[{"function":{"name":"read_file","arguments":{"path":"Cargo.toml"}}}])";

// Each model name stands for one way a probe can go. Routes with narrower conditions come first,
// because later requests also meet the wider ones: the last chat with "all" holds both
// "frobnicator" and "read_file", and an empty list matches every chat with that model.
TEST(OllamaProbe, EachModelsRowSaysWhatItCouldDo) {
    testing::TempDir tmp;
    testing::scrub_env(tmp / "user");
    // The rows below show what is taken from these details: "completion" is left out of the
    // capabilities, and the context length is found under a key with a prefix.
    const char* tools = R"({"capabilities":["completion","tools"],"model_info":{"x.context_length":131072}})";
    json::Value routes(json::Array{
        show("all", answer(200, tools)),
        chat("all", {"frobnicator"}, says("The package is FROBNICATOR.")),
        chat("all", {"read_file"}, says("", kCallsReadFile)),
        chat("all", {"pong"}, says("Pong!")),
        show("ping", answer(200, R"({"capabilities":["completion","vision"],"parameters":"num_ctx 4096"})")),
        chat("ping", {}, says("ping")),
        chat("paid", {}, answer(402, R"({"error":"needs a subscription"})")),
        chat("broken", {}, answer(500, R"({"error":"boom"})")),
        show("wrongtool", answer(200, tools)),
        chat("wrongtool", {"read_file"}, says("", R"(,"tool_calls":[{"function":{"name":"read"}}])")),
        chat("wrongtool", {}, says("pong")),
        show("toolfails", answer(200, tools)),
        chat("toolfails", {"read_file"}, answer(503, R"({"error":"busy"})")),
        chat("toolfails", {}, says("pong")),
        show("tripfails", answer(200, tools)),
        chat("tripfails", {"frobnicator"}, answer(500, R"({"error":"lost"})")),
        chat("tripfails", {"read_file"}, says("", kCallsReadFile)),
        chat("tripfails", {}, says("pong")),
        chat("nodetails", {}, says("pong")),  // its details answer 404 (no route)
    });
    testing::FakeOllama server(tmp.path(), routes);
    const OllamaEndpoint endpoint(server.url(), "k");

    // The names go in unsorted and the rows must come back sorted. Eight names make four shares of
    // two, so the order cannot depend on which share ends first.
    const std::vector<ProbeRow> rows = probe_all(endpoint, {"tripfails", "ping", "all", "paid", "broken", "wrongtool",
                                                            "toolfails", "nodetails"});
    std::vector<std::string> names;
    for (const ProbeRow& r : rows) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"all", "broken", "nodetails", "paid", "ping", "toolfails", "tripfails",
                                               "wrongtool"}));
    auto row = [&](const std::string& name) {
        for (const ProbeRow& r : rows) {
            if (r.name == name) return r;
        }
        // A missing row comes back empty, so the comparison fails on its name and the test goes
        // on.
        return ProbeRow{};
    };
    // Timings are whatever they were; the rest is fixed.
    auto without_times = [](ProbeRow r) {
        // The reply time must be there exactly when the status is "free". This is checked before
        // both times are cleared for the comparison.
        EXPECT_EQ(r.pong_ms.has_value(), r.status == "free") << r.name;
        r.pong_ms.reset();
        r.tool_ms.reset();
        return r;
    };
    using Caps = std::vector<std::string>;
    // "Pong!" and "FROBNICATOR" both count as right, so neither case nor the closing punctuation
    // matters.
    EXPECT_EQ(without_times(row("all")),
              (ProbeRow{"all", Caps{"tools"}, 131072, "free", "", {}, true, true, {}, true}));
    EXPECT_TRUE(row("all").tool_ms.has_value());
    // A wrong word still leaves the model "free"; only the reply check turns false. Without the
    // "tools" capability the tool results stay unset, which is not the same as false. The context
    // length comes from num_ctx here.
    EXPECT_EQ(without_times(row("ping")), (ProbeRow{"ping", Caps{"vision"}, 4096, "free", "", {}, false, {}, {}, {}}));
    // A 402 has a status of its own and leaves the error text empty, while the 500 below is an
    // error that carries the server's message.
    EXPECT_EQ(without_times(row("paid")), (ProbeRow{"paid", Caps{}, {}, "not_included", "", {}, {}, {}, {}, {}}));
    EXPECT_EQ(without_times(row("broken")),
              (ProbeRow{"broken", Caps{}, {}, "error", "ollama: HTTP 500 (boom)", {}, {}, {}, {}, {}}));
    // A call to another tool counts as a failed tool check, and the last question is then not
    // asked, so its result stays unset. The time is kept, since an answer did arrive.
    EXPECT_EQ(without_times(row("wrongtool")),
              (ProbeRow{"wrongtool", Caps{"tools"}, 131072, "free", "", {}, true, false, {}, {}}));
    EXPECT_TRUE(row("wrongtool").tool_ms.has_value());
    // Here the tool request itself fails: the same false, but no time, and the model stays "free".
    EXPECT_EQ(without_times(row("toolfails")),
              (ProbeRow{"toolfails", Caps{"tools"}, 131072, "free", "", {}, true, false, {}, {}}));
    EXPECT_FALSE(row("toolfails").tool_ms.has_value());
    // The tool call worked and only the question after it failed, so the last result is false, not
    // unset.
    EXPECT_EQ(without_times(row("tripfails")),
              (ProbeRow{"tripfails", Caps{"tools"}, 131072, "free", "", {}, true, true, {}, false}));
    // Missing details do not stop the probe: the model is still asked for its pong, but no tool is
    // tried.
    EXPECT_EQ(without_times(row("nodetails")), (ProbeRow{"nodetails", Caps{}, {}, "free", "", {}, true, {}, {}, {}}));

    // What the probe asked of the model that went all the way.
    std::vector<std::string> asked;
    // Requests of other models may lie in between, so they are picked by the model's name in the
    // body. Those of one model keep their order.
    for (const json::Value& r : server.requests()) {
        const std::string& body = r.find("body")->as_string();
        if (body.find("\"model\":\"all\"") != std::string::npos)
            asked.push_back(r.find("path")->as_string() + " " + body);
    }
    const std::string tool =
        R"("tools":[{"type":"function","function":{"name":"read_file","description":"Read a file from the repository",)"
        R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}}])";
    // The task never names the package. Only the tool result sent back holds "frobnicator", so an
    // answer with that word shows that the model used the result.
    const std::string task =
        R"({"role":"user","content":"Read Cargo.toml with the tool and tell me the package name only."})";
    EXPECT_EQ(
        asked,
        (std::vector<std::string>{
            R"(/api/show {"model":"all"})",
            R"(/api/chat {"model":"all","messages":[{"role":"user","content":"Reply with exactly: pong"}],"stream":true})",
            R"(/api/chat {"model":"all","messages":[)" + task + "]," + tool + R"(,"stream":true})",
            R"(/api/chat {"model":"all","messages":[)" + task +
                R"(,{"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"Cargo.toml"}}}]},)"
                R"({"role":"tool","content":"[package]\nname = \"frobnicator\"\nversion = \"0.3.1\"\n","tool_name":"read_file"}],)" +
                tool + R"(,"stream":true})",
        }));
}

TEST(OllamaProbe, NoModelsNoRows) {
    // Nothing is asked: the endpoint is never used.
    EXPECT_TRUE(probe_all(OllamaEndpoint("http://127.0.0.1:1", std::nullopt), {}).empty());
}

}  // namespace
}  // namespace tolvo::ollama
