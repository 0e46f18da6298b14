#pragma once
// The HTTP exchange under the Ollama client, through libcurl: one request, its status and
// headers as soon as they arrive, and the body read piece by piece as the server sends it, so
// a streamed answer reaches its reader while it is still coming. No redirect is followed,
// proxies come from the environment except for a server on this machine, which is reached
// directly, and certificates are checked (libcurl's defaults).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::ollama {

/// What every request of one client shares.
struct HttpSettings {
    std::chrono::milliseconds connect_timeout{15000};
    /// The whole exchange, from connecting to the last byte of the body.
    std::chrono::milliseconds total_timeout{60000};
    std::string user_agent;
    /// Ends a request in flight as a Transport failure "the request was stopped ({event})".
    std::stop_token stop;
};

/// One request to send. The bearer token is a request header like the others, but nothing
/// here ever logs or shows a header.
struct HttpRequest {
    std::string method;  ///< "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;  ///< "Name: value"
    std::optional<std::string> body;
};

/// An answer whose status and headers have arrived; its body is read with `read`.
class HttpResponse {
public:
    /// Sends `request` and waits for the status and headers. Throws OllamaError `Transport`
    /// with libcurl's description (never the URL) when the URL does not parse, nothing
    /// answers in time, the connection or TLS fails, or the settings' stop ends the wait. The
    /// body stays with the exchange until the answer is dropped: a request moved in is not
    /// held twice.
    static HttpResponse send(HttpRequest request, const HttpSettings& settings);

    ~HttpResponse();
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;

    std::uint16_t status() const;
    /// The first value of header `name` (any case) of the final answer, without its line end
    /// and the blanks after the colon; none when absent.
    std::optional<std::string> header(std::string_view name) const;

    /// Up to `size` bytes of the body, waiting for at least one; 0 at its end. Throws
    /// OllamaError `Transport` when the body breaks off or the time limit passes.
    std::size_t read(char* buffer, std::size_t size);

    /// The body from here to its end, or to its first `limit` bytes when `cut` is set;
    /// without `cut` a longer body throws OllamaError `Protocol` "the answer is larger than
    /// {limit}".
    std::string read_all(std::size_t limit, bool cut = false);

    struct Transfer;

private:
    explicit HttpResponse(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> t_;
};

}  // namespace tolvo::ollama
