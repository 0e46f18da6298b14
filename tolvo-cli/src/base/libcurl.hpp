#pragma once
// libcurl, the HTTP stack with its two dozen libraries, is loaded only when a command first
// talks HTTP (the executable reaches it through stubs that load it on first call; see
// scripts/lazy_stubs.py). Before that first call, a caller asks here that it can be loaded,
// so a missing library is an error the caller reports like any other, not the end of the
// process. Both HTTP clients also ask here whether a URL leads to this machine, to keep a key
// or token off plain HTTP elsewhere and to reach such a host without a proxy.
#include <string>
#include <string_view>

namespace tolvo::libcurl {

/// The library's file name, the ABI of libcurl 7.16 and every release since.
inline constexpr const char* kSoname = "libcurl.so.4";

/// Loads libcurl (`soname`) now, once it loads for good. Throws Error "{doing} needs libcurl
/// ({soname}), which cannot be loaded: {cause} — install the Debian package libcurl4" when it
/// cannot; the next call tries again.
void ensure(std::string_view doing, const char* soname = kSoname);

/// True when the host of `url` names this machine (`loopback::is_this_machine`) both as the
/// text writes it and as libcurl reads the URL for a request (where 127.1 becomes 127.0.0.1),
/// so the host judged is the host connected to. False for a URL libcurl cannot read. Call it
/// after `ensure`.
bool on_this_machine(const std::string& url);

}  // namespace tolvo::libcurl
