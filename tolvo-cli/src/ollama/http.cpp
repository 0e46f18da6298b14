#include "ollama/http.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "base/libcurl.hpp"
#include "base/signals.hpp"
#include "ollama/client_error.hpp"
#include "text.hpp"

namespace tolvo::ollama {

namespace {

// Bytes that arrive while nobody reads them wait here up to this much; past it libcurl is
// paused until the reader catches up, so a fast server cannot fill the memory.
constexpr std::size_t kHighWater = 1 << 20;

// How long one wait for the socket lasts before a stop event is looked at again.
constexpr int kPollMs = 250;

std::string_view without_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

struct HttpResponse::Transfer {
    CURLM* multi = nullptr;
    libcurl::Url url;
    libcurl::HeaderList headers;
    libcurl::Easy easy;  ///< after what it points at: it goes first
    std::string request_body;
    std::string pending;  ///< body bytes received and not yet read
    std::size_t pos = 0;  ///< how much of `pending` was read
    bool headers_done = false;
    bool finished = false;
    bool paused = false;
    CURLcode result = CURLE_OK;
    long status = 0;
    std::vector<std::pair<std::string, std::string>> response_headers;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::stop_token stop;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (multi != nullptr && easy) curl_multi_remove_handle(multi, easy.get());
        easy.reset();
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    /// libcurl's one-line description of why the transfer failed.
    std::string failure() const {
        return errbuf[0] != '\0' ? std::string(without_line_end(errbuf)) : std::string(curl_easy_strerror(result));
    }

    [[noreturn]] void fail() const { throw OllamaError::transport(failure()); }

    /// Lets libcurl move the transfer on as far as it can without waiting; notes its end.
    void advance() {
        if (stop.stop_requested()) {
            const signals::Event event = signals::event();
            if (event == signals::Event::none) throw OllamaError::transport("the request was stopped");
            throw OllamaError::transport(fmt::format("the request was stopped ({})", signals::event_name(event)));
        }
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) throw OllamaError::transport(curl_multi_strerror(mc));
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                finished = true;
                result = msg->data.result;
            }
        }
    }

    /// Waits up to kPollMs for the socket (or libcurl's next timer), so a stop event is seen
    /// soon even while the server is silent.
    void wait() {
        CURLMcode mc = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
        if (mc != CURLM_OK) throw OllamaError::transport(curl_multi_strerror(mc));
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new answer begins (after a 1xx one): only the final answer's headers count.
            t->response_headers.clear();
        } else if (without_line_end(line).empty()) {
            long code = 0;
            curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200) {
                t->status = code;
                t->headers_done = true;
            }
        } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view value = without_line_end(line.substr(colon + 1));
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            t->response_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        return size * count;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        if (t->pending.size() - t->pos >= kHighWater) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (t->pos > 0 && t->pos * 2 >= t->pending.size()) {
            t->pending.erase(0, t->pos);
            t->pos = 0;
        }
        t->pending.append(data, size * count);
        return size * count;
    }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : t_(std::move(transfer)) {}
HttpResponse::~HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;

HttpResponse HttpResponse::send(HttpRequest request, const HttpSettings& settings) {
    libcurl::start("talking to an Ollama server");
    auto t = std::make_unique<Transfer>();
    t->stop = settings.stop;
    t->multi = curl_multi_init();
    t->easy.reset(curl_easy_init());
    t->url.reset(curl_url());
    if (t->multi == nullptr || !t->easy || !t->url) {
        throw OllamaError::transport("libcurl could not start a request");
    }
    // Parsed here, without guessing a scheme, so the URL used is the one the key rule judged.
    if (CURLUcode rc = curl_url_set(t->url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK) {
        throw OllamaError::transport(fmt::format("the server's URL cannot be used: {}", curl_url_strerror(rc)));
    }
    CURL* c = t->easy.get();
    curl_easy_setopt(c, CURLOPT_CURLU, t->url.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, settings.user_agent.c_str());
    // A server on this machine is reached directly: a proxy from the environment would see the
    // key that plain HTTP carries to it.
    if (libcurl::on_this_machine(request.url)) curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    const auto add_header = [&](const char* h) { t->headers.reset(curl_slist_append(t->headers.release(), h)); };
    for (const std::string& h : request.headers) add_header(h.c_str());
    add_header("Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.get());
    if (request.body) {
        t->request_body = std::move(*request.body);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, t->request_body.data());
    }
    if (request.method != "POST" || !request.body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (curl_multi_add_handle(t->multi, c) != CURLM_OK)
        throw OllamaError::transport("libcurl could not start a request");

    for (;;) {
        t->advance();
        if (t->headers_done || t->finished) break;
        t->wait();
    }
    if (!t->headers_done) {
        if (t->result != CURLE_OK) t->fail();
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t->status);
    }
    return HttpResponse(std::move(t));
}

std::uint16_t HttpResponse::status() const { return static_cast<std::uint16_t>(t_->status); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : t_->response_headers) {
        if (text::ascii_iequals(n, name)) return v;
    }
    return std::nullopt;
}

std::size_t HttpResponse::read(char* buffer, std::size_t size) {
    Transfer& t = *t_;
    while (t.pos == t.pending.size()) {
        t.pending.clear();
        t.pos = 0;
        if (t.paused) {
            t.paused = false;
            // Hands back what was held at the pause, through on_body, before returning.
            curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
            continue;
        }
        if (t.finished) {
            if (t.result != CURLE_OK) t.fail();
            return 0;
        }
        t.advance();
        if (t.pos == t.pending.size() && !t.finished && !t.paused) t.wait();
    }
    const std::size_t n = std::min(size, t.pending.size() - t.pos);
    t.pending.copy(buffer, n, t.pos);
    t.pos += n;
    return n;
}

std::string HttpResponse::read_all(std::size_t limit, bool cut) {
    std::string out;
    char buffer[16384];
    while (std::size_t n = read(buffer, sizeof buffer)) {
        if (out.size() + n > limit) {
            if (cut) {
                out.append(buffer, limit - out.size());
                return out;
            }
            throw OllamaError::too_large(limit);
        }
        out.append(buffer, n);
    }
    return out;
}

}  // namespace tolvo::ollama
