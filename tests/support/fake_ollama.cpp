/*
 * Runs a Python server that works from a routes file and a log file, and builds the JSON those
 * routes are made of. The builders nest: content_line, tool_call_line and done_line make single
 * lines, stream_answer wraps an array of them, and route or answers_route ties the answer to a
 * method and path. chat_reply joins the first two steps for a whole reply. The object and its
 * server share only the two files, and each query parses the log again.
 */
#include "support/fake_ollama.hpp"

#include <gtest/gtest.h>

#include "support/fake_claude.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo::testing {

FakeOllama::FakeOllama(const std::filesystem::path& dir, const json::Value& routes)
    : scenario_(dir / "ollama-scenario.json"), log_(dir / "ollama-requests.jsonl") {
    // The routes go to disk before the server is started with the path of that file.
    set_routes(routes);
    server_ = start_script_server(
        {"python3", (fakes_dir() / "ollama_server.py").string(), scenario_.string(), log_.string()});
}

// Rewrites the whole file, so earlier routes are gone unless they are passed again. Nothing
// signals the server here; the change reaches it through the file alone.
void FakeOllama::set_routes(const json::Value& routes) {
    json::Value scenario = json::Value::object();
    scenario.set("routes", routes);
    write(scenario_, json::dump(scenario));
}

std::string FakeOllama::url() const { return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0); }

std::vector<json::Value> FakeOllama::requests() const {
    std::vector<json::Value> out;
    for (json::Value& v : json_lines(log_)) {
        // The log mixes requests and notes. A "method" member tells a request; notes() picks its
        // entries by "note" instead.
        if (v.find("method") != nullptr) out.push_back(std::move(v));
    }
    return out;
}

std::vector<std::string> FakeOllama::notes() const {
    std::vector<std::string> out;
    for (const json::Value& v : json_lines(log_)) {
        if (const json::Value* note = v.find("note")) out.push_back(note->as_string());
    }
    return out;
}

// The method and path sit in the same object as the answer's own members. The answer is taken by
// value, so a caller can reuse one for several routes.
json::Value route(const std::string& method, const std::string& path, json::Value answer) {
    answer.set("method", method);
    answer.set("path", path);
    return answer;
}

json::Value for_model(json::Value route, const std::string& model, const std::vector<std::string>& also) {
    json::Value wanted = json::Value::array();
    // The text is the compact form, with no space after the colon: model "m1" gives "model":"m1".
    // The name goes in unescaped, so it has to be one that JSON writes unchanged.
    wanted.push("\"model\":\"" + model + "\"");
    for (const std::string& text : also) wanted.push(text);
    route.set("contains", std::move(wanted));
    return route;
}

json::Value json_answer(int status, json::Value body) {
    json::Value a = json::Value::object();
    a.set("status", status);
    a.set("json", std::move(body));
    return a;
}

json::Value stream_answer(json::Value lines, bool cut) {
    json::Value a = json::Value::object();
    a.set("lines", std::move(lines));
    // Set only for a broken stream; otherwise the member is absent, not false.
    if (cut) a.set("cut", true);
    return a;
}

json::Value drip_answer(const std::string& text, int n, double pause_secs) {
    json::Value drip = json::Value::object();
    // The order in the array is text, count, pause: drip_answer("x", 3, 0.5) yields the single
    // entry {"drip":["x",3,0.5]}, which stands for all three sends.
    drip.set("drip", json::Value(json::Array{json::Value(text), json::Value(n), json::Value(pause_secs)}));
    return stream_answer(json::Value(json::Array{std::move(drip)}));
}

json::Value content_line(const std::string& content) {
    json::Value message = json::Value::object();
    message.set("role", "assistant");
    message.set("content", content);
    json::Value line = json::Value::object();
    line.set("message", std::move(message));
    line.set("done", false);
    return line;
}

json::Value done_line(std::uint64_t prompt_eval_count, std::uint64_t eval_count) {
    json::Value line = json::Value::object();
    line.set("done", true);
    line.set("done_reason", "stop");
    line.set("prompt_eval_count", prompt_eval_count);
    line.set("eval_count", eval_count);
    return line;
}

// All the calls share one line and one message, in the order given, and the content is present but
// empty.
json::Value tool_call_line(const std::vector<std::pair<std::string, json::Value>>& calls) {
    json::Value list = json::Value::array();
    for (const auto& [name, arguments] : calls) {
        json::Value function = json::Value::object();
        function.set("name", name);
        function.set("arguments", arguments);
        json::Value call = json::Value::object();
        call.set("function", std::move(function));
        list.push(std::move(call));
    }
    json::Value message = json::Value::object();
    message.set("role", "assistant");
    message.set("content", "");
    message.set("tool_calls", std::move(list));
    json::Value line = json::Value::object();
    line.set("message", std::move(message));
    line.set("done", false);
    return line;
}

json::Value answers_route(const std::string& method, const std::string& path, std::vector<json::Value> answers) {
    json::Value list = json::Value::array();
    // The vector is this function's own copy, so its elements can be moved into the list.
    for (json::Value& a : answers) list.push(std::move(a));
    json::Value r = json::Value::object();
    r.set("answers", std::move(list));
    return route(method, path, std::move(r));
}

json::Value chat_reply(const std::string& content, const std::vector<std::pair<std::string, json::Value>>& calls,
                       std::uint64_t prompt_eval_count, std::uint64_t eval_count) {
    // The done line comes last in every case. chat_reply("Hi") gives two lines, the content and a
    // done line with zero counts; empty content with two calls also gives two, since both calls
    // fit on one line.
    json::Value lines = json::Value::array();
    if (!content.empty()) lines.push(content_line(content));
    if (!calls.empty()) lines.push(tool_call_line(calls));
    lines.push(done_line(prompt_eval_count, eval_count));
    return stream_answer(std::move(lines));
}

}  // namespace tolvo::testing
