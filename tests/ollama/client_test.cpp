// The Ollama client against the stand-in server of tests/fakes: what each request carries,
// what every kind of answer becomes, the streamed chat line by line, a model's details and the
// model list.
#include "ollama/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "ollama/client_error.hpp"
#include "ollama/line_reader.hpp"
#include "support/fake_ollama.hpp"
#include "support/testenv.hpp"

namespace tolvo::ollama {
namespace {

using testing::content_line;
using testing::done_line;
using testing::json_answer;
using testing::route;
using testing::stream_answer;

// The body is given as text, so a test can serve an empty body, plain words or HTML. Without a
// third argument the answer has an empty headers object.
json::Value answer_body(int status, const std::string& body, json::Value headers = json::Value::object()) {
    json::Value a = json::Value::object();
    a.set("status", status);
    a.set("body", body);
    a.set("headers", std::move(headers));
    return a;
}

/// A chat route for requests to model `model`.
json::Value chat_route(const std::string& model, json::Value answer) {
    return testing::for_model(route("POST", "/api/chat", std::move(answer)), model);
}

// Builds an object with a single header, in the form answer_body takes.
json::Value headers(const std::string& name, const std::string& value) {
    json::Value h = json::Value::object();
    h.set(name, value);
    return h;
}

/// The pieces a sink received, as "C:text", "T:text" or "F:function name".
struct Recorded {
    std::vector<std::string> pieces;
    // The returned sink holds a pointer to this record, so the record must stay in place and
    // outlive each call that uses the sink. The texts are copied into new strings, which keeps
    // them usable after the delta is gone. The tool call pointer is followed only for a delta of
    // that kind.
    ChatSink sink() {
        return [this](const ChatDelta& d) {
            switch (d.kind) {
            case ChatDelta::Kind::Content: pieces.push_back("C:" + std::string(d.text)); break;
            case ChatDelta::Kind::Thinking: pieces.push_back("T:" + std::string(d.text)); break;
            case ChatDelta::Kind::ToolCall: pieces.push_back("F:" + d.tool_call->function.name); break;
            }
        };
    }
};

// Runs the work and returns a copy of the OllamaError it threw, so a test can check several of its
// properties. Another exception type passes through and fails the test. When nothing is thrown the
// failure is recorded without stopping, because FAIL() cannot be used in a function that returns a
// value, and the placeholder "none" lets the caller's checks run on.
OllamaError failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const OllamaError& e) {
        return e;
    }
    ADD_FAILURE() << "no OllamaError";
    return OllamaError::transport("none");
}

class OllamaClientFake : public ::testing::Test {
protected:
    void SetUp() override { testing::scrub_env(tmp / "user"); }

    // Reads the URL from the running server, so start() has to come first: until then the server
    // pointer is null. Passing nullopt gives a client without a key.
    OllamaClient client(std::optional<std::string> key = "sekrit") {
        return OllamaClient(OllamaEndpoint(server->url(), key), std::chrono::seconds(30));
    }

    // Replaces the server the fixture holds. Tests that need other routes on a running server use
    // set_routes() instead.
    void start(json::Value routes) { server = std::make_unique<testing::FakeOllama>(tmp.path(), routes); }

    // Members are destroyed in reverse order, so the server, declared after the directory, goes
    // before the directory it was given. Swapping the two would remove the directory under a
    // running server.
    testing::TempDir tmp;
    std::unique_ptr<testing::FakeOllama> server;
};

TEST_F(OllamaClientFake, RequestsCarryTheUserAgentTheKeyAndTheirBody) {
    // The models come in the order b, a, and only one has a size, so neither sorting nor a
    // required size would get through.
    json::Value tags = json::parse(R"({"models":[{"name":"b"},{"name":"a","size":3}]})");
    // The 7 is not a string. It is expected to be left out of the capabilities, without failing
    // the whole answer.
    json::Value show = json::parse(R"({"capabilities":["completion","tools",7]})");
    start(json::Value(json::Array{route("GET", "/api/tags", json_answer(200, tags)),
                                  route("POST", "/api/show", json_answer(200, show))}));

    // The key is given with blanks and a line end around it and must arrive as "Bearer sekrit". A
    // line end left inside a header value would break the request.
    const Tags list = client(" sekrit \n").tags();
    ASSERT_EQ(list.models.size(), 2u);
    EXPECT_EQ(list.models[0].name, "b");  // as the server lists them
    EXPECT_EQ(client(std::nullopt).show("a:1").capabilities, (std::vector<std::string>{"completion", "tools"}));

    // The requests are looked up by position, the model list first and the details second, so the
    // order of the two calls above matters. The header references below point into this vector,
    // which has to stay alive while they are used.
    const std::vector<json::Value> requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].find("method")->as_string(), "GET");
    EXPECT_EQ(requests[0].find("path")->as_string(), "/api/tags");
    const json::Value& h0 = *requests[0].find("headers");
    EXPECT_EQ(h0.find("user-agent")->as_string(), "tolvo-ollama/0.1.0");
    EXPECT_EQ(h0.find("authorization")->as_string(), "Bearer sekrit");
    EXPECT_EQ(requests[0].find("body")->as_string(), "");

    const json::Value& h1 = *requests[1].find("headers");
    EXPECT_EQ(requests[1].find("method")->as_string(), "POST");
    EXPECT_EQ(requests[1].find("path")->as_string(), "/api/show");
    EXPECT_EQ(h1.find("authorization"), nullptr);  // no key, no header
    EXPECT_EQ(h1.find("content-type")->as_string(), "application/json");
    // The body is compared as exact text, so extra members or blanks would fail here.
    EXPECT_EQ(requests[1].find("body")->as_string(), R"({"model":"a:1"})");
}

