/*
 * Loads libcurl on demand, initialises it once, and reads URLs through libcurl's own parser. The
 * loading step comes first: start() runs ensure() before the global initialisation, so a failed
 * load throws without using up the once-flag. The host check combines the project's own reading of
 * the URL text with url_parts(), and both must agree that the host is local.
 */
#include "base/libcurl.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <fmt/core.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "error.hpp"
#include "loopback.hpp"
#include "text.hpp"

namespace tolvo::libcurl {

void ensure(std::string_view doing, const char* soname) {
    static std::atomic<bool> loaded{false};
    // This compares addresses, not text, so the shortcut serves callers that pass kSoname itself,
    // as the default argument does.
    if (loaded.load(std::memory_order_acquire) && soname == kSoname) return;
    // Global, as a library linked at start would be; never closed, as its functions are
    // called until the process ends.
    if (::dlopen(soname, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        const char* why = ::dlerror();
        throw Error(
            fmt::format("{} needs libcurl ({}), which cannot be loaded: {} — install the Debian package libcurl4",
                        doing, soname, why != nullptr ? why : "not found"));
    }
    if (soname == kSoname) loaded.store(true, std::memory_order_release);
}

void start(std::string_view doing) {
    ensure(doing);
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void EasyFree::operator()(void* easy) const noexcept { curl_easy_cleanup(easy); }
void UrlFree::operator()(Curl_URL* url) const noexcept { curl_url_cleanup(url); }
void ListFree::operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }

std::optional<UrlParts> url_parts(const std::string& url) {
    Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto part = [&](CURLUPart which, unsigned flags) {
        char* value = nullptr;
        std::string out;
        // libcurl allocates `value`, so it is copied here and then released with curl_free. A part
        // that cannot be read stays an empty string.
        if (curl_url_get(u.get(), which, &value, flags) == CURLUE_OK && value != nullptr) out = value;
        curl_free(value);
        return out;
    };
    UrlParts parts{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0), part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    parts.scheme = text::ascii_lower(parts.scheme);
    return parts;
}

bool on_this_machine(const std::string& url) {
    const std::optional<std::string_view> written = loopback::url_host(url);
    // A host that already fails as written is refused before libcurl parses anything.
    if (!written || !loopback::is_this_machine(*written)) return false;
    const std::optional<UrlParts> read = url_parts(url);
    return read && !read->host.empty() && loopback::is_this_machine(read->host);
}

}  // namespace tolvo::libcurl
