// The tool loop of an Ollama turn against the stand-in Ollama server: rounds, tool calls in the
// checkout under the guard, the round cap, the deadline, the retry waits and the transcript.
#include "ollama/turn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "json.hpp"
#include "ollama/client.hpp"
#include "ollama/turn_log.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_ollama.hpp"
#include "support/testenv.hpp"

namespace tolvo::ollama_turn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::chat_reply;
using Calls = std::vector<std::pair<std::string, json::Value>>;

// Plays whole turns through run against a local server and checks the outcome from several sides:
// the returned result, the requests the server got, the transcript, the run log and the guard's
// own log. A test queues answers with serve, builds a request, which needs the server's address
// and so must come after, and then runs the turn. Time is simulated by hooks that the fixture
// owns, except in two tests that need real delays. The later tests limit what a conversation may
// keep and recompute its cost from the requests and the transcript.
json::Value object(const std::string& text) { return json::parse(text); }

// The body's text `say when` comes back in the displayed error, which lets a test see that the
// server's message is passed on.
json::Value status_answer(int status, json::Value headers = json::Value::object()) {
    json::Value a = testing::json_answer(status, object(R"({"error":"say when"})"));
    a.set("headers", std::move(headers));
    return a;
}

/// A reply that calls a tool no one has, so a round costs nothing but the chat.
json::Value idle_call(const std::string& content = "") {
    return chat_reply(content, {{"nope", json::Value::object()}});
}

// Holds the server, checkout, guard script and run directory of a turn, together with a clock that
// moves just when a retry waits. Tests steer it through sleep_extra and hooks, and read the
// outcome through transcript, types, chats and guard_calls.
class OllamaTurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(tmp.path() / "user");
        fs::create_directories(repo);
        fs::create_directories(run_dir);
        // Records every event it is asked about; refuses pushes.
        testing::write(guard_script, "event=$(cat)\nprintf '%s\\n' \"$event\" >> '" + guard_log.string() +
                                         "'\ncase \"$event\" in *'git push'*) printf '%s' "
                                         "'{\"hookSpecificOutput\":{\"permissionDecision\":\"deny\","
                                         "\"permissionDecisionReason\":\"no pushing\"}}';; esac\n");
        // The clock stands still between waits, so a slow machine cannot push a turn past its
        // deadline.
        hooks.now = [this] { return clock; };
        // Records the wait that was asked for and moves the clock by that plus sleep_extra,
        // without sleeping. With 2 s asked and 10 s extra, waits gets 2000 while the clock moves
        // 12 s.
        hooks.sleep = [this](std::chrono::milliseconds wait, std::stop_token) {
            waits.push_back(wait.count());
            clock += wait + sleep_extra;
            return true;
        };
    }

    void serve(std::vector<json::Value> answers) {
        json::Value routes = json::Value::array();
        routes.push(testing::answers_route("POST", "/api/chat", std::move(answers)));
        // A later call swaps the routes but keeps the server, so its address stays valid and its
        // recorded requests add up. Tests that serve more than once count from the number they
        // noted before the turn.
        if (server) server->set_routes(routes);
        else server = std::make_unique<testing::FakeOllama>(tmp.path(), routes);
    }

    OllamaTurnRequest request() const {
        OllamaTurnRequest r;
        // Reads the server's address, so serve must have been called first or the pointer is null.
        r.endpoint = ollama::OllamaEndpoint(server->url(), std::nullopt);
        r.model = "qwen3";
        r.checkout = repo;
        r.system = "SYS";
        r.prompt = "do it";
        const child::Interpreter sh = child::shell();
        r.shell = sh.program;
        r.shell_flag = sh.flag;
        r.guard = guard::GuardCommand{sh.program, guard_script};
        return r;
    }

    // The log is opened on run_dir at the time of the call. Changing run_dir beforehand gives a
    // turn a fresh transcript; leaving it makes turns append to the same one.
    OllamaTurnResult turn(const OllamaTurnRequest& r) { return run(r, TurnLog::for_run(run_dir), hooks); }
    OllamaTurnResult turn() { return turn(request()); }

    std::vector<json::Value> transcript() const { return testing::json_lines(run_dir / "transcript.jsonl"); }

    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const json::Value& line : transcript()) {
            const std::string type = line.find("type")->as_string();
            // System lines are reported as `retry`, so the expected lists below can name the wait
            // announcements directly.
            out.push_back(type == "system" ? "retry" : type);
        }
        return out;
    }

    /// The chat requests the server received, as JSON bodies.
    std::vector<json::Value> chats() const {
        std::vector<json::Value> out;
        // The server records a request's body as a string, so it is parsed once more here.
        for (const json::Value& r : server->requests()) out.push_back(json::parse(r.find("body")->as_string()));
        return out;
    }

    /// The tool messages of a chat request, as "name: content".
    static std::vector<std::string> tool_messages(const json::Value& chat) {
        std::vector<std::string> out;
        for (const json::Value& m : chat.find("messages")->as_array()) {
            // Skips the system, user and assistant messages, which carry no tool name.
            if (m.find("role")->as_string() != "tool") continue;
            out.push_back(m.find("tool_name")->as_string() + ": " + m.find("content")->as_string());
        }
        return out;
    }

    std::size_t guard_calls() const {
        // The guard script creates its log when it is first asked, so a missing file means no
        // calls.
        if (!fs::exists(guard_log)) return 0;
        const std::string text = testing::read(guard_log);
        // The script writes one line for an event, and JSON strings hold no raw line feeds, so
        // counting line feeds counts the calls that reached the guard.
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    testing::TempDir tmp;
    // The paths below derive from tmp, which therefore has to be declared first. It is also
    // destroyed last, after the server that was given its path.
    fs::path repo = tmp.path() / "repo";
    fs::path run_dir = tmp.path() / "run";
    fs::path guard_script = tmp.path() / "guard.sh";
    fs::path guard_log = tmp.path() / "guard.log";
    std::unique_ptr<testing::FakeOllama> server;
    TurnHooks hooks;
    TurnHooks::Clock::time_point clock{};
    std::chrono::milliseconds sleep_extra{0};
    std::vector<long long> waits;
};