TEST_F(OllamaClientFake, EveryAnswerThatIsNotASuccessBecomesItsKind) {
    // Trimmed, the body starts with the 6 characters of "<html>". The message is cut at 200
    // characters, which leaves room for 194 of the 1000 letters, the number expected below.
    const std::string html = "  \n<html>" + std::string(1000, 'h') + "</html>";
    struct Case {
        json::Value answer;
        std::string display;
    };
    // A row's position is its path, so the first row is served at /c/0. The two checks after the
    // loop name /c/4 (the 429 with 7 seconds) and /c/10 (the empty 503) and must be changed when a
    // row is put in before them. An "error" member that is text becomes the message with its
    // blanks kept, even when it is empty; when it is a number, the whole body is shown. A
    // Retry-After that is not a whole number of seconds is dropped, but the kind of failure stays.
    const std::vector<Case> cases = {
        {json_answer(401, json::parse(R"({"error":"unauthorized"})")),
         "ollama: not authorized (unauthorized) — set OLLAMA_API_KEY"},
        {answer_body(403, "  forbidden \n"), "ollama: not authorized (forbidden) — set OLLAMA_API_KEY"},
        {json_answer(402, json::parse(R"({"error":"this model requires a subscription"})")),
         "ollama: model not in this plan (this model requires a subscription)"},
        {json_answer(404, json::parse(R"({"error":"model \"x\" not found"})")),
         "ollama: not found (model \"x\" not found)"},
        {answer_body(429, "slow down", headers("Retry-After", "7")), "ollama: rate limited, retry in 7s (slow down)"},
        {answer_body(429, "slow down", headers("Retry-After", " +7 ")),
         "ollama: rate limited, retry in 7s (slow down)"},
        {answer_body(429, "slow down", headers("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT")),
         "ollama: rate limited (slow down)"},
        {answer_body(429, "", headers("Retry-After", "1.5")), "ollama: rate limited ()"},
        {answer_body(429, "", headers("Retry-After", "-1")), "ollama: rate limited ()"},
        {answer_body(500, html), "ollama: HTTP 500 (<html>" + std::string(194, 'h') + ")"},
        {answer_body(503, ""), "ollama: HTTP 503 ()"},
        {json_answer(500, json::parse(R"({"error":7})")), R"(ollama: HTTP 500 ({"error": 7}))"},
        {json_answer(500, json::parse(R"({"error":""})")), "ollama: HTTP 500 ()"},
        {json_answer(400, json::parse(R"({"error":"  keeps its blanks  "})")),
         "ollama: HTTP 400 (  keeps its blanks  )"},
        // No redirect is followed: its status is the answer.
        {answer_body(302, "", headers("Location", "http://127.0.0.1:1/elsewhere")), "ollama: HTTP 302 ()"},
        {answer_body(307, "", headers("Location", "/api/tags")), "ollama: HTTP 307 ()"},
    };
    json::Value routes = json::Value::array();
    for (std::size_t i = 0; i < cases.size(); ++i)
        routes.push(route("GET", "/c/" + std::to_string(i), cases[i].answer));
    // The routes are complete before the server starts, and one client then makes all the
    // requests.
    start(routes);
    const OllamaClient c = client();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const OllamaError e = failure_of([&] { c.send_json(c.request("GET", "/c/" + std::to_string(i))); });
        EXPECT_EQ(e.display(), cases[i].display) << i;
    }
    // Counted before the two further requests below, which would raise the number. Following the
    // 307 to /api/tags would have reached this same server and added a request here.
    EXPECT_EQ(server->requests().size(), cases.size());  // nothing followed a redirect

    const OllamaError limited = failure_of([&] { c.send_json(c.request("GET", "/c/4")); });
    EXPECT_EQ(limited.kind(), OllamaError::Kind::RateLimited);
    EXPECT_EQ(limited.retry_after(), RetryAfter(7));
    // The same failures come out of send(), which does not parse the body, as out of send_json().
    EXPECT_EQ(failure_of([&] { c.send(c.request("GET", "/c/10")); }).status(), 503);
}

TEST_F(OllamaClientFake, SuccessesAndWhatIsNotJson) {
    json::Value routes = json::Value::array();
    routes.push(route("GET", "/no-content", answer_body(204, "")));
    routes.push(route("GET", "/text", answer_body(200, "hello")));
    routes.push(route("GET", "/api/tags", json_answer(200, json::parse(R"({"models":"x"})"))));
    // The body is one blank repeated 32 MiB + 1 times, a single byte over the cap. Blanks alone
    // are not valid JSON either, so the message expected below also shows that the size is judged
    // before the parser is.
    json::Value big = json::Value::object();
    big.set("repeat", json::Value(json::Array{json::Value(" "), json::Value((32u << 20) + 1)}));
    routes.push(route("GET", "/big", big));
    // At 40 MiB this body is over the cap too, yet the caller must get the HTTP failure with the
    // first 200 characters and not the complaint about size.
    json::Value big_error = json::Value::object();
    big_error.set("status", 500);
    big_error.set("repeat", json::Value(json::Array{json::Value("x"), json::Value(40u << 20)}));
    routes.push(route("GET", "/big-error", big_error));
    start(routes);
    const OllamaClient c = client();

    // A 204 is a success without a body: send() hands back the response, and reading it gives an
    // empty string.
    HttpResponse empty = c.send(c.request("GET", "/no-content"));
    EXPECT_EQ(empty.status(), 204);
    EXPECT_EQ(empty.read_all(100), "");

    // The body "hello" came with status 200, so the failure is one of protocol and not of HTTP.
    // Only the start of the position is checked, since the rest is the parser's wording.
    const OllamaError text = failure_of([&] { c.send_json(c.request("GET", "/text")); });
    EXPECT_EQ(text.kind(), OllamaError::Kind::Protocol);
    EXPECT_NE(text.detail().find("line 1 column"), std::string::npos) << text.detail();

    // This answer is valid JSON of the wrong shape. The server writes a blank after the colon,
    // {"models": "x"}, so the closing quote of the string stands at column 14, the place the
    // message names.
    const OllamaError shape = failure_of([&] { c.tags(); });
    EXPECT_EQ(shape.kind(), OllamaError::Kind::Protocol);
    EXPECT_EQ(shape.display(),
              "ollama: unexpected answer (invalid type: string \"x\", expected a sequence at line 1 column 14)");

    EXPECT_EQ(failure_of([&] { c.send_json(c.request("GET", "/big")); }).display(),
              "ollama: unexpected answer (the answer is larger than 32 MiB)");
    // An error body is read only as far as its message needs.
    EXPECT_EQ(failure_of([&] { c.send(c.request("GET", "/big-error")); }).display(),
              "ollama: HTTP 500 (" + std::string(200, 'x') + ")");
}

