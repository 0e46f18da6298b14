// `tolvo ollama` against the stand-in Ollama server of tests/fakes, through the built program:
// what it asks the server, what it prints, the texts of its failures, where the key goes and
// what a terminal gets of the server's text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "clock.hpp"
#include "config/knowledge_files.hpp"
#include "json.hpp"
#include "records/db.hpp"
#include "support/fake_ollama.hpp"
#include "support/pty.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::content_line;
using testing::done_line;
using testing::json_answer;
using testing::route;
using testing::stream_answer;

// Builds the model list in the form the client reads, `{"models":[{"name":"a"}]}`. The array is
// made before the loop, so an empty `names` still gives `"models":[]` and not a missing field.
json::Value tags_route(const std::vector<std::string>& names) {
    json::Value models = json::Value::array();
    for (const std::string& n : names) {
        json::Value m = json::Value::object();
        m.set("name", n);
        models.push(std::move(m));
    }
    json::Value body = json::Value::object();
    body.set("models", std::move(models));
    return route("GET", "/api/tags", json_answer(200, std::move(body)));
}

// Each test gets its own directory, environment and server. A test calls `start()` before it uses
// `server`, and changes `env` afterwards, because `start()` sets the address and the key.
// `tolvo()` then runs the program with whatever `env` holds at that moment.
class OllamaE2e : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(tmp / "user");
        // Home and user directory both lie under `tmp`, so key file, store and knowledge
        // repository never touch those of the person running the tests.
        env = {{"TOLVO_HOME", (tmp / "home").string()}, {"HOME", (tmp / "user").string()}};
    }

    /// Starts the server with `routes` and points the program at it with a key.
    void start(const json::Value& routes) {
        server = std::make_unique<testing::FakeOllama>(tmp.path(), routes);
        // The blanks, the trailing slash and the key's line feed are deliberate. Tests that expect
        // the path `/api/tags` and the header `Bearer sekrit` thereby also check that the program
        // trims both settings.
        env["TOLVO_OLLAMA_URL"] = "  " + server->url() + "/ ";
        env["OLLAMA_API_KEY"] = " sekrit\n";
    }

    // Puts `ollama` before the arguments and waits for the program to end. A test that has to act
    // while the program runs needs another way, as the one on streaming shows.
    testing::RunResult tolvo(const std::vector<std::string>& args) const {
        std::vector<std::string> line{"ollama"};
        line.insert(line.end(), args.begin(), args.end());
        testing::RunOptions o;
        o.env = env;
        return testing::run_tolvo(line, o);
    }

    testing::TempDir tmp;
    std::map<std::string, std::string> env;
    // Declared after `tmp` and so destroyed before it: the server is gone before the directory it
    // was given is removed.
    std::unique_ptr<testing::FakeOllama> server;
};

