/*
 * Writes a scenario file, starts a Python server with that file and a log path, and reads the log
 * afresh whenever a test asks what was requested. The free functions build or read the JSON on
 * either side: answer and api_error make entries for the scenario, and tool_results digs the
 * results out of one logged request. Nothing is cached between calls, so two calls to requests()
 * can differ while a client is still talking.
 */
#include "support/fake_messages.hpp"

#include <gtest/gtest.h>

#include "support/fake_claude.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo::testing {

FakeMessages::FakeMessages(const std::filesystem::path& dir, const json::Value& scenario)
    : scenario_(dir / "messages-scenario.json"), log_(dir / "messages-requests.jsonl") {
    // Written before the server starts, so the file is there whenever the server opens it.
    write(scenario_, json::dump(scenario));
    // The system's python3: a version manager's shim on this process's PATH takes seconds to start.
    server_ = start_script_server({"python3", (fakes_dir() / "messages_server.py").string(), scenario_.string(),
                                   log_.string()},
                                  {{"PATH", "/usr/bin:/bin"}});
}

// Without a server the port reads 0, which keeps the call from following a null pointer.
std::string FakeMessages::url() const { return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0); }

std::vector<json::Value> FakeMessages::requests() const { return json_lines(log_); }

std::vector<json::Value> FakeMessages::turns() const {
    std::vector<json::Value> out;
    for (json::Value& r : requests()) {
        const json::Value* answer = r.find("answer");
        // A number in "answer" marks a request that took a scripted answer; one where the member
        // is missing or of another type is dropped. The list belongs to this loop alone, so its
        // elements can be moved out.
        if (answer != nullptr && answer->is_number()) out.push_back(std::move(r));
    }
    return out;
}

json::Value answer(const std::string& text, const std::vector<std::pair<std::string, json::Value>>& tools,
                   std::uint64_t input_tokens, std::uint64_t output_tokens) {
    json::Value a = json::Value::object();
    if (!text.empty()) a.set("text", text);
    json::Value calls = json::Value::array();
    for (const auto& [name, input] : tools) {
        json::Value call = json::Value::object();
        call.set("name", name);
        call.set("input", input);
        calls.push(std::move(call));
    }
    // Unlike the text, the tool list is set even when it is empty.
    a.set("tools", std::move(calls));
    json::Value usage = json::Value::object();
    usage.set("input_tokens", input_tokens);
    usage.set("output_tokens", output_tokens);
    a.set("usage", std::move(usage));
    return a;
}

json::Value api_error(int status, const std::string& type, const std::string& message) {
    json::Value error = json::Value::object();
    error.set("type", type);
    error.set("message", message);
    json::Value body = json::Value::object();
    body.set("type", "error");
    body.set("error", std::move(error));
    json::Value a = json::Value::object();
    a.set("status", status);
    a.set("json", std::move(body));
    return a;
}

std::vector<json::Value> tool_results(const json::Value& request) {
    std::vector<json::Value> out;
    // A request without a body, or whose body has no message array, gives an empty list instead of
    // failing.
    const json::Value* messages = request.find("body") != nullptr ? request.find("body")->find("messages") : nullptr;
    if (messages == nullptr || !messages->is_array()) return out;
    for (const json::Value& m : messages->as_array()) {
        const json::Value* content = m.find("content");
        if (content == nullptr || !content->is_array()) continue;
        for (const json::Value& block : content->as_array()) {
            const json::Value* type = block.find("type");
            if (type == nullptr || !type->is_string() || type->as_string() != "tool_result") continue;
            json::Value r = json::Value::object();
            const json::Value* text = block.find("content");
            // The content of a result may be one string or an array of parts. The texts of the
            // parts are joined with nothing between them, so "ab" and "cd" give "abcd"; parts
            // without text add nothing, and absent content leaves an empty string.
            std::string shown;
            if (text != nullptr && text->is_string()) {
                shown = text->as_string();
            } else if (text != nullptr && text->is_array()) {
                for (const json::Value& part : text->as_array()) {
                    const json::Value* t = part.find("text");
                    if (t != nullptr && t->is_string()) shown += t->as_string();
                }
            }
            r.set("content", shown);
            const json::Value* is_error = block.find("is_error");
            // A missing or non-boolean flag counts as no error, so the member is present in each
            // result.
            r.set("is_error", is_error != nullptr && is_error->is_bool() && is_error->as_bool());
            out.push_back(std::move(r));
        }
    }
    return out;
}

}  // namespace tolvo::testing