TEST_F(OllamaTurnTest, AReplyWithoutToolCallsEndsTheTurn) {
    serve({chat_reply("Nothing to do.", {}, 12, 3)});
    const OllamaTurnResult r = turn();
    EXPECT_EQ(r.text, "Nothing to do.");
    EXPECT_TRUE(r.completed);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.rounds, 1u);
    EXPECT_EQ(r.input_tokens, 12u);
    EXPECT_EQ(r.output_tokens, 3u);
    // The final reply is logged as an assistant line of its own and then summed up in the result
    // line.
    EXPECT_EQ(types(), (std::vector<std::string>{"assistant", "result"}));
    const json::Value result = transcript()[1];
    EXPECT_EQ(json::dump(*result.find("usage")), R"({"input_tokens":12,"output_tokens":3})");
    EXPECT_EQ(result.find("num_turns")->as_u64(), 1u);
    EXPECT_EQ(result.find("vendor")->as_string(), "ollama");
    EXPECT_EQ(result.find("result")->as_string(), "Nothing to do.");

    const std::vector<json::Value> sent = chats();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::dump(*sent[0].find("messages")),
              R"([{"role":"system","content":"SYS"},{"role":"user","content":"do it"}])");
    std::vector<std::string> tools;
    for (const json::Value& t : sent[0].find("tools")->as_array())
        tools.push_back(t.find("function")->find("name")->as_string());
    EXPECT_EQ(tools, (std::vector<std::string>{"Read", "Write", "Edit", "Bash"}));
    EXPECT_EQ(sent[0].find("model")->as_string(), "qwen3");
    EXPECT_EQ(sent[0].find("stream"), &*sent[0].find("stream"));
    EXPECT_TRUE(sent[0].find("stream")->as_bool());
    // Settings the request leaves unset are absent from the body, not sent as null.
    EXPECT_EQ(sent[0].find("think"), nullptr);
    EXPECT_EQ(sent[0].find("options"), nullptr);
}