TEST_F(OllamaClientFake, AnAnswerWhoseParsedFormWouldPassTheCapIsRefused) {
    // 4 MiB of tiny entries: parsed, many times more.
    std::string entries = R"({"name":"m"})";
    while (entries.size() < (4u << 20)) entries += R"(,{"name":"m"})";
    // Each entry takes 13 bytes with its comma, so 4 MiB hold about 322,600 of them. The text is
    // well within 32 MiB, but the estimate for the parsed form passes the cap as soon as an entry
    // counts for more than about 104 bytes.
    json::Value tiny = json::Value::object();
    tiny.set("body", R"({"models":[)" + entries + "]}");
    json::Value few = json::Value::object();
    few.set("body", R"({"models":[{"name":"a"},{"name":"b"}]})");
    start(json::Value(json::Array{route("GET", "/api/tags", tiny), route("GET", "/few/api/tags", few)}));
    EXPECT_EQ(failure_of([&] { client().tags(); }).display(),
              "ollama: unexpected answer (the answer is larger than 32 MiB)");
    // The same shape with two entries is accepted, so it is the number of entries that is refused
    // above. The endpoint has a path of its own, and /api/tags is appended to it, giving the route
    // /few/api/tags.
    const OllamaClient at_few(OllamaEndpoint(server->url() + "/few", std::nullopt), std::chrono::seconds(30));
    EXPECT_EQ(at_few.tags().models.size(), 2u);
}

TEST_F(OllamaClientFake, NoAnswerIsATransportFailure) {
    start(json::Value::array());
    const OllamaError unusable = failure_of([&] {
        // The client is built inside the checked work, so the test holds whether the unusable
        // endpoint is refused on construction or on the first request.
        const OllamaClient c(OllamaEndpoint("/", "k"), std::chrono::seconds(5));
        c.tags();
    });
    EXPECT_EQ(unusable.kind(), OllamaError::Kind::Transport);
    // The message is meant to be read by a person and must not carry the address that was asked
    // for.
    EXPECT_EQ(unusable.display().find("/api/tags"), std::string::npos) << unusable.display();

    // A port nothing listens on: the server is started and gone again.
    std::string gone;
    {
        // The directory is declared before the server and so outlives it. Both are gone at the
        // closing brace, and only the copied URL remains.
        testing::TempDir other;
        testing::FakeOllama brief(other.path(), json::Value::array());
        gone = brief.url();
    }
    const OllamaError refused = failure_of(
        [&] { OllamaClient(OllamaEndpoint(gone, "k"), std::chrono::seconds(5)).tags(); });
    EXPECT_EQ(refused.kind(), OllamaError::Kind::Transport);
    EXPECT_EQ(refused.display().find("http://"), std::string::npos) << refused.display();
}

