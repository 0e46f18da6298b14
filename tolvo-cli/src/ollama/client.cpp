/*
 * Talks to an Ollama server over HTTP and turns its JSON answers into typed replies. `request`
 * builds a call from the endpoint and `send` performs it, throwing on a status outside 2xx. From
 * there `send_json` reads the answer whole for `show` and `tags`, while `chat` lets `read_chat`
 * take it line by line and `apply_chunk` pass each delta to the sink and add it to the reply. Both
 * ways ask `parse_cost_bound` what a parse could take before parsing, because a short text can
 * grow to many times its size in memory.
 */
#include "ollama/client.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "base/signals.hpp"
#include "json.hpp"
#include "ollama/client_error.hpp"
#include "ollama/line_reader.hpp"
#include "text.hpp"

namespace tolvo::ollama {

namespace {

// An error body is read only as far as its message can need: a JSON object with a long
// "error" text still fits, and a page of HTML is cut to 200 characters anyway.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
constexpr std::size_t kErrorMessageChars = 200;

// Accepts tab and 0x20 to 0x7E. A byte from 0x80 up fails whether `char` is signed (it is
// negative, so below 0x20) or unsigned (it is not below 0x7F).
bool visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

std::string_view trim_ascii(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// `retry_after` matters for 429 alone; the other statuses drop it. A status without a case of its
// own keeps its number in the error.
OllamaError error_for_status(std::uint16_t status, std::optional<std::uint64_t> retry_after, std::string message) {
    switch (status) {
    case 401:
    case 403: return OllamaError::auth(std::move(message));
    case 402: return OllamaError::not_included(std::move(message));
    case 404: return OllamaError::not_found(std::move(message));
    case 429:
        return OllamaError::rate_limited(retry_after ? std::optional<RetryAfter>(*retry_after) : std::nullopt,
                                         std::move(message));
    default: return OllamaError::http(status, std::move(message));
    }
}

// Room for one parsed value: as a member with its key in a vector that may have grown to
// twice what it holds, and the key's entry in the reader's check for repeated keys.
constexpr std::size_t kParsedValueCost = 2 * sizeof(json::Member) + 64;

/// What keeping `v` costs beyond the value itself: its text, or its elements and members.
std::size_t value_cost(const json::Value& v) {
    // Numbers, booleans and null add nothing, since they fit in the value itself. The array
    // ["ab","c"] adds two `json::Value` sizes plus 3 bytes of text.
    std::size_t n = 0;
    switch (v.kind()) {
    case json::Kind::String: n = v.as_string().size(); break;
    case json::Kind::Array:
        for (const json::Value& item : v.as_array()) n += sizeof(json::Value) + value_cost(item);
        break;
    case json::Kind::Object:
        for (const auto& [key, member] : v.as_object()) n += sizeof(json::Member) + key.size() + value_cost(member);
        break;
    default: break;
    }
    return n;
}

std::optional<std::uint64_t> num_ctx_line(std::string_view parameters) {
    for (const std::string_view line : text::lines(parameters)) {
        const std::vector<std::string_view> w = text::words(line);
        if (w.size() < 2 || w[0] != "num_ctx") continue;
        // A `num_ctx` line whose second word is not a number is passed over, and a later one can
        // still supply the value.
        if (std::optional<std::uint64_t> n = text::parse_decimal(w[1])) return n;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> model_info_context(const json::Value& info) {
    const json::Value* first = nullptr;
    const std::string* first_name = nullptr;
    for (const auto& [name, value] : info.as_object()) {
        if (!name.ends_with(".context_length")) continue;
        // The smallest name wins, so the result does not depend on the order of the members when
        // several end in `.context_length`.
        if (first_name == nullptr || name < *first_name) {
            first_name = &name;
            first = &value;
        }
    }
    // Only the chosen member counts: if its value is not an unsigned integer the result is none,
    // even when another matching member holds one.
    if (first == nullptr || first->kind() != json::Kind::UInt) return std::nullopt;
    return first->as_u64();
}

}  // namespace

OllamaClient::Request& OllamaClient::Request::json_body(std::string body) {
    http.headers.emplace_back("Content-Type: application/json");
    http.body = std::move(body);
    return *this;
}

OllamaClient::OllamaClient(OllamaEndpoint endpoint, std::chrono::milliseconds timeout)
    : OllamaClient(std::move(endpoint), timeout, signals::work_stop_token()) {}

OllamaClient::OllamaClient(OllamaEndpoint endpoint, std::chrono::milliseconds timeout, std::stop_token stop)
    : endpoint_(std::move(endpoint)),
      settings_{std::chrono::seconds(15), timeout, std::string(kUserAgent), std::move(stop)} {}

OllamaClient::Request OllamaClient::request(std::string_view method, std::string_view path) const {
    Request r;
    r.http.method = std::string(method);
    r.http.url = endpoint_.base_url() + std::string(path);
    // An endpoint without a key sends no Authorization header at all.
    if (const auto& key = endpoint_.api_key()) r.http.headers.push_back("Authorization: Bearer " + *key);
    return r;
}

HttpResponse OllamaClient::send(Request request) const {
    HttpResponse response = HttpResponse::send(std::move(request.http), settings_);
    const std::uint16_t status = response.status();
    // The body of a 2xx answer is still unread here, so the caller decides whether to stream it or
    // read it whole. A 3xx that gets this far is a failure like 4xx and 5xx.
    if (status >= 200 && status <= 299) return response;
    std::optional<std::uint64_t> retry_after;
    if (std::optional<std::string> value = response.header("Retry-After")) retry_after = retry_after_seconds(*value);
    std::string body;
    try {
        body = response.read_all(kErrorBodyLimit, true);
    } catch (const OllamaError&) {
        // A failure while reading the error body must not hide the status: the error for that
        // status is still thrown, only without the server's text.
        body.clear();
    }
    throw error_for_status(status, retry_after, error_message(text::lossy(body)));
}

json::Value OllamaClient::send_json(const Request& request) const {
    HttpResponse response = send(request);
    const std::string body = response.read_all(kMaxAnswer);
    // A body within the byte limit can still be refused here, because its parsed form is held to
    // the same limit.
    if (parse_cost_bound(body) > kMaxAnswer) throw OllamaError::too_large(kMaxAnswer);
    try {
        return json::parse(body);
    } catch (const json::ParseError& e) {
        throw OllamaError::protocol(e.message());
    }
}

ChatReply OllamaClient::chat(const ChatRequest& chat_request, const ChatSink& sink) const {
    Request r = request("POST", "/api/chat");
    r.json_body(request_body(chat_request));
    // The body moves into the exchange: a conversation near its cap is not held twice while
    // the answer streams.
    HttpResponse response = send(std::move(r));
    // The lambda refers to the local `response`, which is sound because `read_chat` consumes the
    // whole stream before it returns.
    return read_chat([&](char* buffer, std::size_t size) { return response.read(buffer, size); }, sink, reply_limit_);
}

ModelShow OllamaClient::show(std::string_view model) const {
    json::Value body = json::Value::object();
    body.set("model", model);
    Request r = request("POST", "/api/show");
    r.json_body(json::dump(body));
    const json::Value answer = send_json(r);
    ModelShow out;
    // A missing or non-array `capabilities` leaves the list empty, and elements that are not
    // strings are skipped; neither is an error.
    if (const json::Value* caps = answer.find("capabilities"); caps != nullptr && caps->is_array()) {
        for (const json::Value& c : caps->as_array()) {
            if (c.is_string()) out.capabilities.push_back(c.as_string());
        }
    }
    out.context = show_context(answer);
    return out;
}

Tags OllamaClient::tags() const {
    const json::Value answer = send_json(request("GET", "/api/tags"));
    // `send_json` has already translated syntax errors; this catches a ParseError that `read_tags`
    // itself throws over the parsed answer, so callers see a protocol error in both cases.
    try {
        return read_tags(answer);
    } catch (const json::ParseError& e) {
        throw OllamaError::protocol(e.message());
    }
}

ChatReply read_chat(std::function<std::size_t(char*, std::size_t)> read, const ChatSink& sink, std::size_t limit) {
    // A server that streams without end must meet the limit whatever it sends: its bytes are
    // counted as they arrive, blank lines and chunks that add nothing included, and so is what
    // the reply keeps of them, which for a small tool call is more than the line it came in.
    LineReader lines(std::move(read), limit, limit);
    ChatReply reply;
    // What the reply keeps so far. `apply_chunk` raises it only after checking that it stays
    // within `limit`, so `limit - held` below cannot wrap around.
    std::size_t held = 0;
    bool done = false;
    while (std::optional<std::string> line = lines.next()) {
        const std::string_view trimmed = text::trim(*line);
        if (trimmed.empty()) continue;
        // Parsed, a line can take many times its bytes (a member every few bytes): one that
        // could take what the reply holds past the limit is refused before it is parsed.
        if (parse_cost_bound(trimmed) > limit - held) throw OllamaError::too_large(limit);
        Chunk chunk;
        try {
            chunk = read_chunk(json::parse(trimmed));
        } catch (const json::ParseError& e) {
            throw OllamaError::protocol("bad stream line: " + e.message());
        }
        // Frees the line's text before the chunk is applied. `trimmed` points into it and must not
        // be used after this.
        line.reset();
        // `apply_chunk` has to stand left of `||`: the other way round, chunks after the `done`
        // one would be skipped unapplied. Reading goes on until the stream ends, not until `done`.
        done = apply_chunk(chunk, reply, sink, held, limit) || done;
    }
    // A stream cut short gives no reply, although the sink may already have received part of the
    // answer.
    if (!done) throw OllamaError::transport("the stream ended before `done`");
    return reply;
}

bool apply_chunk(const Chunk& chunk, ChatReply& reply, const ChatSink& sink, std::size_t& held, std::size_t limit) {
    // An error inside the stream arrives after a 2xx status was accepted, so it is reported under
    // status 500.
    if (chunk.error) throw OllamaError::http(500, *chunk.error);
    if (chunk.message) {
        const Message& m = *chunk.message;
        std::size_t adds = m.content.size() + (m.thinking ? m.thinking->size() : 0);
        for (const ToolCall& call : m.tool_calls) adds += kept_cost(call);
        // Checked for the whole chunk before the sink sees any of it. With `limit` 100 and `held`
        // 90, a content of 8 bytes and a thinking of 3 make 101, so the chunk is refused and
        // neither part is delivered.
        if (held + adds > limit) throw OllamaError::too_large(limit);
        held += adds;
        if (!m.content.empty()) {
            sink(ChatDelta{ChatDelta::Kind::Content, m.content});
            reply.content += m.content;
        }
        if (m.thinking && !m.thinking->empty()) {
            sink(ChatDelta{ChatDelta::Kind::Thinking, *m.thinking});
            reply.thinking += *m.thinking;
        }
        for (const ToolCall& call : m.tool_calls) {
            // The delta points at the chunk's own call, which lives no longer than the chunk; a
            // sink that wants to keep it has to copy it.
            sink(ChatDelta{ChatDelta::Kind::ToolCall, {}, &call});
            reply.tool_calls.push_back(call);
        }
    }
    // The reason and counts come from a `done` chunk only, after its message has been added.
    // Absent counts become 0, and a second `done` chunk would overwrite the first.
    if (!chunk.done) return false;
    reply.done_reason = chunk.done_reason;
    reply.prompt_eval_count = chunk.prompt_eval_count.value_or(0);
    reply.eval_count = chunk.eval_count.value_or(0);
    return true;
}

std::size_t kept_cost(const ToolCall& call) {
    // The `arguments` value itself is part of `sizeof(ToolCall)`, so `value_cost` adds only what
    // hangs below it.
    return sizeof(ToolCall) + call.function.name.size() + value_cost(call.function.arguments);
}

std::size_t kept_cost(const Message& message) {
    std::size_t n = sizeof(Message) + message.role.size() + message.content.size();
    if (message.thinking) n += message.thinking->size();
    for (const ToolCall& call : message.tool_calls) n += kept_cost(call);
    if (message.tool_name) n += message.tool_name->size();
    for (const std::string& image : message.images) n += sizeof(std::string) + image.size();
    return n;
}

// Bounds the cost in one scan, without parsing. Past the first value, each one follows a comma,
// colon or opening bracket, so counting these outside strings never gives too few. For
// {"a":1,"b":[2]} it counts 6 where there are 4 values: the result is 15 bytes plus 6 times
// `kParsedValueCost`.
std::size_t parse_cost_bound(std::string_view line) {
    std::size_t values = 1;
    bool in_string = false;
    bool escaped = false;
    for (const char c : line) {
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and the punctuation behind it stays uncounted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' || c == ':' || c == '[' || c == '{') {
            ++values;
        }
    }
    return line.size() + values * kParsedValueCost;
}

std::optional<std::uint64_t> show_context(const json::Value& answer) {
    if (const json::Value* p = answer.find("parameters"); p != nullptr && p->is_string()) {
        // A usable `num_ctx` in the parameters wins over the model's own context length; without
        // one the search goes on in `model_info`.
        if (std::optional<std::uint64_t> n = num_ctx_line(p->as_string())) return n;
    }
    if (const json::Value* info = answer.find("model_info"); info != nullptr && info->is_object()) {
        return model_info_context(*info);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
    // The header may also carry an HTTP date, which is not a decimal number and so gives none; "
    // 120 " gives 120.
    if (!visible_ascii(value)) return std::nullopt;
    return text::parse_decimal(trim_ascii(value));
}

std::string error_message(std::string_view body) {
    try {
        const json::Value v = json::parse(body);
        // An `error` text is returned uncut. JSON without a string there, such as {"error":5},
        // falls through and is itself the message, cut to `kErrorMessageChars`.
        if (const json::Value* e = v.find("error"); e != nullptr && e->is_string()) return e->as_string();
    } catch (const json::ParseError&) {
        // Not JSON: the text itself is the message.
    }
    return std::string(text::take(text::trim(body), kErrorMessageChars));
}

}  // namespace tolvo::ollama
