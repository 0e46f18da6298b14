#include "ollama/wire.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "text.hpp"

namespace tolvo::ollama {

namespace {

// ---- writing ----------------------------------------------------------------------------------

/// A float as the shortest decimal that reads back as the same float, carried in a double
/// that the writer prints with those same digits (0.7f is written 0.7, not 0.699999988).
json::Value float_value(float f) {
    if (!std::isfinite(f)) return json::Value(nullptr);
    const std::string digits = fmt::format("{}", f);
    double d = f;
    std::from_chars(digits.data(), digits.data() + digits.size(), d);
    return json::Value(d);
}

json::Value options_json(const ChatOptions& o) {
    json::Value v = json::Value::object();
    if (o.num_ctx) v.set("num_ctx", *o.num_ctx);
    if (o.temperature) v.set("temperature", float_value(*o.temperature));
    return v;
}

// ---- reading ----------------------------------------------------------------------------------

const json::Value& required(const json::Value& object, const json::Value* member, std::string_view name) {
    if (member == nullptr) throw object.error(fmt::format("missing field `{}`", name));
    return *member;
}

/// A member that is absent or null counts as not set.
std::optional<std::string> optional_text(const json::Value& v) {
    if (v.is_null()) return std::nullopt;
    return v.as_string();
}

std::optional<std::uint64_t> optional_count(const json::Value& v) {
    if (v.is_null()) return std::nullopt;
    return v.as_u64();
}

std::vector<std::string> texts(const json::Value& v) {
    std::vector<std::string> out;
    for (const json::Value& item : v.as_array()) out.push_back(item.as_string());
    return out;
}

FunctionCall read_function_call(const json::Value& v) {
    FunctionCall f;
    const json::Value* name = nullptr;
    for (const auto& [key, member] : v.as_object()) {
        if (key == "name") {
            name = &member;
        } else if (key == "arguments") {
            f.arguments = member;
        }
    }
    f.name = required(v, name, "name").as_string();
    return f;
}

ModelEntry read_model_entry(const json::Value& v) {
    ModelEntry e;
    const json::Value* name = nullptr;
    for (const auto& [key, member] : v.as_object()) {
        if (key == "name") {
            name = &member;
        } else if (key == "size") {
            e.size = member.as_u64();
        } else if (key == "modified_at") {
            e.modified_at = optional_text(member);
        }
    }
    e.name = required(v, name, "name").as_string();
    return e;
}

}  // namespace

Message Message::user(std::string text) { return of("user", std::move(text)); }

Message Message::of(std::string role, std::string content) {
    Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

Message Message::assistant_from(const ChatReply& reply) {
    Message m = of("assistant", reply.content);
    if (!reply.thinking.empty()) m.thinking = reply.thinking;
    m.tool_calls = reply.tool_calls;
    return m;
}

ToolSpec ToolSpec::make_function(std::string name, std::string description, json::Value parameters) {
    return ToolSpec{"function", ToolFunction{std::move(name), std::move(description), std::move(parameters)}};
}

ChatRequest::ChatRequest(std::string model_name, std::vector<Message> history)
    : model(std::move(model_name)), messages(std::move(history)) {}

json::Value to_json(const ToolCall& call) {
    json::Value function = json::Value::object();
    function.set("name", call.function.name);
    function.set("arguments", call.function.arguments);
    json::Value v = json::Value::object();
    v.set("function", std::move(function));
    return v;
}

json::Value to_json(const Message& m) {
    json::Value v = json::Value::object();
    v.set("role", m.role);
    v.set("content", m.content);
    if (m.thinking) v.set("thinking", *m.thinking);
    if (!m.tool_calls.empty()) {
        json::Value calls = json::Value::array();
        for (const ToolCall& c : m.tool_calls) calls.push(to_json(c));
        v.set("tool_calls", std::move(calls));
    }
    if (m.tool_name) v.set("tool_name", *m.tool_name);
    if (!m.images.empty()) v.set("images", json::Value::strings(m.images));
    return v;
}

json::Value to_json(const ToolSpec& t) {
    json::Value function = json::Value::object();
    function.set("name", t.function.name);
    function.set("description", t.function.description);
    function.set("parameters", t.function.parameters);
    json::Value v = json::Value::object();
    v.set("type", t.type);
    v.set("function", std::move(function));
    return v;
}

json::Value to_json(const ChatRequest& r) {
    json::Value v = json::Value::object();
    v.set("model", r.model);
    json::Value messages = json::Value::array();
    for (const Message& m : r.messages) messages.push(to_json(m));
    v.set("messages", std::move(messages));
    if (!r.tools.empty()) {
        json::Value tools = json::Value::array();
        for (const ToolSpec& t : r.tools) tools.push(to_json(t));
        v.set("tools", std::move(tools));
    }
    if (r.think) v.set("think", *r.think);
    if (r.options.num_ctx || r.options.temperature) v.set("options", options_json(r.options));
    v.set("stream", r.stream);
    return v;
}

ToolCall read_tool_call(const json::Value& v) {
    const json::Value* function = nullptr;
    for (const auto& [key, member] : v.as_object()) {
        if (key == "function") function = &member;
    }
    return ToolCall{read_function_call(required(v, function, "function"))};
}

Message read_message(const json::Value& v) {
    Message m;
    const json::Value* role = nullptr;
    for (const auto& [key, member] : v.as_object()) {
        if (key == "role") {
            role = &member;
        } else if (key == "content") {
            m.content = member.as_string();
        } else if (key == "thinking") {
            m.thinking = optional_text(member);
        } else if (key == "tool_calls") {
            for (const json::Value& call : member.as_array()) m.tool_calls.push_back(read_tool_call(call));
        } else if (key == "tool_name") {
            m.tool_name = optional_text(member);
        } else if (key == "images") {
            m.images = texts(member);
        }
    }
    m.role = required(v, role, "role").as_string();
    return m;
}

Chunk read_chunk(const json::Value& v) {
    Chunk c;
    for (const auto& [key, member] : v.as_object()) {
        if (key == "message") {
            if (!member.is_null()) c.message = read_message(member);
        } else if (key == "done") {
            c.done = member.as_bool();
        } else if (key == "done_reason") {
            c.done_reason = optional_text(member);
        } else if (key == "prompt_eval_count") {
            c.prompt_eval_count = optional_count(member);
        } else if (key == "eval_count") {
            c.eval_count = optional_count(member);
        } else if (key == "error") {
            c.error = optional_text(member);
        }
    }
    return c;
}

Tags read_tags(const json::Value& v) {
    Tags t;
    for (const auto& [key, member] : v.as_object()) {
        if (key != "models") continue;
        for (const json::Value& entry : member.as_array()) t.models.push_back(read_model_entry(entry));
    }
    return t;
}

}  // namespace tolvo::ollama