TEST_F(OllamaTurnTest, ToolCallsRunInTheCheckoutAndTheirResultsGoBack) {
    const std::string root = fs::canonical(repo).string();
    // The three rounds write a file, read it, change it and print it, so each call depends on the
    // one before it having run. The first Read gets its arguments as a JSON string instead of an
    // object and must work all the same.
    serve({chat_reply("",
                      Calls{{"Write", object(R"({"file_path":"notes/a.txt","content":"one\n"})")},
                            {"Read", json::Value(R"({"file_path":"notes/a.txt"})")}},
                      10, 1),
           chat_reply("Changing it.",
                      Calls{{"Edit", object(R"({"file_path":"notes/a.txt","old_string":"one","new_string":"two"})")},
                            {"Bash", object(R"({"command":"cat notes/a.txt"})")}},
                      20, 2),
           chat_reply("Done.", {}, 30, 3)});
    const OllamaTurnResult r = turn();
    EXPECT_EQ(r.text, "Done.");
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.rounds, 3u);
    EXPECT_EQ(r.tool_calls, 4u);
    EXPECT_EQ(r.refused, 0u);
    // Tokens add up over the rounds: 10 + 20 + 30 going in, and 1 + 2 + 3 coming out.
    EXPECT_EQ(r.input_tokens, 60u);
    EXPECT_EQ(r.output_tokens, 6u);
    EXPECT_EQ(testing::read(repo / "notes/a.txt"), "two\n");
    // Reading and writing go through the guard as well, not just shell commands.
    EXPECT_EQ(guard_calls(), 4u);

    const std::vector<json::Value> sent = chats();
    ASSERT_EQ(sent.size(), 3u);
    // A request carries the results of the round before it. Write reports the resolved path and 4
    // bytes for `one` with its line feed; Read puts a right-aligned line number and a tab before
    // the text.
    EXPECT_EQ(tool_messages(sent[1]),
              (std::vector<std::string>{"Write: wrote " + root + "/notes/a.txt (4 bytes)", "Read:      1\tone\n"}));
    EXPECT_EQ(tool_messages(sent[2]).back(), "Bash: two\n");
    // Every round sends the whole conversation: the assistant's turns with their calls too.
    EXPECT_EQ(sent[2].find("messages")->as_array().size(), 2u + 3u * 2u);

    EXPECT_EQ(types(), (std::vector<std::string>{"assistant", "user", "user", "assistant", "user", "user", "assistant",
                                                 "result"}));
    std::vector<std::string> ids;
    for (const json::Value& line : transcript()) {
        // The result line has no message, so an empty array stands in for its blocks.
        for (const json::Value& block :
             line.find("message") ? line.find("message")->find("content")->as_array() : json::Array{}) {
            if (const json::Value* id = block.find("id")) ids.push_back("use " + id->as_string());
            if (const json::Value* id = block.find("tool_use_id")) ids.push_back("result " + id->as_string());
        }
    }
    // A reply's calls are logged together before the first of them has a result, and the results
    // follow in call order. Numbering starts again at 0 in the next round, so the round is part of
    // the id.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"use ollama_1_0", "use ollama_1_1", "result ollama_1_0", "result ollama_1_1",
                                        "use ollama_2_0", "use ollama_2_1", "result ollama_2_0", "result ollama_2_1"}));
    const std::string run_log = testing::read(run_dir / "log.txt");
    // Arguments sent as text are shown as they came: the call by its name alone.
    EXPECT_NE(run_log.find("]   Write notes/a.txt, Read\n"), std::string::npos) << run_log;
    EXPECT_NE(run_log.find("] · Changing it.\n"), std::string::npos) << run_log;
}

TEST_F(OllamaTurnTest, RefusedAndUnknownCalls) {
    const std::string root = fs::canonical(repo).string();
    // Four ways for a call to fail: a name in the wrong case, a command the guard denies, a path
    // that leaves the checkout, and a file that does not exist. None of them ends the turn; the
    // model gets a message for each and a second round follows.
    serve({chat_reply("", Calls{{"read", object(R"({"file_path":"a"})")},
                                {"Bash", object(R"({"command":"git push origin main"})")},
                                {"Read", object(R"({"file_path":"../x"})")},
                                {"Read", json::Value(R"({"file_path":"missing"})")}}),
           chat_reply("Stuck.")});
    const OllamaTurnResult r = turn();
    // Counts the calls the model made, including the unknown and the refused ones.
    EXPECT_EQ(r.tool_calls, 4u);
    EXPECT_EQ(r.refused, 2u);
    // The two Read calls and the Bash call make 3. The path outside the checkout is among them, so
    // the guard is asked before the tool reports that path.
    EXPECT_EQ(guard_calls(), 3u);  // an unknown name never reaches the guard
    EXPECT_EQ(tool_messages(chats()[1]),
              (std::vector<std::string>{"read: unknown tool `read` — use Read, Write, Edit or Bash",
                                        "Bash: refused by the run's guard: no pushing",
                                        "Read: ../x is outside the repository",
                                        "Read: cannot read " + root + "/missing: No such file or directory"}));
}

TEST_F(OllamaTurnTest, WithoutAGuardThereAreNoTools) {
    serve({chat_reply("", Calls{{"Bash", object(R"({"command":"touch made"})")}}), chat_reply("Oh.")});
    OllamaTurnRequest req = request();
    // Without a guard a call is refused, not let through, and the reason goes back to the model as
    // the tool's result.
    req.guard.reset();
    const OllamaTurnResult r = turn(req);
    EXPECT_EQ(r.refused, 1u);
    // The message alone would not prove it: the absent file shows that the command did not run.
    EXPECT_FALSE(fs::exists(repo / "made"));
    EXPECT_EQ(tool_messages(chats()[1]),
              (std::vector<std::string>{
                  "Bash: refused by the run's guard: this run has no guard, so it has no tools"}));
}