TEST_F(OllamaClientFake, AChatStreamsItsPiecesInOrder) {
    // Parses the text into an object, which the server sends as one line of its own. Items given
    // as strings are sent as they are, so those carry their own line ends.
    auto line = [](const char* json_text) { return json::parse(json_text); };
    struct Case {
        std::string model;
        json::Value answer;
        std::vector<std::string> pieces;
        std::string content;  ///< the reply's, when it succeeds
        std::uint64_t in = 0, out = 0;
        std::optional<std::string> reason;
        std::string error;  ///< how the failure's display text begins; "" for success
        // Rows that expect a failure and name no kind mean Transport: a stream that ends early,
        // one that breaks off, and bytes that are not UTF-8. For a success the field is not looked
        // at.
        OllamaError::Kind kind = OllamaError::Kind::Transport;
    };
    // A stream may end only after a chunk with `done`. Both a stream cut short after some pieces
    // and one with no lines at all give this text.
    const std::string no_done = "ollama: the stream ended before `done`";
    // Pieces handed out before a failure stay handed out, so "undone" still lists C:a and C:b. In
    // "order" one chunk gives its content, its thinking and then its calls, and empty texts give
    // no piece. That row has two done lines: the later one replaces all the figures, so eval_count
    // falls from 1 to 0 and the reason from "first" to none, and the content between them still
    // counts. In "blanks" the last line has no line end and is still read. In "chunkerror" the
    // message beside the error is not handed out.
    const std::vector<Case> cases = {
        {"three",
         stream_answer(
             json::Value(json::Array{content_line("a"), content_line("b"), content_line("c"), done_line(12, 34)})),
         {"C:a", "C:b", "C:c"},
         "abc",
         12,
         34,
         "stop",
         ""},
        {"nocounts",
         stream_answer(json::Value(json::Array{content_line("x"), line(R"({"done":true})")})),
         {"C:x"},
         "x",
         0,
         0,
         std::nullopt,
         ""},
        {"blanks",
         stream_answer(json::Value(json::Array{json::Value("\n   \n"),
                                               json::Value("  {\"message\":{\"role\":\"a\",\"content\":\"x\"}}  \r\n"),
                                               json::Value("\r\n"), json::Value("{\"done\":true}")})),
         {"C:x"},
         "x",
         0,
         0,
         std::nullopt,
         ""},
        {"order",
         stream_answer(json::Value(json::Array{
             line(
                 R"({"message":{"role":"assistant","content":"c","thinking":"t","tool_calls":[{"function":{"name":"f1"}},{"function":{"name":"f2","arguments":{}}}]}})"),
             line(R"({"message":{"role":"assistant","content":"","thinking":""}})"),
             line(R"({"done":true,"done_reason":"first","eval_count":1})"), content_line("late"),
             line(R"({"done":true,"done_reason":null,"prompt_eval_count":5})")})),
         {"C:c", "T:t", "F:f1", "F:f2", "C:late"},
         "clate",
         5,
         0,
         std::nullopt,
         ""},
        {"undone",
         stream_answer(json::Value(json::Array{content_line("a"), content_line("b")})),
         {"C:a", "C:b"},
         "",
         0,
         0,
         {},
         no_done},
        {"empty", stream_answer(json::Value::array()), {}, "", 0, 0, {}, no_done},
        {"broken", stream_answer(json::Value(json::Array{content_line("a")}), true), {"C:a"}, "", 0, 0, {}, "ollama: "},
        {"notjson",
         stream_answer(json::Value(json::Array{content_line("a"), json::Value("nope\n"), done_line(1, 1)})),
         {"C:a"},
         "",
         0,
         0,
         {},
         "ollama: unexpected answer (bad stream line: ",
         OllamaError::Kind::Protocol},
        {"trailing",
         stream_answer(json::Value(json::Array{json::Value("{\"done\":true} {}\n")})),
         {},
         "",
         0,
         0,
         {},
         "ollama: unexpected answer (bad stream line: ",
         OllamaError::Kind::Protocol},
        {"chunkerror",
         stream_answer(json::Value(json::Array{
             line(R"({"error":"model crashed","message":{"role":"assistant","content":"x"}})"), done_line(1, 1)})),
         {},
         "",
         0,
         0,
         {},
         "ollama: HTTP 500 (model crashed)",
         OllamaError::Kind::Http},
        {"notutf8",
         stream_answer(json::Value(json::Array{content_line("a"), json::parse(R"({"hex":"ff0a"})"), done_line(1, 1)})),
         {"C:a"},
         "",
         0,
         0,
         {},
         "ollama: stream did not contain valid UTF-8"},
        {"missing",
         json_answer(404, json::parse(R"({"error":"model \"missing\" not found, try pulling it first"})")),
         {},
         "",
         0,
         0,
         {},
         "ollama: not found (model \"missing\" not found, try pulling it first)",
         OllamaError::Kind::NotFound},
    };
    json::Value routes = json::Value::array();
    // All the chats post to the same path, so the model name in the body picks the answer. The
    // names in the table therefore have to differ.
    for (const Case& c : cases) routes.push(chat_route(c.model, c.answer));
    start(routes);
    const OllamaClient client_ = client();
    for (const Case& c : cases) {
        Recorded got;
        try {
            // If a row that expects a failure gets a reply, the first check below fails, since its
            // error text is not empty.
            const ChatReply reply = client_.chat(ChatRequest(c.model, {Message::user("hi")}), got.sink());
            EXPECT_EQ(c.error, "") << c.model;
            EXPECT_EQ(reply.content, c.content) << c.model;
            EXPECT_EQ(reply.prompt_eval_count, c.in) << c.model;
            EXPECT_EQ(reply.eval_count, c.out) << c.model;
            EXPECT_EQ(reply.done_reason, c.reason) << c.model;
        } catch (const OllamaError& e) {
            // Only the beginning is compared, as some texts end in the words of the parser or the
            // system. The test for an empty error is needed because every string starts with the
            // empty one, and a success row that failed would otherwise pass.
            EXPECT_TRUE(!c.error.empty() && e.display().starts_with(c.error)) << c.model << ": " << e.display();
            EXPECT_EQ(e.kind(), c.kind) << c.model;
        }
        // Outside the try block, so the pieces are checked for failed chats as well as for
        // successful ones.
        EXPECT_EQ(got.pieces, c.pieces) << c.model;
    }
    const std::vector<json::Value> requests = server->requests();
    // The first request belongs to the first row. A chat asks for a stream, and members that were
    // not set are left out of the body.
    EXPECT_EQ(requests.at(0).find("body")->as_string(),
              R"({"model":"three","messages":[{"role":"user","content":"hi"}],"stream":true})");
}

TEST_F(OllamaClientFake, AChatReachesTheSinkWhileTheAnswerIsStillComing) {
    // The server holds back the rest of its answer until the sink has seen the first piece.
    const std::filesystem::path gate = tmp / "first-piece-seen";
    // This item stands between the two pieces and makes the server wait until the named file
    // exists.
    json::Value gated = json::Value::object();
    gated.set("gate", gate.string());
    start(json::Value(
        json::Array{chat_route("m", stream_answer(json::Value(json::Array{content_line("Hel"), gated,
                                                                          content_line("lo"), done_line(1, 2)})))}));
    std::vector<std::string> pieces;
    const ChatReply reply = client().chat(ChatRequest("m", {Message::user("hi")}), [&](const ChatDelta& d) {
        // The file is written on the first piece only, so this test must come before the piece is
        // stored. A client that collected the whole answer first would not get here while the
        // server waits; the server would then leave a note, which the last check reports.
        if (pieces.empty()) testing::write(gate, "");
        pieces.emplace_back(d.text);
    });
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
    EXPECT_EQ(reply.content, "Hello");
    EXPECT_TRUE(server->notes().empty()) << "the first piece waited for the end of the answer";
}

