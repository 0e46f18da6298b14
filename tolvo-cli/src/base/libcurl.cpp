#include "base/libcurl.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <fmt/core.h>

#include <atomic>
#include <memory>

#include "error.hpp"
#include "loopback.hpp"

namespace tolvo::libcurl {

void ensure(std::string_view doing, const char* soname) {
    static std::atomic<bool> loaded{false};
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

bool on_this_machine(const std::string& url) {
    const std::optional<std::string_view> written = loopback::url_host(url);
    if (!written || !loopback::is_this_machine(*written)) return false;
    struct UrlDeleter {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* host = nullptr;
    bool local = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
                 loopback::is_this_machine(host);
    curl_free(host);
    return local;
}

}  // namespace tolvo::libcurl