TEST_F(OllamaTurnTest, TheRoundCapEndsTheTurnWithTheLastWordsSaid) {
    // The server repeats its last answer once the list is used up, so one answer serves all 60
    // rounds. The request sets no cap, which leaves the default in force.
    serve({idle_call()});
    OllamaTurnResult r = turn();
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.rounds, 60u);
    // No round said anything, so a fixed sentence takes the place of the text. Reaching the cap
    // still counts as completing the turn.
    EXPECT_EQ(r.text, "(the turn ended after 60 tool rounds without a final message)");
    EXPECT_EQ(transcript().back().find("num_turns")->as_u64(), 60u);
    EXPECT_EQ(chats().size(), 60u);

    // Three rounds say `Still looking.`, then blank, then blank again. A blank reply does not
    // replace earlier words, so the first text is what the turn returns.
    serve({idle_call("Still looking."), idle_call(" \n")});
    OllamaTurnRequest req = request();
    req.max_rounds = 3;
    r = turn(req);
    EXPECT_TRUE(r.completed);
    EXPECT_EQ(r.text, "Still looking.");
}

TEST_F(OllamaTurnTest, AnEmptyFinalReplyIsTheText) {
    serve({idle_call("Looking."), chat_reply("")});
    const OllamaTurnResult r = turn();
    EXPECT_TRUE(r.completed);
    // A reply without calls is final even when it is empty. `Looking.` from the earlier round is
    // not brought back here, unlike at the round cap.
    EXPECT_EQ(r.text, "");
}

TEST_F(OllamaTurnTest, RetryWaits) {
    json::Value later = json::Value::object();
    later.set("Retry-After", "120");
    json::Value soon = json::Value::object();
    soon.set("Retry-After", "5");
    struct Case {
        std::vector<json::Value> answers;
        std::vector<long long> waits;
        bool completed;
    };
    // Without a header the waits double, 2000, 4000 and 8000 ms, and a fourth failure ends the
    // turn. Retry-After replaces that wait, 5 s giving 5000, but is held to one minute, so 120 s
    // gives 60000. In the last four cases a good answer is queued behind the error, so a mistaken
    // retry would show up as a completed turn.
    const Case cases[] = {
        {{status_answer(429), status_answer(429), chat_reply("ok")}, {2000, 4000}, true},
        {{status_answer(429)}, {2000, 4000, 8000}, false},
        {{status_answer(429, later), chat_reply("ok")}, {60000}, true},
        {{status_answer(429, soon), chat_reply("ok")}, {5000}, true},
        {{status_answer(503), chat_reply("ok")}, {2000}, true},
        {{status_answer(500), chat_reply("ok")}, {2000}, true},
        {{status_answer(400), chat_reply("ok")}, {}, false},
        {{status_answer(401), chat_reply("ok")}, {}, false},
        {{status_answer(402), chat_reply("ok")}, {}, false},
        {{status_answer(404), chat_reply("ok")}, {}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A directory for each case keeps its transcript apart, since the list of line types is
        // compared as a whole.
        const fs::path dir = tmp.path() / ("run" + std::to_string(++n));
        fs::create_directories(dir);
        std::vector<json::Value> answers = c.answers;
        answers.front().set("case", n);  // a route of its own
        serve(answers);
        waits.clear();
        const OllamaTurnResult r = run(request(), TurnLog::for_run(dir), hooks);
        const std::string label = json::dump(c.answers.front());
        EXPECT_EQ(waits, c.waits) << label;
        EXPECT_EQ(r.completed, c.completed) << label;
        EXPECT_EQ(r.error.has_value(), !c.completed) << label;
        // Each wait is announced before it, in the round's place of the transcript.
        std::vector<std::string> expected(c.waits.size(), "retry");
        // A turn that ends in an error leaves its retry lines but neither an assistant nor a
        // result line.
        if (c.completed) {
            expected.push_back("assistant");
            expected.push_back("result");
        }
        // Points types and transcript at this case's files. The turn above was given the directory
        // directly.
        run_dir = dir;
        EXPECT_EQ(types(), expected) << label;
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            EXPECT_EQ(transcript()[i].find("wait_ms")->as_i64(), c.waits[i]) << label;
        }
    }
}

TEST_F(OllamaTurnTest, TheErrorThatEndsTheTurnIsReturned) {
    serve({idle_call("Working."), status_answer(402)});
    const OllamaTurnResult r = turn();
    ASSERT_TRUE(r.error);
    // Status 402 is not retried, so the second round ends the turn at once with its own kind of
    // error.
    EXPECT_EQ(r.error->kind(), ollama::OllamaError::Kind::NotIncluded);
    EXPECT_EQ(r.error->display(), "ollama: model not in this plan (say when)");
    EXPECT_FALSE(r.completed);
    // The words of the last reply that arrived are returned along with the error, and the failed
    // round is counted in rounds.
    EXPECT_EQ(r.text, "Working.");
    EXPECT_EQ(r.rounds, 2u);
    EXPECT_EQ(r.tool_calls, 1u);
    // No result line is written for a turn that ended in an error.
    EXPECT_EQ(types(), (std::vector<std::string>{"assistant", "user"}));
}