TEST_F(OllamaClientFake, ALineLongerThan32MiBEndsTheChat) {
    // One line of 32 MiB + 1 letters, followed by its line end and a proper done line. The letters
    // are not JSON, so the expected text also shows that the length is checked before the line is
    // parsed.
    json::Value huge = json::Value::object();
    huge.set("repeat", json::Value(json::Array{json::Value("x"), json::Value((32u << 20) + 1)}));
    start(json::Value(json::Array{
        chat_route("m", stream_answer(json::Value(json::Array{huge, json::Value("\n"), done_line(1, 1)})))}));
    EXPECT_EQ(failure_of([&] { client().chat(ChatRequest("m", {}), [](const ChatDelta&) {}); }).display(),
              "ollama: unexpected answer (a stream line is larger than 32 MiB)");
}

/// A stream that would grow without end: `unit` over and over, never `done`.
struct EndlessShape {
    std::string name;
    std::string unit;
    std::string error;  ///< what ends it, at a limit of 1 MiB
};

// The shapes differ in what they make a reader hold: many small calls, deep or wide arguments,
// short texts, or nothing at all. Blank lines and empty objects leave nothing in the reply, so a
// cap that counted only what is kept would let them run on; the bytes read have to count too.
std::vector<EndlessShape> endless_shapes() {
    const std::string cap = "ollama: unexpected answer (the answer is larger than 1 MiB)";
    // The smallest call there is, with an empty name and the number 0 as arguments. Kept as a
    // ToolCall it takes more memory than these few bytes, so counting text alone would fall short.
    const std::string call = R"({"function":{"name":"","arguments":0}})";
    std::string calls = call;
    for (int i = 1; i < 20; ++i) calls += "," + call;
    std::string keys;
    // Gives "k0":0,"k1":0 and so on up to k99. The comma is left out before the first key.
    for (int i = 0; i < 100; ++i) keys += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    std::string nested = "[]";
    for (int i = 1; i < 100; ++i) nested += ",[]";
    auto calls_line = [](const std::string& list) {
        return R"({"message":{"role":"assistant","content":"","tool_calls":[)" + list + "]}}\n";
    };
    // The last shape has no line end, so it is the only one stopped by the limit on a single line;
    // it gets that message and not the one about the answer.
    return {
        {"minimal tool calls", calls_line(call), cap},
        {"twenty minimal tool calls a line", calls_line(calls), cap},
        {"tool calls of many keys", calls_line(R"({"function":{"name":"Bash","arguments":{)" + keys + "}}}"), cap},
        {"tool calls of many elements", calls_line(R"({"function":{"name":"Bash","arguments":[)" + nested + "]}}"),
         cap},
        {"blank lines", "\n", cap},
        {"lines of blanks", " \t \r\n", cap},
        {"empty chunks", "{\"message\":{\"role\":\"assistant\",\"content\":\"\"}}\n", cap},
        {"empty objects", "{}\n", cap},
        {"done chunks", "{\"done\":true}\n", cap},
        {"tiny content pieces", "{\"message\":{\"role\":\"assistant\",\"content\":\"x\"}}\n", cap},
        {"tiny thinking pieces", "{\"message\":{\"role\":\"assistant\",\"content\":\"\",\"thinking\":\"x\"}}\n", cap},
        {"content of 64 KiB a line", json::dump(content_line(std::string(64 << 10, 'x'))) + "\n", cap},
        {"one endless line", "x", "ollama: unexpected answer (a stream line is larger than 1 MiB)"},
    };
}

/// What a sink was handed, as a reply keeps it.
struct KeptBySink {
    std::size_t bytes = 0;
    ChatSink sink() {
        // A tool call is counted by kept_cost() and not by its text, so that the sum can be held
        // against the same limit as the reply. The lambda points at this object, which has to
        // outlive the sink.
        return [this](const ChatDelta& d) {
            bytes += d.kind == ChatDelta::Kind::ToolCall ? kept_cost(*d.tool_call) : d.text.size();
        };
    }
};

TEST(OllamaChatEndless, EveryShapeOfEndlessStreamEndsAtTheCap) {
    const std::size_t limit = 1 << 20;
    for (const EndlessShape& shape : endless_shapes()) {
        // The unit over and over, counting what was handed out; it does end, far past the cap,
        // so a reader that misses the cap fails instead of hanging.
        std::size_t pulled = 0;
        // Fills the reader's buffer and returns how much it wrote. After 64 MiB the remaining size
        // is 0, which tells the reader that the stream is over; the chat then fails with a
        // different text and the comparison below catches it.
        auto source = [&](char* buffer, std::size_t size) {
            size = std::min(size, 64 * limit - pulled);
            // The position counts from the start of the stream, so a unit carries on across two
            // buffers. With a unit of 3 bytes and a buffer of 4, the second call begins at
            // unit[1].
            for (std::size_t i = 0; i < size; ++i) buffer[i] = shape.unit[(pulled + i) % shape.unit.size()];
            pulled += size;
            return size;
        };
        KeptBySink kept;
        EXPECT_EQ(failure_of([&] { read_chat(source, kept.sink(), limit); }).display(), shape.error) << shape.name;
        // The reader takes its input a buffer at a time and may have filled one beyond the limit
        // before it stops, but no more than that.
        EXPECT_LE(pulled, limit + LineReader::kBufferSize) << shape.name;
        EXPECT_LE(kept.bytes, limit) << shape.name;
    }
}

/// The most a TCP socket of this machine may hold as it receives (the kernel's upper bound
/// for its receive buffer).
std::size_t receive_buffer_max() {
    // The file holds three numbers: the smallest, the default and the largest size of the buffer.
    // Only the third is wanted, but the other two must be read to reach it.
    std::ifstream f("/proc/sys/net/ipv4/tcp_rmem");
    std::size_t least = 0;
    std::size_t usual = 0;
    std::size_t most = 0;
    if (f >> least >> usual >> most) return most;
    // Used when the file is absent or does not hold three numbers, as on systems other than Linux.
    // The value is 6 MiB.
    return std::size_t{6} << 20;
}