TEST_F(OllamaE2e, ModelsListsTheNamesInByteOrder) {
    // In byte order `Z` (0x5a) comes before `g` (0x67) and `q` (0x71), and `é`, whose first byte
    // is 0xc3, comes last. The server sends another order, so the sorting must be the program's.
    start(json::Value(json::Array{tags_route({"qwen3:8b", "Zeta", "gpt-oss:120b", "\xc3\xa9t\xc3\xa9"})}));
    const testing::RunResult r = tolvo({"models"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Zeta\ngpt-oss:120b\nqwen3:8b\n\xc3\xa9t\xc3\xa9\n");
    EXPECT_EQ(r.err, "");

    const std::vector<json::Value> requests = server->requests();
    // An assertion that stops the test, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].find("method")->as_string(), "GET");
    EXPECT_EQ(requests[0].find("path")->as_string(), "/api/tags");
    EXPECT_EQ(requests[0].find("headers")->find("user-agent")->as_string(), "tolvo-ollama/0.1.0");
    EXPECT_EQ(requests[0].find("headers")->find("authorization")->as_string(), "Bearer sekrit");

    // An empty list is a success with no output, not an error.
    server->set_routes(json::Value(json::Array{tags_route({})}));
    const testing::RunResult none = tolvo({"models"});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.out, "");
}

TEST_F(OllamaE2e, ShowPrintsTheCapabilitiesAndTheContext) {
    // The context length sits under a key that starts with a model family, here
    // `qwen3.context_length`, and elsewhere in these tests `a.context_length`, so the program
    // cannot rely on one fixed key.
    json::Value with = route("POST", "/api/show",
                             json_answer(200, json::parse(R"({"capabilities":["completion","tools","thinking"],)"
                                                          R"("model_info":{"qwen3.context_length":40960}})")));
    // Limits this route to requests that contain `qwen3`. The first request fits both routes and
    // has to get this one; the request for `other` fits only the second.
    with.set("contains", "qwen3");
    json::Value without = route("POST", "/api/show", json_answer(200, json::parse(R"({"capabilities":[]})")));
    start(json::Value(json::Array{with, without}));

    const testing::RunResult r = tolvo({"show", "qwen3:8b"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "capabilities: completion, tools, thinking\ncontext:      40960\n");
    EXPECT_EQ(server->requests().at(0).find("body")->as_string(), R"({"model":"qwen3:8b"})");

    const testing::RunResult bare = tolvo({"show", "other"});
    EXPECT_EQ(bare.code, 0) << bare.err;
    // An empty list leaves the label with its trailing blank, and an answer without `model_info`
    // gives `unknown`.
    EXPECT_EQ(bare.out, "capabilities: \ncontext:      unknown\n");
}

TEST_F(OllamaE2e, ChatStreamsTheAnswerAndReportsItsTokens) {
    // A line with thinking but empty content. With `--think` it must go to stderr and leave stdout
    // to the answer alone.
    json::Value thought = json::parse(R"({"message":{"role":"assistant","content":"","thinking":"Let me see. "}})");
    // Source of the closing note: 12 and 34 become `12 in, 34 out`, and the reason `length` adds
    // the remark about the limit.
    json::Value cut = json::parse(R"({"done":true,"done_reason":"length","prompt_eval_count":12,"eval_count":34})");
    // A tool call between two pieces of text. It must neither print anything nor break up `Hel`
    // and `lo`.
    json::Value call = json::parse(R"({"message":{"role":"assistant","tool_calls":[{"function":{"name":"x"}}]}})");
    start(json::Value(json::Array{
        route("POST", "/api/chat",
              stream_answer(json::Value(json::Array{thought, content_line("Hel"), call, content_line("lo"), cut})))}));

    const testing::RunResult r = tolvo({"chat", "m:1", "say hello", "--system", "be brief", "--think"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Hello\n");
    EXPECT_EQ(r.err, "Let me see. [12 in, 34 out, cut at the length limit]\n");
    // The body is compared as text, so the order of the fields counts as well as their values. The
    // system message comes before the user's.
    EXPECT_EQ(server->requests().at(0).find("body")->as_string(),
              R"({"model":"m:1","messages":[{"role":"system","content":"be brief"},)"
              R"({"role":"user","content":"say hello"}],"think":true,"stream":true})");

    // Without --think: no thinking shown, none asked for.
    server->set_routes(json::Value(
        json::Array{route("POST", "/api/chat",
                          stream_answer(json::Value(json::Array{thought, content_line("Hi"), done_line(1, 2)})))}));
    const testing::RunResult plain = tolvo({"chat", "m:1", "hi"});
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.out, "Hi\n");
    EXPECT_EQ(plain.err, "[1 in, 2 out]\n");
    // The server's log goes on across `set_routes`, so the second chat is at index 1. Its body has
    // no `think` field at all, rather than one set to false.
    EXPECT_EQ(server->requests().at(1).find("body")->as_string(),
              R"({"model":"m:1","messages":[{"role":"user","content":"hi"}],"stream":true})");
}

TEST_F(OllamaE2e, ChatPrintsEachPieceAsItArrives) {
    // The server holds the rest of the answer back until the first piece is on the screen.
    const fs::path gate = tmp / "first-piece-shown";
    // An element that sends nothing: it makes the server wait for the file `gate` before it goes
    // on to `lo`.
    json::Value wait = json::Value::object();
    wait.set("gate", gate.string());
    start(json::Value(json::Array{route(
        "POST", "/api/chat",
        stream_answer(json::Value(json::Array{content_line("Hel"), wait, content_line("lo"), done_line(1, 2)})))}));

    // Started by hand and not through `tolvo()`, which returns only when the program has ended.
    // Here the test must read output while the answer is still open.
    child::Spec spec;
    spec.argv = {testing::tolvo_bin().string(), "ollama", "chat", "m", "hi"};
    // The child starts from an empty environment, so what it needs from the outside is copied by
    // name below. `getenv` gives null for an unset variable, which is then skipped.
    spec.env.clear = true;
    spec.env.set = env;
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(keep)) spec.env.set[keep] = v;
    }
    child::Duplex program(spec, std::chrono::milliseconds(60000));
    std::string out;
    char buffer[256];
    // A read may return any part of the text, so the pieces are collected until `Hel` is complete.
    // A read of zero bytes means the output has ended; leaving the loop then lets the checks below
    // fail instead of spinning forever.
    while (out.find("Hel") == std::string::npos) {
        const std::size_t n = program.read(buffer, sizeof buffer);
        if (n == 0) break;
        out.append(buffer, n);
    }
    // Opens the gate, and must come after the loop: created earlier, it would let the server send
    // everything at once and the test would show nothing about streaming. The loop after it reads
    // to the end of the output before the exit status is taken.
    testing::write(gate, "");
    while (const std::size_t n = program.read(buffer, sizeof buffer)) out.append(buffer, n);
    EXPECT_TRUE(program.finish(std::chrono::milliseconds(5000)).success()) << program.err();
    EXPECT_EQ(out, "Hello\n");
    // The server leaves a note when the gate did not open in time, which happens if the program
    // holds text back until the end.
    EXPECT_TRUE(server->notes().empty()) << "the first piece was held back until the answer ended";
}

TEST_F(OllamaE2e, EveryServerFailureReachesThePersonWithItsText) {
    // Takes the body as plain text, so answers that are not JSON can be sent too. The
    // `Retry-After` header is only set when a value is given; the value is pasted between quotes
    // and so must not contain any.
    auto answer = [](int status, const std::string& body, const std::string& retry_after = "") {
        json::Value a = json::Value::object();
        a.set("status", status);
        a.set("body", body);
        if (!retry_after.empty()) a.set("headers", json::parse(R"({"Retry-After":")" + retry_after + "\"}"));
        return a;
    };
    struct Case {
        std::vector<std::string> args;
        json::Value route;
        std::string error;
    };
    // 306 characters, more than an error message quotes. The case that uses it adds blanks around
    // it and expects the first 200 characters of the page, `<html>` and 194 times `p`, so trimming
    // has to come before cutting.
    const std::string page = "<html>" + std::string(300, 'p');
    // A JSON body contributes its `error` field, another body its own text. A wait is named only
    // when `Retry-After` is a number; the date form gives just `rate limited`. An error line
    // inside a stream is reported as HTTP 500, although the stream itself had begun as a normal
    // answer.
    const std::vector<Case> cases = {
        {{"models"},
         route("GET", "/api/tags", answer(401, R"({"error":"unauthorized"})")),
         "ollama: not authorized (unauthorized) — set OLLAMA_API_KEY"},
        {{"models"},
         route("GET", "/api/tags", answer(403, "forbidden")),
         "ollama: not authorized (forbidden) — set OLLAMA_API_KEY"},
        {{"chat", "big", "hi"},
         route("POST", "/api/chat", answer(402, R"({"error":"upgrade your plan"})")),
         "ollama: model not in this plan (upgrade your plan)"},
        {{"show", "nope"},
         route("POST", "/api/show", answer(404, R"({"error":"model 'nope' not found"})")),
         "ollama: not found (model 'nope' not found)"},
        {{"models"},
         route("GET", "/api/tags", answer(429, "too many", "7")),
         "ollama: rate limited, retry in 7s (too many)"},
        {{"models"},
         route("GET", "/api/tags", answer(429, "too many", "Fri, 31 Dec 1999 23:59:59 GMT")),
         "ollama: rate limited (too many)"},
        {{"models"},
         route("GET", "/api/tags", answer(502, "  " + page + "  ")),
         "ollama: HTTP 502 (" + page.substr(0, 200) + ")"},
        {{"models"},
         route("GET", "/api/tags", answer(200, R"({"models":{}})")),
         "ollama: unexpected answer (invalid type: map, expected a sequence at line 1 column 12)"},
        {{"chat", "m", "hi"},
         route("POST", "/api/chat", stream_answer(json::Value(json::Array{content_line("part")}))),
         "ollama: the stream ended before `done`"},
        {{"chat", "m", "hi"},
         route("POST", "/api/chat", stream_answer(json::Value(json::Array{json::Value("{oops\n")}))),
         "ollama: unexpected answer (bad stream line: "},
        {{"chat", "m", "hi"},
         route("POST", "/api/chat",
               stream_answer(json::Value(json::Array{json::parse(R"({"error":"model crashed"})")}))),
         "ollama: HTTP 500 (model crashed)"},
    };
    start(json::Value::array());
    for (const Case& c : cases) {
        // Changes the answer of the running server, so one server does for all the cases.
        server->set_routes(json::Value(json::Array{c.route}));
        const testing::RunResult r = tolvo(c.args);
        EXPECT_EQ(r.code, 1) << c.error;
        // Only the beginning is compared, because the case with the broken stream line goes on
        // with details that the table leaves open.
        EXPECT_TRUE(r.err.starts_with("error: " + c.error)) << r.err;
        // Pins the other end: each message closes with a bracket, the key hint or `done`, followed
        // by a single line feed, so nothing may trail after it.
        EXPECT_TRUE(r.err.ends_with(")\n") || r.err.ends_with("OLLAMA_API_KEY\n") || r.err.ends_with("`done`\n"))
            << r.err;
    }
    // A chat that failed midway printed what had come before its error.
    server->set_routes(json::Value(json::Array{cases[8].route}));
    EXPECT_EQ(tolvo({"chat", "m", "hi"}).out, "part");
}

