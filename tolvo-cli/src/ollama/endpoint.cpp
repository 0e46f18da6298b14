#include "ollama/endpoint.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <memory>

#include "base/fsutil.hpp"
#include "base/libcurl.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "loopback.hpp"
#include "text.hpp"

namespace tolvo::ollama {

namespace {

// A key file is a line of text; anything near this size is not one.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

/// The variable's value when it is set and reads as text.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !text::is_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> key_file_text(const std::filesystem::path& path) {
    try {
        std::string bytes = fsutil::read_regular(path, kKeyFileLimit);
        if (!text::is_utf8(bytes)) return std::nullopt;
        return bytes;
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

OllamaEndpoint::OllamaEndpoint(std::string_view base, std::optional<std::string_view> key) : base_url_(base) {
    while (base_url_.ends_with('/')) base_url_.pop_back();
    if (key && !text::is_blank(*key)) api_key_ = std::string(text::trim(*key));
    if (!api_key_) return;
    libcurl::ensure("talking to an Ollama server");
    // Read as libcurl reads it for the request itself.
    std::optional<libcurl::UrlParts> place = libcurl::url_parts(base_url_);
    if (place && (place->scheme.empty() || place->host.empty())) place.reset();
    if (place && (place->scheme == "https" || (place->scheme == "http" && libcurl::on_this_machine(base_url_)))) {
        return;
    }
    // A base that does not parse fails before anything is sent; there is no host to name. The
    // host is named as the person wrote it.
    if (place) withheld_from_ = std::string(loopback::url_host(base_url_).value_or(place->host));
    api_key_.reset();
}

OllamaEndpoint OllamaEndpoint::hosted(std::optional<std::string_view> key) { return {kHostedBaseUrl, key}; }

std::filesystem::path key_path(const std::filesystem::path& home) { return workspace::ollama_key_path(home); }

OllamaEndpoint endpoint(const std::filesystem::path& home) {
    std::optional<std::string> key = env_text("OLLAMA_API_KEY");
    if (std::optional<std::string> url = env_text("TOLVO_OLLAMA_URL"); url && !text::is_blank(*url)) {
        return {text::trim(*url), key};
    }
    if (key && !text::is_blank(*key)) return OllamaEndpoint::hosted(*key);
    const std::filesystem::path file = key_path(home);
    if (std::optional<std::string> text = key_file_text(file); text && !text::is_blank(*text)) {
        return OllamaEndpoint::hosted(*text);
    }
    throw Error(fmt::format("no Ollama Cloud key: set {} or write it to {} (create one at {})", "OLLAMA_API_KEY",
                            file.string(), kKeyPage));
}

std::optional<std::string> withheld_key_warning(const OllamaEndpoint& endpoint) {
    if (!endpoint.withheld_from()) return std::nullopt;
    return fmt::format("not sending the Ollama key to {} — only over HTTPS or to this machine",
                       *endpoint.withheld_from());
}

}  // namespace tolvo::ollama