TEST_F(OllamaClientFake, EveryShapeOfEndlessStreamFromAServerEndsAtTheCap) {
    // With a receive buffer of 6 MiB the sizes below come to about 7.19 MiB of buffers and a
    // stream of about 24.19 MiB. That leaves 16 MiB which fit nowhere unless the client goes on
    // reading.
    const std::size_t limit = 1 << 20;
    // Between the server and what the client took lie the client's own buffer (1 MiB and a
    // piece), its socket's and the server's (64 KiB, twice over as the kernel counts it).
    const std::size_t buffers = (std::size_t{1} << 20) + (64 << 10) + receive_buffer_max() + (128 << 10);
    // What the server would send: more than the cap and all those buffers, so it is told
    // when the client hangs up, and how much it had sent by then.
    const std::size_t stream = limit + buffers + 16 * limit;
    // One server runs through all the shapes, and only its routes are changed. Its notes therefore
    // pile up, one for each shape.
    start(json::Value::array());
    const std::string hung_up = "client hung up after ";
    std::size_t shapes = 0;
    for (const EndlessShape& shape : endless_shapes()) {
        json::Value repeat = json::Value::object();
        // The division rounds down, so one more repetition is added to make the total at least as
        // long as planned. For 10 bytes and a unit of 4 that gives 3 repetitions, or 12 bytes.
        repeat.set("repeat",
                   json::Value(json::Array{json::Value(shape.unit), json::Value(stream / shape.unit.size() + 1)}));
        server->set_routes(json::Value(json::Array{chat_route("m", stream_answer(json::Value(json::Array{repeat})))}));
        OllamaClient c = client();
        // Lowers the limit from 32 MiB to 1 MiB, which keeps the streams short and is why the
        // expected texts speak of 1 MiB.
        c.set_reply_limit(limit);
        KeptBySink kept;
        EXPECT_EQ(failure_of([&] { c.chat(ChatRequest("m", {}), kept.sink()); }).display(), shape.error) << shape.name;
        EXPECT_LE(kept.bytes, limit) << shape.name;
        // The server notes the hang-up when its next write fails.
        ++shapes;
        std::vector<std::string> notes = server->notes();
        // The server may find out later than the client returns, so the notes are asked for again
        // every 50 ms, up to 400 times or 20 seconds. The wait ends as soon as the count matches
        // the shapes done so far.
        for (int i = 0; i < 400 && notes.size() < shapes; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            notes = server->notes();
        }
        // This has to stop the test: without a note, back() on an empty list would be undefined,
        // and a missing note would put the count out for all later shapes.
        ASSERT_EQ(notes.size(), shapes) << shape.name;
        ASSERT_TRUE(notes.back().starts_with(hung_up)) << notes.back();
        // The rest of the note begins with the number of bytes sent. The check of its beginning
        // comes first, so that cutting it off here starts within the text. The sum allows for what
        // the client took and for what was still lying in the buffers.
        EXPECT_LE(std::stoull(notes.back().substr(hung_up.size())), limit + buffers) << shape.name;
    }
}

TEST(OllamaChatEndless, ALineWhoseParsedFormWouldPassTheCapIsRefusedUnparsed) {
    // Nothing of the member `x` is kept, but parsed, its members would take many times their
    // bytes; the line itself is within the cap.
    std::string keys;
    // Stops just past 600,000 bytes, which is about 55,500 members of up to 11 bytes each. That is
    // under the limit of 1,048,576 bytes, so the length of the line cannot be what gets it
    // refused.
    for (int i = 0; keys.size() < 600000; ++i) keys += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    const std::string line = R"({"x":{)" + keys +
                             R"(},"done":true})"
                             "\n";
    // The same kind of line with few members passes at a limit of only 4096. Neither the unknown
    // member nor its nesting is refused, just the amount.
    const std::string small = R"({"x":{"k0":0,"k1":[1,2]},"done":true})"
                              "\n";
    // Makes a source that owns a copy of the bytes and its own position, so the same line can be
    // read again from the start. The lambda is mutable because it moves that position, and it
    // returns 0 once the bytes are used up.
    auto source_of = [](const std::string& bytes) {
        return [bytes, pos = std::size_t{0}](char* buffer, std::size_t size) mutable {
            const std::size_t n = std::min(size, bytes.size() - pos);
            std::memcpy(buffer, bytes.data() + pos, n);
            pos += n;
            return n;
        };
    };
    EXPECT_EQ(failure_of([&] {
                  read_chat(
                      source_of(line), [](const ChatDelta&) {}, 1 << 20);
              }).display(),
              "ollama: unexpected answer (the answer is larger than 1 MiB)");
    // The identical line is taken when the limit is 64 MiB, so it is well formed and the refusal
    // above depends on the limit alone.
    EXPECT_NO_THROW(read_chat(
        source_of(line), [](const ChatDelta&) {}, 64u << 20));
    EXPECT_NO_THROW(read_chat(
        source_of(small), [](const ChatDelta&) {}, 4096));
}

