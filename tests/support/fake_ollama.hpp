#pragma once
// The stand-in Ollama server of tests/fakes (ollama_server.py) on 127.0.0.1: the test names
// its routes, points TOLVO_OLLAMA_URL (or an endpoint) at `url()` and reads back each request.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json.hpp"
#include "support/servers.hpp"

namespace tolvo::testing {

class FakeOllama {
public:
    /// Starts the server with its scenario and log in `dir`, answering by `routes` (a JSON
    /// array of routes, see the script). Fails the calling test when it does not come up.
    FakeOllama(const std::filesystem::path& dir, const json::Value& routes);

    /// Replaces the routes; the next request is answered by the new ones.
    void set_routes(const json::Value& routes);

    /// "http://127.0.0.1:<port>".
    std::string url() const;

    /// Every request so far, oldest first: {"method", "path", "headers", "body"}.
    std::vector<json::Value> requests() const;

    /// The notes the server logged ("gate timed out").
    std::vector<std::string> notes() const;

private:
    std::filesystem::path scenario_;
    std::filesystem::path log_;
    std::unique_ptr<Server> server_;
};

/// A route answering `method path` with `answer`'s members (status, headers, json, body, lines…).
json::Value route(const std::string& method, const std::string& path, json::Value answer);

/// `route` taken only by requests whose body names `model` ("model":"…") and holds each of
/// `also`.
json::Value for_model(json::Value route, const std::string& model, const std::vector<std::string>& also = {});

/// An answer of `status` with `body` as its whole JSON body.
json::Value json_answer(int status, json::Value body);

/// A streamed answer (status 200) of `lines`; `cut` breaks the stream off before its end.
json::Value stream_answer(json::Value lines, bool cut = false);

/// A streamed answer (status 200) that sends `text` `n` times, pausing `pause_secs` before each:
/// a server that takes its time and never finishes.
json::Value drip_answer(const std::string& text, int n, double pause_secs);

/// One streamed chat line carrying `content` (role assistant).
json::Value content_line(const std::string& content);

/// The done line of a stream, with its counts.
json::Value done_line(std::uint64_t prompt_eval_count, std::uint64_t eval_count);

/// One streamed chat line carrying tool calls, each a function name and its arguments.
json::Value tool_call_line(const std::vector<std::pair<std::string, json::Value>>& calls);

/// A route whose successive requests get `answers` in turn (the last one repeating).
json::Value answers_route(const std::string& method, const std::string& path, std::vector<json::Value> answers);

/// A whole streamed chat reply: `content` (when not empty), then the tool calls (when any), then
/// the done line with its counts.
json::Value chat_reply(const std::string& content, const std::vector<std::pair<std::string, json::Value>>& calls = {},
                       std::uint64_t prompt_eval_count = 0, std::uint64_t eval_count = 0);

}  // namespace tolvo::testing
