#pragma once
// libcurl, the HTTP stack with its two dozen libraries, is loaded only when a command first
// talks HTTP (the executable reaches it through stubs that load it on first call; see
// scripts/lazy_stubs.py). Before that first call, a caller asks here that it can be loaded,
// so a missing library is an error the caller reports like any other, not the end of the
// process. Both HTTP clients also ask here whether a URL leads to this machine, to keep a key
// or token off plain HTTP elsewhere and to reach such a host without a proxy. Both take
// libcurl's one-time start, the owners of its handles and its reading of a URL from here.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// libcurl's parsed URL (CURLU) and header list, declared as <curl/curl.h> declares them.
struct Curl_URL;
struct curl_slist;

namespace tolvo::libcurl {

/// The library's file name, the ABI of libcurl 7.16 and every release since.
inline constexpr const char* kSoname = "libcurl.so.4";

/// Loads libcurl (`soname`) now, once it loads for good. Throws Error "{doing} needs libcurl
/// ({soname}), which cannot be loaded: {cause} — install the Debian package libcurl4" when it
/// cannot; the next call tries again.
void ensure(std::string_view doing, const char* soname = kSoname);

/// `ensure`, then libcurl's global initialisation, once per process however many threads
/// ask. Throws `ensure`'s error.
void start(std::string_view doing);

/// Frees an easy handle (a CURL*, which curl.h declares as void).
struct EasyFree {
    void operator()(void* easy) const noexcept;
};
/// Frees a parsed URL.
struct UrlFree {
    void operator()(Curl_URL* url) const noexcept;
};
/// Frees a header list.
struct ListFree {
    void operator()(curl_slist* list) const noexcept;
};
/// The owners of an easy handle, a parsed URL and a header list.
using Easy = std::unique_ptr<void, EasyFree>;
using Url = std::unique_ptr<Curl_URL, UrlFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

/// An http(s) URL's parts as libcurl reads them for the request itself.
struct UrlParts {
    std::string scheme;  ///< lower case
    std::string host;    ///< as libcurl gives it (IPv6 in brackets)
    std::string port;    ///< the scheme's default when the URL names none
    friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

/// The parts of `url`; none when libcurl cannot read it (a part it cannot give is empty).
/// Call it after `ensure`.
std::optional<UrlParts> url_parts(const std::string& url);

/// True when the host of `url` names this machine (`loopback::is_this_machine`) both as the
/// text writes it and as libcurl reads the URL for a request (where 127.1 becomes 127.0.0.1),
/// so the host judged is the host connected to. False for a URL libcurl cannot read. Call it
/// after `ensure`.
bool on_this_machine(const std::string& url);

}  // namespace tolvo::libcurl
