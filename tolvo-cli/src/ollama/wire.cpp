/*
 * Converts between the chat types and Ollama's JSON in both directions. Requests have two writers:
 * to_json builds a value tree, while request_body writes the text directly to spare copies of long
 * messages, so a change to a message's members has to be made in both. The readers walk an
 * object's members in whatever order they come, pass over unknown keys and check the required ones
 * after the loop, throwing when one is missing.
 */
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
    // JSON has no form for NaN or infinity, so these are written as null.
    if (!std::isfinite(f)) return json::Value(nullptr);
    const std::string digits = fmt::format("{}", f);
    // Widening 0.7f directly would give about 0.699999988. Parsing its shortest text "0.7" gives
    // the double nearest to 0.7 instead; the widened value is only the starting point.
    double d = f;
    std::from_chars(digits.data(), digits.data() + digits.size(), d);
    return json::Value(d);
}

// An option that is not set is left out entirely, not sent as null.
json::Value options_json(const ChatOptions& o) {
    json::Value v = json::Value::object();
    if (o.num_ctx) v.set("num_ctx", *o.num_ctx);
    if (o.temperature) v.set("temperature", float_value(*o.temperature));
    return v;
}

// ---- reading ----------------------------------------------------------------------------------

const json::Value& required(const json::Value& object, const json::Value* member, std::string_view name) {
    // There is no member to point at, so the error is made from the object that lacks it.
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

// The name is only remembered in the loop and checked afterwards, so it may come before or after
// the arguments. The arguments are kept in whatever kind they arrive, object or string;
// normalize_input in the turn's tools sorts that out later.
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

// Turns a finished reply into a history entry, so that a later request can show the model its own
// words and calls. Empty thinking stays unset, which keeps the member out of the JSON altogether.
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

// append_message writes this same nesting and member order by hand, so the two must change
// together.
json::Value to_json(const ToolCall& call) {
    json::Value function = json::Value::object();
    function.set("name", call.function.name);
    function.set("arguments", call.function.arguments);
    json::Value v = json::Value::object();
    v.set("function", std::move(function));
    return v;
}

// Optional members are left out when unset or empty. Their order here is the one append_message
// follows; a member added in one place only would make the two request forms differ.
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

namespace {

/// The request's JSON with its messages left out (`messages` an empty list).
json::Value request_without_messages(const ChatRequest& r) {
    // The model must be set first and the messages second, with nothing between: request_body
    // works out from exactly this beginning where to insert the messages.
    json::Value v = json::Value::object();
    v.set("model", r.model);
    v.set("messages", json::Value::array());
    if (!r.tools.empty()) {
        json::Value tools = json::Value::array();
        for (const ToolSpec& t : r.tools) tools.push(to_json(t));
        v.set("tools", std::move(tools));
    }
    if (r.think) v.set("think", *r.think);
    // Tests each option by itself, so a new one has to be added here as well as in options_json;
    // otherwise it would be dropped whenever it is the only one set.
    if (r.options.num_ctx || r.options.temperature) v.set("options", options_json(r.options));
    v.set("stream", r.stream);
    return v;
}

/// Appends the text `json::dump(to_json(m))` gives, its texts written straight from the message
/// and each call's arguments as their own text: no value holds a copy of any of them.
void append_message(std::string& out, const Message& m) {
    // Starts with a comma, so it can only be used once the role has been written. The name goes
    // out unescaped and must therefore be plain text; the value is escaped.
    auto text_member = [&](std::string_view name, const std::string& text) {
        out += ",\"";
        out += name;
        out += "\":";
        json::append_quoted(out, text);
    };
    out += R"({"role":)";
    json::append_quoted(out, m.role);
    text_member("content", m.content);
    if (m.thinking) text_member("thinking", *m.thinking);
    if (!m.tool_calls.empty()) {
        out += R"(,"tool_calls":[)";
        for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
            if (i > 0) out += ',';
            out += R"({"function":{"name":)";
            json::append_quoted(out, m.tool_calls[i].function.name);
            out += R"(,"arguments":)";
            // Only the arguments pass through a temporary string, one call at a time. The two
            // braces after them close the function object and the call.
            out += json::dump(m.tool_calls[i].function.arguments);
            out += "}}";
        }
        out += ']';
    }
    if (m.tool_name) text_member("tool_name", *m.tool_name);
    if (!m.images.empty()) {
        out += R"(,"images":[)";
        for (std::size_t i = 0; i < m.images.size(); ++i) {
            if (i > 0) out += ',';
            json::append_quoted(out, m.images[i]);
        }
        out += ']';
    }
    out += '}';
}

/// About the room the text of `m` takes: its texts with an eighth more for escapes, and the
/// names and punctuation around them.
std::size_t room_for(const Message& m) {
    // An estimate for reserving memory; a wrong one costs time or space but never changes the
    // text. A role of 4 bytes with a content of 96 gives 100 + 12 + 64 = 176.
    std::size_t texts = m.role.size() + m.content.size() + (m.thinking ? m.thinking->size() : 0) +
                        (m.tool_name ? m.tool_name->size() : 0);
    // The arguments are not counted, as their length is known only once they are dumped. An image
    // below adds 3 for its two quotes and a comma.
    for (const ToolCall& call : m.tool_calls) texts += call.function.name.size() + 40;
    for (const std::string& image : m.images) texts += image.size() + 3;
    return texts + texts / 8 + 64;
}

}  // namespace

json::Value to_json(const ChatRequest& r) {
    json::Value v = request_without_messages(r);
    // The list was put there by request_without_messages, so the lookup finds it, and the
    // reference fills it in place.
    json::Value& messages = *v.find("messages");
    for (const Message& m : r.messages) messages.push(to_json(m));
    return v;
}

// Dumps everything but the messages once, then copies that text in two halves with the messages
// written between them. The result is the text that dumping to_json of the request would give,
// without a second copy of the history in a value tree.
std::string request_body(const ChatRequest& r) {
    const std::string rest = json::dump(request_without_messages(r));
    // The messages go between the brackets of `"messages":[]`, which follows the model's name.
    const std::size_t at = std::string_view(R"({"model":)").size() + json::quote(r.model).size() +
                           std::string_view(R"(,"messages":[)").size();
    std::size_t room = rest.size();
    for (const Message& m : r.messages) room += room_for(m);
    std::string body;
    body.reserve(room);
    body.append(rest, 0, at);
    for (std::size_t i = 0; i < r.messages.size(); ++i) {
        if (i > 0) body += ',';
        append_message(body, r.messages[i]);
    }
    // The second half begins with the bracket that closes the list, so the loop above writes none.
    body.append(rest, at);
    return body;
}

// Only the function is kept from a call; other members are passed over.
ToolCall read_tool_call(const json::Value& v) {
    const json::Value* function = nullptr;
    for (const auto& [key, member] : v.as_object()) {
        if (key == "function") function = &member;
    }
    return ToolCall{read_function_call(required(v, function, "function"))};
}

// The role is the one member a message must have. Without content the text stays at its default,
// as can happen in a reply that only calls tools.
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

// No member is required, because chunks differ: one may carry just an error, and the counts may be
// absent. A null message is treated as absent; a message that is present must still satisfy
// read_message.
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

// An answer without models gives an empty list, but a single entry without a name throws, so the
// caller gets no partial list.
Tags read_tags(const json::Value& v) {
    Tags t;
    for (const auto& [key, member] : v.as_object()) {
        if (key != "models") continue;
        for (const json::Value& entry : member.as_array()) t.models.push_back(read_model_entry(entry));
    }
    return t;
}

}  // namespace tolvo::ollama
