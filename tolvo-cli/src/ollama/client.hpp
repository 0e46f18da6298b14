#pragma once
// The Ollama client: every exchange with a server goes through it. One client is built for
// one operation or one model turn, used by one thread and dropped at its end; it keeps no
// state between requests. Every failure is an OllamaError (client_error.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ollama/endpoint.hpp"
#include "ollama/http.hpp"
#include "ollama/wire.hpp"

namespace tolvo::json {
class Value;
}

namespace tolvo::ollama {

/// The user agent of every request.
inline constexpr std::string_view kUserAgent = "tolvo-ollama/0.1.0";
/// The longest answer body that is accepted; for a streamed chat, the most its bytes may
/// come to (every byte: blank lines, line ends and empty chunks too) and, apart from that, the
/// most the reply may take in memory.
inline constexpr std::size_t kMaxAnswer = 32u << 20;

/// The time limits the callers choose for one client.
inline constexpr std::chrono::seconds kTurnTimeout{600};
inline constexpr std::chrono::seconds kProbeTimeout{180};
inline constexpr std::chrono::seconds kChatTimeout{1800};
inline constexpr std::chrono::seconds kListTimeout{60};

/// One piece of a streamed answer, lent to the sink for the duration of its call.
struct ChatDelta {
    enum class Kind { Content, Thinking, ToolCall };
    Kind kind;
    std::string_view text;                ///< Content and Thinking: the piece, never empty
    const ToolCall* tool_call = nullptr;  ///< ToolCall: the call
};

/// Receives each piece as it is read, on the calling thread.
using ChatSink = std::function<void(const ChatDelta&)>;

/// What the system keeps of a model's details.
struct ModelShow {
    std::vector<std::string> capabilities;  ///< in the server's order
    std::optional<std::uint64_t> context;   ///< the context window in tokens
};

class OllamaClient {
public:
    /// A request to one API path, built by `request`.
    struct Request {
        HttpRequest http;
        /// Attaches `body` with the header `Content-Type: application/json`.
        Request& json_body(std::string body);
    };

    /// A client for `endpoint` whose every request ends within `timeout` (connecting within
    /// 15 s of it), or when `stop` is requested (by default the process's work stop).
    OllamaClient(OllamaEndpoint endpoint, std::chrono::milliseconds timeout);
    OllamaClient(OllamaEndpoint endpoint, std::chrono::milliseconds timeout, std::stop_token stop);

    const OllamaEndpoint& endpoint() const { return endpoint_; }

    /// Makes a streamed reply end at `bytes` instead of `kMaxAnswer`, so a test need not send
    /// 32 MiB to reach the cap.
    void set_reply_limit(std::size_t bytes) { reply_limit_ = bytes; }

    /// `method` to the base URL followed directly by `path`, with the bearer key when the
    /// endpoint has one. A URL that does not parse surfaces from `send`.
    Request request(std::string_view method, std::string_view path) const;

    /// The answer when its status is 2xx, its body unread. Otherwise the OllamaError its
    /// status means (401/403 Auth, 402 NotIncluded, 404 NotFound, 429 RateLimited with a
    /// whole-second Retry-After, else Http), whose message is the body's string member
    /// "error", or else the body trimmed and cut to 200 characters; only the first 64 KiB of
    /// an error body are read. No answer: Transport.
    HttpResponse send(Request request) const;

    /// `send`, then the whole body as one JSON value: Protocol "the answer is larger than 32
    /// MiB" for a body, or a parsed form (`parse_cost_bound`), past that; Protocol with the
    /// parser's description when it is not one.
    json::Value send_json(const Request& request) const;

    /// Streams one chat: `send`, then `read_chat` of the answer's body within the reply
    /// limit (32 MiB). Errors: those of `send` and of `read_chat`.
    ChatReply chat(const ChatRequest& request, const ChatSink& sink) const;

    /// The capabilities and context window of `model` (POST /api/show).
    ModelShow show(std::string_view model) const;

    /// The server's model list (GET /api/tags); Protocol when it does not read as one.
    Tags tags() const;

private:
    OllamaEndpoint endpoint_;
    HttpSettings settings_;
    std::size_t reply_limit_ = kMaxAnswer;
};

/// Reads a streamed chat answer from `read` (up to `size` bytes into the buffer, 0 at its
/// end), line by line as it arrives: each content, thinking and tool-call piece goes to `sink`
/// as it is read, in stream order, and into the reply. Errors: Transport for a body that breaks
/// off, a line that is not UTF-8, or "the stream ended before `done`"; Protocol "bad stream
/// line: {parser's description}", "a stream line is larger than {limit}", or "the answer is
/// larger than {limit}" (`OllamaError::too_large`) once the bytes of the answer would go past
/// `limit`, or what the reply keeps would (`apply_chunk`), or a line's parsed form could
/// (`parse_cost_bound`); Http 500 with the text of a line that carries `error`. What `sink`
/// throws ends the chat.
ChatReply read_chat(std::function<std::size_t(char*, std::size_t)> read, const ChatSink& sink,
                    std::size_t limit = kMaxAnswer);

/// What a chat line's chunk does to the reply: its pieces to `sink` and the reply, its done
/// fields noted. Returns whether the chunk was a done one. Throws Http 500 for an `error`, and
/// `OllamaError::too_large` of `limit` before anything of the chunk is used when its pieces
/// would take what the reply holds past `limit` bytes: `held` counts, across the calls of one
/// chat, the bytes of the content and the thinking, and the `kept_cost` of each tool call.
bool apply_chunk(const Chunk& chunk, ChatReply& reply, const ChatSink& sink, std::size_t& held,
                 std::size_t limit = kMaxAnswer);

/// The memory a reply spends to keep `call`: the call itself, its name, and every string,
/// element and member (with its key) of its arguments.
std::size_t kept_cost(const ToolCall& call);

/// The memory a conversation spends to keep `message`: the message itself, its texts, the
/// `kept_cost` of each of its tool calls, and its images.
std::size_t kept_cost(const Message& message);

/// A bound on the memory parsing the JSON text `line` takes: its bytes, and room for every
/// value it can hold (one after each ",", ":", "[" and "{" outside strings, and the first).
std::size_t parse_cost_bound(std::string_view line);

/// The context window a show answer gives: a "num_ctx" line of "parameters", else the
/// first member of "model_info" (by name) ending in ".context_length".
std::optional<std::uint64_t> show_context(const json::Value& answer);

/// The seconds of a Retry-After value: visible ASCII and tabs only, a decimal count once
/// trimmed; none for anything else (a date, a fraction, a sign of minus).
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

/// The message of an error answer's body: its string member "error" whole, else the body
/// trimmed and cut to its first 200 characters.
std::string error_message(std::string_view body);

}  // namespace tolvo::ollama