TEST(OllamaChatEndless, TheParseBoundCountsOnlyWhatIsOutsideStrings) {
    // Structure inside a string, escaped quotes included, costs what plain letters cost.
    EXPECT_EQ(parse_cost_bound(R"("a,b:c[d{e\",f")"), parse_cost_bound(R"("aaaaaaaaaaaaa")"));
    // Both texts are 10 bytes long. If the escaped quote were taken for the end of the string, the
    // brackets and commas after it would count as structure and the left side would cost more.
    EXPECT_EQ(parse_cost_bound(R"("\",[1,2]")"), parse_cost_bound(R"("aaaaaaaa")"));
    // Each element or member outside costs more than its bytes.
    EXPECT_GT(parse_cost_bound("[0,0,0,0]"), parse_cost_bound(R"("0000000")") + 3 * sizeof(json::Value));
    // Both texts are 13 bytes long, so the difference comes from the structure alone. Two members
    // must add more than the memory of two Member and two Value objects.
    EXPECT_GT(parse_cost_bound(R"({"a":0,"b":0})"),
              parse_cost_bound(R"("aaaaaaaaaaa")") + 2 * (sizeof(json::Member) + sizeof(json::Value)));
}

TEST(OllamaChatReplyCap, TheReplyHoldsAtMost32MiB) {
    // This content is exactly as large as the cap and must still be taken. The single letter in
    // the next chunk is then one byte too many.
    Chunk full;
    full.message = Message::of("assistant", std::string(kMaxAnswer, 'x'));
    Chunk more;
    more.message = Message::of("assistant", "y");
    ChatReply reply;
    // The running total lives with the caller and is updated by each apply_chunk(). The second
    // call must get the same variable, or it would start again from zero and accept the letter.
    std::size_t held = 0;
    EXPECT_FALSE(apply_chunk(
        full, reply, [](const ChatDelta&) {}, held));
    EXPECT_EQ(reply.content.size(), std::size_t{32} << 20);
    EXPECT_EQ(failure_of([&] {
                  apply_chunk(
                      more, reply, [](const ChatDelta&) {}, held);
              }).display(),
              "ollama: unexpected answer (the answer is larger than 32 MiB)");
}

TEST(OllamaChatReplyCap, ContentThinkingAndToolCallsCountAgainstIt) {
    struct Case {
        std::string line;
        std::size_t adds;  ///< the bytes the chunk adds to the reply
    };
    // The sums follow how a call is kept. In [[],{"a":[1]}] the outer array has two elements, so
    // two Values; the object has one Member and one byte of key; the inner array has one more
    // Value. A number adds nothing beyond its slot, and text adds its length. The call "B" has no
    // arguments and costs only itself and its name.
    const Case cases[] = {
        {R"({"message":{"role":"assistant","content":"abcd"}})", 4},
        {R"({"message":{"role":"assistant","content":"","thinking":"xyz"}})", 3},
        {R"({"message":{"role":"assistant","content":"ab","thinking":"c"}})", 3},
        // A call costs itself, its name and its arguments as they are kept: {"command":"ls"}
        // is one member, its key and its text.
        {R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"Bash","arguments":{"command":"ls"}}}]}})",
         sizeof(ToolCall) + 4 + sizeof(json::Member) + 7 + 2},
        {R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"A","arguments":"x"}},{"function":{"name":"B"}}]}})",
         sizeof(ToolCall) + 1 + 1 + sizeof(ToolCall) + 1},
        // The smallest call costs more than the bytes it came in.
        {R"({"message":{"role":"assistant","tool_calls":[{"function":{"name":"","arguments":0}}]}})", sizeof(ToolCall)},
        {R"({"message":{"role":"assistant","tool_calls":[{"function":{"name":"E","arguments":[[],{"a":[1]}]}}]}})",
         sizeof(ToolCall) + 1 + 2 * sizeof(json::Value) + sizeof(json::Member) + 1 + sizeof(json::Value)},
        // A done line adds nothing, even to a full reply.
        {R"({"done":true,"eval_count":9})", 0},
    };
    for (const Case& c : cases) {
        const Chunk chunk = read_chunk(json::parse(c.line));
        const std::size_t limit = 1000;
        // Up to the limit exactly, the chunk is taken.
        ChatReply reply;
        // Starts the total so that the chunk just fits: a chunk that adds 4 begins at 996 and ends
        // at 1000. The subtraction is unsigned, so a row must not add more than the limit.
        std::size_t held = limit - c.adds;
        Recorded got;
        apply_chunk(chunk, reply, got.sink(), held, limit);
        EXPECT_EQ(held, limit) << c.line;
        // A done line adds nothing and so cannot push the total over the limit; the second half
        // has no meaning for it.
        if (c.adds == 0) continue;
        // One byte more and nothing of it is used.
        ChatReply untouched;
        Recorded none;
        // Now the chunk that adds 4 begins at 997 and would reach 1001.
        held = limit - c.adds + 1;
        EXPECT_EQ(failure_of([&] { apply_chunk(chunk, untouched, none.sink(), held, limit); }).display(),
                  "ollama: unexpected answer (the answer is larger than 1000 bytes)")
            << c.line;
        // The cost of the whole chunk is settled before any of it is used. If it were checked
        // piece by piece, the sink could have received the content of a chunk whose tool call is
        // then refused.
        EXPECT_TRUE(none.pieces.empty()) << c.line;
        EXPECT_EQ(untouched.content + untouched.thinking, "") << c.line;
        EXPECT_TRUE(untouched.tool_calls.empty()) << c.line;
    }
}

