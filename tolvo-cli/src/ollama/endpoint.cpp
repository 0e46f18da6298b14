#include "ollama/endpoint.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/fd.hpp"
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

constexpr std::string_view kMakeReadable = "make it readable for this user";
constexpr std::string_view kKeyAlone = "write the key alone to it";

/// The variable's value when it is set and reads as text.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !text::is_utf8(v)) return std::nullopt;
    return std::string(v);
}

/// What a file of this type is, for a person: "a directory", "a named pipe"…
const char* file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

[[noreturn]] void unusable(const std::filesystem::path& path, std::string_view finding, std::string_view remedy) {
    throw Error(
        fmt::format("the Ollama key file {} {} — {}, or set {}", path.string(), finding, remedy, "OLLAMA_API_KEY"));
}

/// The key file's text; none when there is no such file. Opened without blocking and its type
/// checked on what was opened, so a named pipe or a link to a device never stalls or floods
/// the reader. Throws Error naming the file and what is wrong with it when it cannot serve.
std::optional<std::string> key_file_text(const std::filesystem::path& path) {
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0 && errno == ENOENT) return std::nullopt;
    if (raw < 0) unusable(path, fmt::format("cannot be read ({})", IoError(errno).cause()), kMakeReadable);
    const Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        unusable(path, fmt::format("cannot be read ({})", IoError(errno).cause()), kMakeReadable);
    if (!S_ISREG(st.st_mode)) {
        unusable(path, fmt::format("is {}, not a regular file", file_kind(st.st_mode)),
                 "replace it with a file that holds only the key");
    }
    const std::string too_large = fmt::format("is larger than {} bytes", kKeyFileLimit);
    if (static_cast<std::uintmax_t>(st.st_size) > kKeyFileLimit) unusable(path, too_large, kKeyAlone);
    std::string bytes;
    try {
        bytes = fsutil::read_regular_fd(fd.get(), kKeyFileLimit);
    } catch (const IoError& e) {
        unusable(path, fmt::format("cannot be read ({})", e.cause()), kMakeReadable);
    } catch (const Error&) {
        unusable(path, too_large, kKeyAlone);  // it grew while it was read
    }
    if (!text::is_utf8(bytes)) unusable(path, "is not UTF-8 text", kKeyAlone);
    return bytes;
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