TEST_F(OllamaTurnTest, NoRequestGoesOutOnceTheDeadlineHasPassed) {
    // A retry's wait carries the turn past its deadline: the retried request does not go.
    sleep_extra = 10s;
    serve({idle_call("Looking."), status_answer(503), chat_reply("never")});
    OllamaTurnRequest req = request();
    req.deadline = 5s;
    const OllamaTurnResult r = turn(req);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.completed);
    // Running out of time is reported by timed_out alone, even though a server error led to the
    // wait.
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.text, "Looking.");
    // The chat that failed belongs to round 2, and its retry would not have started another round.
    EXPECT_EQ(r.rounds, 2u);
    EXPECT_EQ(chats().size(), 2u);
    EXPECT_EQ(waits, (std::vector<long long>{2000}));
    EXPECT_EQ(types(), (std::vector<std::string>{"assistant", "user", "retry"}));
}

TEST_F(OllamaTurnTest, AWaitTheDeadlineLeavesNoRoomForEndsTheTurn) {
    json::Value later = json::Value::object();
    later.set("Retry-After", "10");
    struct Case {
        std::vector<json::Value> answers;
        std::chrono::milliseconds extra;  ///< how much longer than asked each wait takes
        std::vector<long long> waits;
        std::size_t requests;
        bool timed_out;
    };
    // In the second case the clock reads 3 s after the first wait, and the next one asks for 4 s
    // of the 2 s that remain. Neither of the first two cases sends the request that would fetch
    // `never`.
    const Case cases[] = {
        // 10 s asked for, 5 s left: the turn ends at once, without waiting.
        {{status_answer(429, later), chat_reply("never")}, 0s, {}, 1, true},
        // 2 s waited (3 s on the clock), then 4 s asked for with 2 s left.
        {{status_answer(503), status_answer(502), chat_reply("never")}, 1s, {2000}, 2, true},
        // A wait that fits goes ahead as usual.
        {{status_answer(503), chat_reply("done")}, 0s, {2000}, 2, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<json::Value> answers = c.answers;
        answers.front().set("case", ++n);  // a route of its own
        serve(answers);
        // The server keeps the requests of earlier cases, so this case's share is the difference.
        const std::size_t before = server->requests().size();
        waits.clear();
        // Starts each case from the same time, with whatever the last one waited taken back.
        clock = {};
        sleep_extra = c.extra;
        OllamaTurnRequest req = request();
        req.deadline = 5s;
        const OllamaTurnResult r = run(req, TurnLog::for_run(tmp.path() / ("case" + std::to_string(n))), hooks);
        EXPECT_EQ(r.timed_out, c.timed_out) << n;
        EXPECT_EQ(r.completed, !c.timed_out) << n;
        EXPECT_FALSE(r.error) << n;
        EXPECT_EQ(waits, c.waits) << n;
        EXPECT_EQ(server->requests().size() - before, c.requests) << n;
    }
}

TEST_F(OllamaTurnTest, AServerThatDripsItsAnswerEndsTheTurnAtItsDeadline) {
    // A byte every 0.3 s for half a minute: the request gets only the two seconds the turn has.
    serve({testing::drip_answer(" ", 100, 0.3)});
    OllamaTurnRequest req = request();
    req.deadline = 2s;
    const auto started = std::chrono::steady_clock::now();
    // Uses the real clock, because the fixture's clock would stand still while the server drips
    // and the deadline would not come.
    const OllamaTurnResult r = run(req, TurnLog::for_run(run_dir), TurnHooks::live({}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.error);
    // A round counts from when its request goes out, so the unfinished one is included.
    EXPECT_EQ(r.rounds, 1u);
    EXPECT_EQ(chats().size(), 1u);
}

TEST_F(OllamaTurnTest, TheDeadlineHoldsBetweenToolCallsAndCutsACommand) {
    // The first command outlasts the turn, and the second would leave a file behind. The deadline
    // must both cut the running command and keep the next one from starting.
    serve({chat_reply("", {{"Bash", object(R"({"command":"sleep 30"})")},
                           {"Bash", object(R"({"command":"touch after"})")}}),
           chat_reply("never")});
    OllamaTurnRequest req = request();
    req.deadline = 2s;
    const auto started = std::chrono::steady_clock::now();
    const OllamaTurnResult r = run(req, TurnLog::for_run(run_dir), TurnHooks::live({}));
    // Well below the 30 s of the sleep, with room above the 2 s deadline for ending the command.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.error);
    // The cut command counts as a call, the one that never started does not.
    EXPECT_EQ(r.tool_calls, 1u);
    EXPECT_FALSE(fs::exists(repo / "after"));
    EXPECT_EQ(chats().size(), 1u);
    // The cut command still gets its result line in the transcript, with a note that it was
    // killed.
    EXPECT_NE(testing::read(run_dir / "transcript.jsonl").find("(killed after "), std::string::npos);
}

TEST_F(OllamaTurnTest, AStopEndsTheTurnBeforeItsNextRound) {
    serve({chat_reply("never")});
    std::stop_source source;
    // The stop is requested before the turn begins, so the check ahead of the first round must
    // catch it: no round is counted and no chat is sent.
    source.request_stop();
    hooks.stop = source.get_token();
    const OllamaTurnResult r = turn();
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(r.rounds, 0u);
    EXPECT_TRUE(chats().empty());
}

/// A stream line of four calls of `name` without arguments.
std::string four_calls(const std::string& name = "x") {
    const std::pair<std::string, json::Value> call{name, json::Value::object()};
    // The line feed ends the line, so the text can be repeated as it is to form a stream of
    // separate JSON lines.
    return json::dump(testing::tool_call_line({call, call, call, call})) + "\n";
}

/// A streamed reply of `content` and 4 × `lines` calls of `name` without arguments, four a line,
/// as the smallest calls come: such a reply reaches its cap by what it keeps, not by its bytes.
json::Value calls_reply(std::size_t lines, const std::string& name = "x", const std::string& content = "") {
    json::Value items = json::Value::array();
    if (!content.empty()) items.push(testing::content_line(content));
    json::Value repeat = json::Value::object();
    // Gives the server one line and a count instead of the expanded text, so a reply of very many
    // calls stays small to describe.
    repeat.set("repeat", json::Value(json::Array{json::Value(four_calls(name)), json::Value(lines)}));
    items.push(std::move(repeat));
    items.push(testing::done_line(0, 0));
    return testing::stream_answer(std::move(items));
}

/// What keeping `messages` costs the turn.
std::size_t cost_of(const std::vector<ollama::Message>& messages) {
    std::size_t n = 0;
    // Uses the same cost function as the turn, so the tests need no byte counts of their own and
    // follow it when it changes.
    for (const ollama::Message& m : messages) n += ollama::kept_cost(m);
    return n;
}

/// The messages of a chat request as the turn kept them.
std::vector<ollama::Message> messages_of(const json::Value& chat) {
    std::vector<ollama::Message> out;
    // Reads a request's messages back into the type that kept_cost measures.
    for (const json::Value& m : chat.find("messages")->as_array()) out.push_back(ollama::read_message(m));
    return out;
}

// Adds a way to rebuild the conversation from the transcript. The requests alone are not enough:
// what the turn took in after its last request was never sent, yet it decides where the cap was
// met.
class OllamaTurnCapTest : public OllamaTurnTest {
protected:
    /// Every message the turn took in, in order, as the transcript tells them: the system
    /// prompt and the prompt, then each reply with its calls and each call's result.
    std::vector<ollama::Message> taken(const OllamaTurnRequest& r) const {
        std::vector<ollama::Message> out{ollama::Message::of("system", r.system), ollama::Message::user(r.prompt)};
        // A result line names its call by id alone, while the kept message carries the tool's
        // name, so the names are gathered from the assistant lines as they pass.
        std::map<std::string, std::string> names;  // call id → name
        for (const json::Value& line : transcript()) {
            const std::string type = line.find("type")->as_string();
            if (type == "assistant") {
                // The content stays empty when the line has no text block, as for a reply that is
                // just calls.
                ollama::Message said = ollama::Message::of("assistant", "");
                for (const json::Value& block : line.find("message")->find("content")->as_array()) {
                    if (block.find("type")->as_string() == "text") {
                        said.content = block.find("text")->as_string();
                        continue;
                    }
                    names[block.find("id")->as_string()] = block.find("name")->as_string();
                    said.tool_calls.push_back({{block.find("name")->as_string(), *block.find("input")}});
                }
                out.push_back(std::move(said));
            } else if (type == "user") {
                const json::Value& block = line.find("message")->find("content")->as_array().at(0);
                ollama::Message result = ollama::Message::of("tool", block.find("content")->as_string());
                // Throws if a result has no earlier call in the transcript, which fails the test
                // instead of giving a wrong cost.
                result.tool_name = names.at(block.find("tool_use_id")->as_string());
                out.push_back(std::move(result));
            }
        }
        return out;
    }
};

TEST_F(OllamaTurnCapTest, AConversationPastTheCapEndsTheTurnAsAReplyPastItWould) {
    const std::size_t cap = 64 << 10;
    const std::size_t call = ollama::kept_cost(ollama::ToolCall{{"x", json::Value::object()}});
    // The most lines of four calls a reply may hold: each line is let in while its parsed form
    // could still fit.
    const std::size_t most_lines = (cap - 2 * ollama::parse_cost_bound(four_calls())) / (4 * call);
    const std::string big_prompt(20 << 10, 'p');
    // The file holds 942 bytes with its line feeds, so a few reads of it go a long way towards the
    // smaller cap used for this case.
    testing::write(repo / "notes.txt", std::string(40, 'n') + "\n" + std::string(900, 'o') + "\n");
    struct Case {
        std::string name;
        std::string prompt;
        std::vector<json::Value> answers;
        std::size_t requests;  ///< 0: more than four
        std::size_t calls;     ///< in each reply
        std::string text;
    };
    // Comes to 39321 of the 65536 bytes. One such reply fits, but two make 78642, so the second
    // cannot be kept.
    const std::string content(cap * 6 / 10, 'c');
    // For the case of half the cap, an eighth of it divided by the cost of a call gives the lines,
    // and four calls a line bring the calls to about 32 KiB. For the first case the 20 KiB prompt
    // takes the room that a reply of full size would need.
    const Case cases[] = {
        // A reply the reply's cap lets through, that the conversation cannot keep: no call runs.
        {"reply of calls it cannot keep", big_prompt, {calls_reply(most_lines)}, 1, 4 * most_lines, ""},
        // Every round half the cap in the smallest calls: their results fill the rest.
        {"every round half the cap in calls", "do it", {calls_reply(cap / 8 / call)}, 1, 4 * (cap / 8 / call), ""},
        // Every round most of the cap in content and four calls: the second reply is refused.
        {"every round near-cap content", "do it", {calls_reply(1, "x", content)}, 2, 4, content},
        // Small rounds whose results add up: a read of the same file each round.
        {"many small rounds",
         "do it",
         {chat_reply("", Calls{{"Read", object(R"({"file_path":"notes.txt"})")}})},
         0,
         1,
         ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<json::Value> answers = c.answers;
        answers.front().set("case", ++n);  // a route of its own
        serve(answers);
        const std::size_t before = server->requests().size();
        run_dir = tmp.path() / ("cap" + std::to_string(n));
        fs::create_directories(run_dir);
        // The case of small rounds gets 16 KiB, so it reaches its cap after fewer rounds while
        // still making more than four requests.
        hooks.kept_limit = c.name == "many small rounds" ? 16 << 10 : cap;
        OllamaTurnRequest req = request();
        req.prompt = c.prompt;
        const OllamaTurnResult r = turn(req);

        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->kind(), ollama::OllamaError::Kind::Protocol);
        EXPECT_EQ(r.error->display(), hooks.kept_limit == cap
                                          ? "ollama: unexpected answer (the conversation is larger than 64 KiB)"
                                          : "ollama: unexpected answer (the conversation is larger than 16 KiB)");
        EXPECT_FALSE(r.completed);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.text, c.text);
        const std::vector<std::string> kinds = types();
        // Meeting the cap is an error, not a finished turn, so the transcript has no result line.
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "result"), 0);
        // Every call that ran has its result line; a reply's calls do not all run.
        EXPECT_EQ(static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), "user")), r.tool_calls);
        if (c.calls > 1) {
            // With the near-cap content two rounds ask for eight calls, but the second reply is
            // refused, so just the first four run.
            EXPECT_LT(r.tool_calls, r.rounds * c.calls);
        }

        // What the turn kept never went past the cap: every request it sent, and everything it
        // took in but the last message; and it ended only when the next one could not fit.
        const std::vector<json::Value> sent = chats();
        const std::size_t requests = sent.size() - before;
        if (c.requests > 0) {
            EXPECT_EQ(requests, c.requests);
        } else {
            EXPECT_GT(requests, 4u);
        }
        // Nothing is retried here, so rounds and requests must match one to one.
        EXPECT_EQ(requests, r.rounds);
        // Looks at this case's requests alone; the earlier ones were made under other limits.
        for (std::size_t i = before; i < sent.size(); ++i) EXPECT_LE(cost_of(messages_of(sent[i])), hooks.kept_limit);
        std::vector<ollama::Message> all = taken(req);
        // An empty result from a tool with a one-letter name stands for a very small next message.
        // The check below asks that not even this would still have fitted.
        ollama::Message least = ollama::Message::of("tool", "");
        least.tool_name = "x";
        EXPECT_GT(cost_of(all) + ollama::kept_cost(least), hooks.kept_limit);
        // The transcript may hold the message that met the cap, so it is dropped before checking
        // that what came before it was within the limit.
        all.pop_back();
        EXPECT_LE(cost_of(all), hooks.kept_limit);
    }
}