TEST_F(OllamaE2e, WithoutAKeyNothingIsSent) {
    // Every request would reach the stand-in as its proxy, the hosted service's included.
    start(json::Value::array());
    env.erase("TOLVO_OLLAMA_URL");
    env.erase("OLLAMA_API_KEY");
    env["https_proxy"] = server->url();
    env["http_proxy"] = server->url();
    // The message names the key file under this test's home, which shows that the file was
    // considered as well as the variable.
    const std::string want = "error: no Ollama Cloud key: set OLLAMA_API_KEY or write it to " +
                             (tmp / "home/ollama.key").string() + " (create one at https://ollama.com/settings/keys)\n";
    // The key is needed by each of these commands, and all of them must fail alike before the
    // first request, `probe` without its progress line.
    const std::vector<std::vector<std::string>> lines = {{"models"}, {"show", "m"}, {"chat", "m", "hi"}, {"probe"}};
    for (const auto& args : lines) {
        const testing::RunResult r = tolvo(args);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_EQ(r.err, want) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(OllamaE2e, AKeyFileThatCannotServeSaysWhyWithoutWaiting) {
    // A named pipe that nothing writes to: the command neither waits on it nor sends anything.
    start(json::Value::array());
    env.erase("TOLVO_OLLAMA_URL");
    env.erase("OLLAMA_API_KEY");
    env["https_proxy"] = server->url();
    const fs::path file = tmp / "home/ollama.key";
    // The program has not run yet, so the home directory may not exist, and `mkfifo` does not
    // create parents.
    fs::create_directories(file.parent_path());
    // A plain open of a pipe for reading blocks until somebody opens it for writing. The program
    // therefore has to look at the type of the file first; otherwise the run below would hang.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const testing::RunResult r = tolvo({"models"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: the Ollama key file " + file.string() +
                         " is a named pipe, not a regular file — replace it with a file that holds only the key, or "
                         "set OLLAMA_API_KEY\n");
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(OllamaE2e, ChatEndsAtTheCapWhateverEndlessStreamTheServerSends) {
    // Far past the 32 MiB cap, never `done`: the cap ends each of them, not the server. Each
    // line is large so that the cap comes after few lines (every shape, line by line, is in the
    // client's own tests).
    std::string elements = "[]";
    // Starts at 1 because the string already holds one element. The result is a list of 1000 empty
    // arrays in 2999 bytes.
    for (int i = 1; i < 1000; ++i) elements += ",[]";
    struct Shape {
        std::string name;
        std::string unit;
    };
    // The two shapes reach the limit by different counts, yet must end with the same message.
    const Shape shapes[] = {
        // Kept, each element costs many times its bytes: the cap comes from what is kept.
        {"tool calls", R"({"message":{"role":"assistant","tool_calls":[{"function":{"name":"","arguments":[)" +
                           elements + "]}}]}}\n"},
        // Nothing is kept: the cap comes from the bytes received.
        {"blank lines", std::string(4095, ' ') + "\n"},
    };
    start(json::Value::array());
    for (const Shape& shape : shapes) {
        // Text and count, which the server repeats itself, so the test need not build or send the
        // whole stream. The count is 64 MiB divided by the size of the unit: 67108864 / 4096 =
        // 16384 blank lines, twice the cap.
        json::Value repeat = json::Value::object();
        repeat.set("repeat",
                   json::Value(json::Array{json::Value(shape.unit), json::Value((64u << 20) / shape.unit.size())}));
        server->set_routes(
            json::Value(json::Array{route("POST", "/api/chat", stream_answer(json::Value(json::Array{repeat})))}));
        const testing::RunResult r = tolvo({"chat", "m", "hi"});
        EXPECT_EQ(r.code, 1) << shape.name;
        EXPECT_EQ(r.err, "error: ollama: unexpected answer (the answer is larger than 32 MiB)\n") << shape.name;
    }
}

TEST_F(OllamaE2e, TheKeyIsNotSentOverPlainHttpToAnotherHost) {
    // The stand-in is the proxy: it sees what would have gone to ollama.example.
    start(json::Value(json::Array{tags_route({"m"})}));
    // Plain HTTP to a host that is not this machine. Leaving out the key does not stop the
    // command: it warns, sends the request without it and exits with 0.
    env["TOLVO_OLLAMA_URL"] = "http://ollama.example:11434";
    env["http_proxy"] = server->url();
    const testing::RunResult r = tolvo({"models"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "m\n");
    EXPECT_EQ(r.err, "warning: not sending the Ollama key to ollama.example — only over HTTPS or to this machine\n");
    const std::vector<json::Value> requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    // A client that sends plain HTTP through a proxy puts the full address in the request line, so
    // the path here shows both the intended host and that the proxy was used.
    EXPECT_EQ(requests[0].find("path")->as_string(), "http://ollama.example:11434/api/tags");
    // `find` gives null for a missing field: the header is not there at all, rather than empty.
    EXPECT_EQ(requests[0].find("headers")->find("authorization"), nullptr);
    EXPECT_EQ(requests[0].find("headers")->find("user-agent")->as_string(), "tolvo-ollama/0.1.0");
}

TEST_F(OllamaE2e, AServerOnThisMachineIsReachedAroundTheProxy) {
    // The proxy would read the key that plain HTTP carries; it is never asked.
    start(
        json::Value(json::Array{tags_route({"m"}),
                                route("POST", "/api/chat",
                                      stream_answer(json::Value(json::Array{content_line("hi"), done_line(1, 1)})))}));
    // A second server with no routes that only serves to record whether anything reaches it.
    testing::FakeOllama proxy(tmp / "proxy", json::Value::array());
    env["http_proxy"] = proxy.url();
    env["https_proxy"] = proxy.url();
    // Emptied so that no exception from the environment explains the direct connection; it has to
    // be the program's own choice.
    env["no_proxy"] = "";
    env["NO_PROXY"] = "";
    // The last colon is the one before the port; the first belongs to `http:`. The result keeps
    // its colon, as in `:4321`, and can be appended to a host name.
    const std::string port = server->url().substr(server->url().rfind(':'));
    // The address as the server gives it, the name `localhost`, and the same name in capitals with
    // a trailing slash: the host has to be recognised in each spelling.
    for (const std::string& base : {server->url(), "http://localhost" + port, "http://LOCALHOST" + port + "/"}) {
        env["TOLVO_OLLAMA_URL"] = base;
        // The log grows over the rounds, so only the requests after this point belong to the
        // current one: one for `models` and one for `chat`.
        const std::size_t before = server->requests().size();
        EXPECT_EQ(tolvo({"models"}).out, "m\n") << base;
        const testing::RunResult chat = tolvo({"chat", "m", "hi"});
        EXPECT_EQ(chat.code, 0) << base << chat.err;
        EXPECT_EQ(chat.out, "hi\n") << base;
        const std::vector<json::Value> requests = server->requests();
        ASSERT_EQ(requests.size(), before + 2) << base;
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].find("headers")->find("authorization")->as_string(), "Bearer sekrit") << base;
        }
    }
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(OllamaE2e, AServersControlCharactersReachATerminalHarmless) {
    // A colour sequence. On a terminal only its escape byte is replaced, so `[31m` remains as
    // ordinary visible text.
    const std::string esc = "\x1b[31m";
    json::Value think = json::parse(R"({"message":{"role":"assistant","content":"","thinking":"t\u001b]0;x\u0007"}})");
    start(json::Value(json::Array{
        tags_route({"evil" + esc}),
        route("POST", "/api/chat",
              stream_answer(
                  json::Value(json::Array{think, content_line("red" + esc + "\ttab\nline"), done_line(1, 1)}))),
    }));
    // U+FFFD, the replacement character, in UTF-8. One of them stands in for each control byte.
    const std::string replacement = "\xef\xbf\xbd";

    const testing::Shown models = testing::on_terminal({"ollama", "models"}, env, 80);
    EXPECT_EQ(models.code, 0) << models.bytes;
    EXPECT_EQ(models.bytes, "evil" + replacement + "[31m\n");

    // With `--think` the thinking is found in the same bytes as the answer, so the two searches
    // for raw control bytes cover both. The tab in the answer is let through.
    const testing::Shown chat = testing::on_terminal({"ollama", "chat", "m", "hi", "--think"}, env, 80);
    EXPECT_EQ(chat.code, 0) << chat.bytes;
    EXPECT_EQ(chat.bytes.find('\x1b'), std::string::npos) << chat.bytes;
    EXPECT_EQ(chat.bytes.find('\x07'), std::string::npos) << chat.bytes;
    EXPECT_NE(chat.bytes.find("red" + replacement + "[31m\ttab"), std::string::npos) << chat.bytes;
    EXPECT_NE(chat.bytes.find("t" + replacement + "]0;x" + replacement), std::string::npos) << chat.bytes;

    // A pipe gets the bytes as they came.
    EXPECT_EQ(tolvo({"models"}).out, "evil" + esc + "\n");
    // Without `--think` here, so the thinking is not part of the output.
    EXPECT_EQ(tolvo({"chat", "m", "hi"}).out, "red" + esc + "\ttab\nline\n");

    // The server's words inside an error as well.
    json::Value failing = json::Value::object();
    // The body is not JSON and is quoted whole in the error, which carries the escape byte into
    // the message.
    failing.set("status", 500);
    failing.set("body", "broke" + esc);
    server->set_routes(json::Value(json::Array{route("GET", "/api/tags", failing)}));
    const testing::Shown error = testing::on_terminal({"ollama", "models"}, env, 80);
    EXPECT_EQ(error.code, 1);
    EXPECT_NE(error.bytes.find("ollama: HTTP 500 (broke" + replacement + "[31m)\n"), std::string::npos) << error.bytes;
    EXPECT_EQ(tolvo({"models"}).err, "error: ollama: HTTP 500 (broke" + esc + ")\n");
}

