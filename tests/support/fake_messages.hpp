#pragma once
// The stand-in Messages API of tests/fakes (messages_server.py) on 127.0.0.1, for tests that
// drive the real claude program: the test scripts the model's answers, points the program at
// `url()` and reads back every request it made.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "support/servers.hpp"

namespace tolvo::testing {

class FakeMessages {
public:
    /// Starts the server with its scenario and log in `dir`. `scenario` is the script's JSON
    /// object ("answers", "models", "side"). Fails the calling test when it does not come up.
    FakeMessages(const std::filesystem::path& dir, const json::Value& scenario);

    /// "http://127.0.0.1:<port>".
    std::string url() const;

    /// Every request so far, oldest first: {"n", "method", "path", "headers", "body", "answer"}.
    std::vector<json::Value> requests() const;

    /// The requests that took one of the scripted answers: the turns of the agent's
    /// conversation, in order.
    std::vector<json::Value> turns() const;

private:
    std::filesystem::path scenario_;
    std::filesystem::path log_;
    std::unique_ptr<Server> server_;
};

/// An assistant answer of `text` (none when empty) and tool calls, each a tool name and its
/// input, with the usage the service reports for it.
json::Value answer(const std::string& text, const std::vector<std::pair<std::string, json::Value>>& tools = {},
                   std::uint64_t input_tokens = 10, std::uint64_t output_tokens = 5);

/// An API error answer: `status` with the API's error body of `type` and `message`.
json::Value api_error(int status, const std::string& type, const std::string& message);

/// The tool results a request sends back, in order: {"content" (its text), "is_error"}.
std::vector<json::Value> tool_results(const json::Value& request);

}  // namespace tolvo::testing