TEST_F(OllamaTurnCapTest, AnOrdinaryTurnKeepsItsConversationAndNotItsFinalReply) {
    testing::write(repo / "a.txt", "alpha\n");
    serve({chat_reply("Looking.", Calls{{"Bash", object(R"({"command":"printf 'hello\\n'"})")}}),
           chat_reply("", Calls{{"Read", object(R"({"file_path":"a.txt"})")}}), chat_reply(std::string(2000, 'f'))});
    OllamaTurnRequest req = request();
    // Room for the lines of a reply under any cap the conversation meets.
    req.prompt = std::string(20 << 10, 'p');
    // A first run under the default limit measures the conversation; the loop below then sets
    // limits around that size.
    OllamaTurnResult r = turn(req);
    ASSERT_TRUE(r.completed) << (r.error ? r.error->display() : "");
    const std::vector<json::Value> sent = chats();
    ASSERT_EQ(sent.size(), 3u);
    // The largest the conversation grew: what the last request carried.
    const std::vector<ollama::Message> last = messages_of(sent.back());
    // The last request carries both calls and their results but not the final reply of 2000
    // characters, which came after it. A limit of exactly this size must still complete, since the
    // final reply is not kept.
    const std::size_t kept = cost_of(last);
    // The length of what Read returned: a six-wide line number, a tab, `alpha` and a line feed, 13
    // bytes. The tightest limit below is therefore kept less 14.
    const std::size_t last_result = last.back().content.size();

    struct Case {
        std::size_t limit;
        bool completed;
        std::uint32_t calls;  ///< run
    };
    // A byte short, the last result is not kept; short of room for it even empty, its call
    // does not run.
    for (const Case c : {Case{kept, true, 2}, Case{kept - 1, false, 2}, Case{kept - last_result - 1, false, 1}}) {
        SCOPED_TRACE(c.limit);
        std::vector<json::Value> answers = {chat_reply("Looking.",
                                                       Calls{{"Bash", object(R"({"command":"printf 'hello\\n'"})")}}),
                                            chat_reply("", Calls{{"Read", object(R"({"file_path":"a.txt"})")}}),
                                            chat_reply(std::string(2000, 'f'))};
        // The limits differ from one another, so each also serves as the key that tells the routes
        // apart.
        answers.front().set("case", c.limit);  // a route of its own
        serve(answers);
        hooks.kept_limit = c.limit;
        r = turn(req);
        EXPECT_EQ(r.completed, c.completed);
        EXPECT_EQ(r.error.has_value(), !c.completed);
        EXPECT_EQ(r.tool_calls, c.calls);
        // The second reply has calls but no words, so a turn that ends early returns the text of
        // the first.
        EXPECT_EQ(r.text, c.completed ? std::string(2000, 'f') : "Looking.");
    }
}