// A chat route that answers only for `model` and only if the request contains `contains`. This
// lets one server give a different answer to each of the probe's turns.
json::Value chat_of(const std::string& model, const std::string& contains, json::Value answer) {
    return testing::for_model(route("POST", "/api/chat", std::move(answer)), model, {contains});
}

TEST_F(OllamaE2e, ProbeKeepsTheSnapshotAndTellsWhatChanged) {
    json::Value show = route("POST", "/api/show",
                             json_answer(200, json::parse(R"({"capabilities":["completion","tools"],)"
                                                          R"("model_info":{"a.context_length":131072}})")));
    // Narrowed to `a`, so `b` gets no capabilities or context from this route.
    show = testing::for_model(show, "a");
    const json::Value call = json::parse(
        R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file","arguments":{}}}]}})");
    // For `a` the words in the requests tell the round trip, the tool call and the pong turn
    // apart. `b` is refused with 402 on its pong turn, which makes it `not_included` and leaves
    // its other values empty.
    start(json::Value(json::Array{
        tags_route({"b", "a"}),
        show,
        chat_of("a", "frobnicator",
                stream_answer(json::Value(json::Array{content_line("frobnicator"), done_line(1, 1)}))),
        chat_of("a", "read_file", stream_answer(json::Value(json::Array{call, done_line(1, 1)}))),
        chat_of("a", "pong", stream_answer(json::Value(json::Array{content_line("pong"), done_line(1, 1)}))),
        chat_of("b", "pong", json_answer(402, json::parse(R"({"error":"subscribe"})"))),
    }));
    // An earlier day's snapshot, and one of today that this probe replaces and never compares with.
    const fs::path dir = tmp / "home/knowledge/ollama/catalogue";
    const std::string today = clock::day_stamp(clock::now());
    // In the old snapshot `a` is free, as it will be again, so the comparison has nothing to say
    // about it. `c` is not offered by the server and must be reported as gone.
    knowledge::ProbeRow a{"a", {"tools"}, 131072, "free", "", 10, true, true, 5, true};
    knowledge::ProbeRow c{"c", {}, {}, "free", "", 10, true, {}, {}, {}};
    testing::write(dir / "2000-01-01.json", knowledge::Catalogue{"2000-01-01T00:00:00Z", {a, c}}.to_json());
    // An empty snapshot under today's name. If the probe compared with it, the report would start
    // with `since today` and list `a` as new.
    testing::write(dir / (today + ".json"), knowledge::Catalogue{"today", {}}.to_json());

    const testing::RunResult r = tolvo({"probe", "--diff"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "probing 2 models (a pong turn, a tool call and a round trip each)…\n");
    const fs::path saved = dir / (today + ".json");
    std::vector<std::string> lines;
    // Cuts the output at each line feed. Text after the last one would be dropped, so the line
    // count alone does not prove how the output ends.
    for (std::size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(r.out.substr(start, nl - start));
    }
    ASSERT_EQ(lines.size(), 9u) << r.out;
    EXPECT_EQ(lines[0], "model                        status         context   pong  tool  tool t  trip");
    // 131072 is shown as `131k`, in thousands and not in units of 1024, which would give 128. The
    // timings differ from run to run, so only the beginning and the end of this line are compared.
    EXPECT_TRUE(lines[1].starts_with("a                            free              131k ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("s     ✓")) << lines[1];
    EXPECT_EQ(lines[2], "b                            not_included         —      —     —       —     —");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "1 of 2 run on this key's plan · saved " + saved.string());
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "since 2000-01-01T00:00:00Z:");
    EXPECT_EQ(lines[7], "  + b — new (not_included)");
    EXPECT_EQ(lines[8], "  - c — gone from the catalogue");

    // The file: the snapshot pretty-printed, `error` only where there is one, no final line feed.
    const std::string text = testing::read(saved);
    const std::optional<knowledge::Catalogue> snapshot = knowledge::load_catalogue(saved);
    ASSERT_TRUE(snapshot) << text;
    // Loading the file and writing it out again must give the same bytes, which ties the file's
    // layout to `to_json()`.
    EXPECT_EQ(text, snapshot->to_json());
    EXPECT_TRUE(clock::parse_rfc3339(snapshot->taken_at)) << snapshot->taken_at;
    ASSERT_EQ(snapshot->models.size(), 2u);
    // `b` comes second although the server named it first, so the snapshot is sorted by name.
    EXPECT_EQ(snapshot->models[1], (knowledge::ProbeRow{"b", {}, {}, "not_included", "", {}, {}, {}, {}, {}}));
    EXPECT_EQ(text.find("\"error\""), std::string::npos);
    // The test wrote plain files into this directory, so it was the probe that made it a git
    // repository.
    EXPECT_TRUE(fs::exists(tmp / "home/knowledge/.git"));

    db::Store store = db::open(tmp / "home");
    std::vector<std::string> rows;
    for (const auto& row : db::query(store, "SELECT model, status, capabilities FROM catalogue ORDER BY model")) {
        rows.push_back(db::value_text(row[0]) + " " + db::value_text(row[1]) + " " + db::value_text(row[2]));
    }
    // The store names models with the prefix `ollama:`, and `completion` is not kept among the
    // capabilities. `b` has none, hence the trailing blank. `c` from the older file is absent: the
    // probe records only its own snapshot.
    EXPECT_EQ(rows, (std::vector<std::string>{"ollama:a free tools", "ollama:b not_included "}));
}

TEST_F(OllamaE2e, AProbeOfNoModelsStillKeepsItsSnapshot) {
    start(json::Value(json::Array{tags_route({})}));
    fs::create_directories(tmp / "home/tolvo.db");  // a store that cannot open only warns
    const testing::RunResult r = tolvo({"probe", "--diff"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Only the start is compared, since the store's own reason follows the colon. The exit code
    // stays 0, because the snapshot file is what the command must deliver.
    EXPECT_TRUE(
        r.err.starts_with("probing 0 models (a pong turn, a tool call and a round trip each)…\n"
                          "warning: the model store could not record the snapshot: "))
        << r.err;
    const fs::path saved = tmp / "home/knowledge/ollama/catalogue" / (clock::day_stamp(clock::now()) + ".json");
    // `--diff` without an earlier file says so and does not fail, and an empty catalogue still
    // prints the table's head.
    EXPECT_EQ(r.out,
              "model                        status         context   pong  tool  tool t  trip\n\n"
              "0 of 0 run on this key's plan · saved " +
                  saved.string() + "\n\nno earlier snapshot to compare with\n");
    const std::optional<knowledge::Catalogue> snapshot = knowledge::load_catalogue(saved);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->models.empty());

    // A failed model list writes nothing.
    server->set_routes(json::Value(json::Array{route("GET", "/api/tags", json_answer(401, json::parse("{}")))}));
    // The first run's file has to go, or its presence would hide whether the refused run wrote
    // one.
    fs::remove(saved);
    const testing::RunResult refused = tolvo({"probe"});
    EXPECT_EQ(refused.code, 1);
    // The body `{}` has no `error` field, so the body itself is quoted in the message.
    EXPECT_EQ(refused.err, "error: ollama: not authorized ({}) — set OLLAMA_API_KEY\n");
    EXPECT_FALSE(fs::exists(saved));
}

}  // namespace
}  // namespace tolvo
