#pragma once
// The JSON shapes exchanged with an Ollama server: what the system writes (the chat request,
// its messages, offered tools and options) and what it reads (a streamed chat line, the model
// list). Writers put members in the order declared here and leave out what is unset; readers
// ignore unknown members and refuse the whole value on a repeated member or a wrong type.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"

namespace tolvo::ollama {

/// The function a tool call names, with its arguments kept exactly as received (null when
/// absent).
struct FunctionCall {
    std::string name;
    json::Value arguments;

    bool operator==(const FunctionCall&) const = default;
};

/// One tool call of the model.
struct ToolCall {
    FunctionCall function;

    bool operator==(const ToolCall&) const = default;
};

struct ChatReply;

/// One chat message, written in requests and read inside streamed lines.
struct Message {
    std::string role;
    std::string content;
    std::optional<std::string> thinking;
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> tool_name;
    std::vector<std::string> images;

    /// A "user" message with `text` as its content.
    static Message user(std::string text);
    /// A message of `role` ("system", "user", "assistant", "tool") with `content`.
    static Message of(std::string role, std::string content);
    /// The message that puts a model's answer into the history: role "assistant", its
    /// content, its thinking when not empty, a copy of its tool calls.
    static Message assistant_from(const ChatReply& reply);

    bool operator==(const Message&) const = default;
};

/// The function of an offered tool.
struct ToolFunction {
    std::string name;
    std::string description;
    json::Value parameters;  ///< a JSON schema object in practice

    bool operator==(const ToolFunction&) const = default;
};

/// One tool offered to the model.
struct ToolSpec {
    std::string type;
    ToolFunction function;

    /// A tool of type "function".
    static ToolSpec make_function(std::string name, std::string description, json::Value parameters);

    bool operator==(const ToolSpec&) const = default;
};

/// The `options` of a chat request; written only when a member is set.
struct ChatOptions {
    std::optional<std::uint64_t> num_ctx{};
    std::optional<float> temperature{};

    bool operator==(const ChatOptions&) const = default;
};

/// The body of a chat request.
struct ChatRequest {
    std::string model;
    std::vector<Message> messages;
    std::vector<ToolSpec> tools;
    std::optional<bool> think;
    ChatOptions options;
    bool stream = true;

    /// A streamed request of `messages` to `model`: no tools, no `think`, no options.
    ChatRequest(std::string model, std::vector<Message> messages);
};

/// A chat that reached its end: every piece of the stream in order, and the last done line's
/// reason and token counts.
struct ChatReply {
    std::string content;
    std::string thinking;
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> done_reason;
    std::uint64_t prompt_eval_count = 0;
    std::uint64_t eval_count = 0;
};

/// One line of a streamed chat answer.
struct Chunk {
    std::optional<Message> message;
    bool done = false;
    std::optional<std::string> done_reason;
    std::optional<std::uint64_t> prompt_eval_count;
    std::optional<std::uint64_t> eval_count;
    std::optional<std::string> error;
};

/// One model of the server's list.
struct ModelEntry {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::string> modified_at;
};

/// The model list.
struct Tags {
    std::vector<ModelEntry> models;
};

/// The JSON of a request, message, tool call and tool, members in their declared order.
json::Value to_json(const ChatRequest& request);
/// The text `json::dump(to_json(request))` gives, its messages written straight into it: a
/// conversation may hold tens of megabytes of small messages and calls, which as one value
/// would cost about twice that again.
std::string request_body(const ChatRequest& request);
json::Value to_json(const Message& message);
json::Value to_json(const ToolCall& call);
json::Value to_json(const ToolSpec& tool);

/// Readers; each throws json::ParseError naming the first violation of the reading rules.
Message read_message(const json::Value& v);
ToolCall read_tool_call(const json::Value& v);
Chunk read_chunk(const json::Value& v);
Tags read_tags(const json::Value& v);

}  // namespace tolvo::ollama