TEST(OllamaChatReplyCap, AMessageCostsItselfItsTextsItsCallsAndItsImages) {
    const ToolCall bash{FunctionCall{"Bash", json::parse(R"({"command":"ls"})")}};
    Message said = Message::of("assistant", "abcd");
    said.thinking = "xyz";
    said.tool_calls = {bash, bash};
    Message result = Message::of("tool", "12345");
    result.tool_name = "Bash";
    Message seen = Message::user("");
    seen.images = {"aGk=", ""};
    struct Case {
        Message message;
        std::size_t cost;
    };
    // The extra numbers are text lengths. The role gives 4 for "user" and "tool" and 9 for
    // "assistant"; the second row adds 4 of content and 3 of thinking, the third 5 of content and
    // 4 of tool name. Each image costs a string object besides its text, so the empty one counts
    // as well.
    const Case cases[] = {
        {Message::user(""), sizeof(Message) + 4},
        {said, sizeof(Message) + 9 + 4 + 3 + 2 * kept_cost(bash)},
        {result, sizeof(Message) + 4 + 5 + 4},
        {seen, sizeof(Message) + 4 + 2 * sizeof(std::string) + 4},
    };
    for (const Case& c : cases) EXPECT_EQ(kept_cost(c.message), c.cost) << json::dump(to_json(c.message));

    // A reply costs its message no more than what the reply held, and the message itself.
    const Chunk chunk = read_chunk(json::parse(
        R"({"message":{"role":"assistant","content":"ab","thinking":"c","tool_calls":[{"function":{"name":"E","arguments":[[],{"a":[1]}]}}]}})"));
    ChatReply reply;
    std::size_t held = 0;
    apply_chunk(
        chunk, reply, [](const ChatDelta&) {}, held);
    // The total kept while streaming equals the cost of the reply's parts. Made into a message,
    // the reply adds only the message object and the 9 letters of "assistant", so the two ways of
    // counting agree.
    EXPECT_EQ(kept_cost(Message::assistant_from(reply)), sizeof(Message) + 9 + held);
}

TEST_F(OllamaClientFake, ShowKeepsTheCapabilitiesAndTheContext) {
    start(json::Value(json::Array{
        route("POST", "/api/show",
              json_answer(200, json::parse(
                                   R"({"capabilities":["completion","vision"],"parameters":"stop \"x\"\nnum_ctx 4096",)"
                                   R"("model_info":{"llama.context_length":131072},"license":"..."})"))),
    }));
    const ModelShow shown = client().show("m");
    EXPECT_EQ(shown.capabilities, (std::vector<std::string>{"completion", "vision"}));
    // The parameters name 4096 and the model details 131072. The parameters are asked first, and
    // their num_ctx line is found although another setting stands before it.
    EXPECT_EQ(shown.context, 4096u);
}

TEST(OllamaShowContext, TheFirstRuleThatGivesAValueDecides) {
    struct Case {
        const char* answer;
        std::optional<std::uint64_t> context;
    };
    // The lines of the parameters come first, and the first num_ctx whose value parses wins. The
    // name must be the first word on its line, so "PARAMETER num_ctx" and "num_ctx_max" do not
    // match. Failing that, a model detail ending in ".context_length" is used; the bare name
    // without a prefix does not match. Only one such member is looked at, the first by name: with
    // b = 100 and a = "200" the result is none, not 100. Negative numbers and 5.0 give no value.
    const Case cases[] = {
        {R"({"parameters":"temperature 0.7\nnum_ctx 8192\nstop x","model_info":{"a.context_length":131072}})", 8192},
        {R"({"parameters":"num_ctx 1024\r\nnum_ctx 2048"})", 1024},
        {R"({"parameters":"num_ctx many\nnum_ctx\nnum_ctx 2048"})", 2048},  // passed over until one parses
        {R"({"parameters":"  num_ctx \t 512  "})", 512},
        {R"({"parameters":"num_ctx +512"})", 512},
        {R"({"parameters":"num_ctx -1\nnum_ctx 1.5"})", std::nullopt},
        {R"({"parameters":"PARAMETER num_ctx 4096\nnum_ctx_max 9"})", std::nullopt},
        {R"({"parameters":"PARAMETER num_ctx 4096","model_info":{"x.context_length":32768}})", 32768},
        {R"({"parameters":5,"model_info":{"x.context_length":32768}})", 32768},
        {R"({"model_info":{"llama.context_length":131072,"general.architecture":"llama"}})", 131072},
        // The member whose name sorts first decides, even when it holds no number.
        {R"({"model_info":{"b.context_length":100,"a.context_length":"200"}})", std::nullopt},
        {R"({"model_info":{"b.context_length":100,"a.context_length":200}})", 200},
        {R"({"model_info":{"a.context_length":-5}})", std::nullopt},
        {R"({"model_info":{"a.context_length":5.0}})", std::nullopt},
        {R"({"model_info":{"context_length":5}})", std::nullopt},
        {R"({"model_info":[]})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(show_context(json::parse(c.answer)), c.context) << c.answer;
}

TEST(OllamaRetryAfter, OnlyWholeSecondsCount) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> seconds;
    };
    // The largest unsigned 64-bit value is accepted, and one more gives no value where a wrapped
    // count would give 0. Blanks and tabs around the number are dropped, but a control character
    // or a no-break space (the bytes c2 a0) is not. Its literal is split because the 7 would
    // otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"7", 7},
        {" 7\t", 7},
        {"+7", 7},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"1.5", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"7s", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"7\x01", std::nullopt},
        {"\xc2\xa0"
         "7",
         std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(retry_after_seconds(c.value), c.seconds) << c.value;
}

TEST(OllamaErrorBody, TheMessageIsTheErrorTextOrTheBodyCut) {
    // The text of "error" is passed on untrimmed, unlike a plain body. When the member is null, as
    // on the next line, there is no text to take and the whole body is the message.
    EXPECT_EQ(error_message(R"({"error":"  whole  ","code":1})"), "  whole  ");
    EXPECT_EQ(error_message(R"({"error":null})"), R"({"error":null})");
    EXPECT_EQ(error_message(" \n plain text \n"), "plain text");
    EXPECT_EQ(error_message(std::string(300, 'e')), std::string(200, 'e'));
    // Characters, not bytes.
    std::string accents;
    // Each accented letter takes 2 bytes, so the body has 250 characters in 500 bytes. Cut at 200
    // characters it keeps 400 bytes; a cut at 200 bytes would keep only 100 letters, and with an
    // odd offset it could split one.
    for (int i = 0; i < 250; ++i) accents += "\xc3\xa9";
    EXPECT_EQ(error_message(accents), accents.substr(0, 400));
}

}  // namespace
}  // namespace tolvo::ollama