TEST(OllamaTurnTextTest, TheSystemPromptEndsWithTheToolParagraph) {
    const std::string prompt = system_prompt("PRE");
    // The added part, with the blank line before it, is 569 bytes long, so a change of its wording
    // has to be matched here.
    EXPECT_EQ(prompt.size(), 3u + 569u);
    EXPECT_TRUE(prompt.starts_with("PRE\n\nYou work through tools: Read, Write, Edit and Bash"));
    EXPECT_TRUE(prompt.ends_with("start the final message with `BLOCKED:` and say why."));
}

TEST(OllamaTurnTextTest, TheShellHint) {
    const std::string windows = "Windows cmd.exe (`cmd /C`): use dir, type, findstr, where — not ls, cat, grep or sh";
    EXPECT_EQ(shell_hint("/bin/sh", "-c"), "`/bin/sh -c`");
    // The shell is recognised by its file name, in upper or lower case, with or without `.exe` and
    // with a directory in front. For cmd the hint also names the commands to use in place of the
    // Unix ones.
    for (const char* cmd : {"cmd", "CMD.EXE", "/mnt/c/Windows/Cmd.exe"})
        EXPECT_EQ(shell_hint(cmd, "/C"), windows) << cmd;
    // The hint is built into the description of the Bash tool, the fourth of the specs, so the
    // model learns which shell will run its commands.
    const std::vector<ollama::ToolSpec> specs = tool_specs(shell_hint("/bin/sh", "-c"));
    ASSERT_EQ(specs.size(), 4u);
    EXPECT_EQ(specs[3].function.description,
              "Run a shell command in the repository root, with `/bin/sh -c`. Use it to list and search files, build, "
              "test and commit. Output is truncated when long.");
    EXPECT_EQ(
        json::dump(specs[0].function.parameters),
        R"x({"type":"object","properties":{"file_path":{"type":"string","description":"Path relative to the repository root"},)x"
        R"x("offset":{"type":"integer","description":"First line, 1-based"},"limit":{"type":"integer","description":"How many lines (default 2000)"}},"required":["file_path"]})x");
    // All three arguments of Edit are required, while Read, checked above, requires the path
    // alone.
    EXPECT_EQ(json::dump(*specs[2].function.parameters.find("required")), R"(["file_path","old_string","new_string"])");
}

}  // namespace
}  // namespace tolvo::ollama_turn
