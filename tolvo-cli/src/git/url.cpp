// URLs as messages, logs and records may show them.
#include "git/url.hpp"

namespace tolvo::git {

std::string redact_url(std::string_view url) {
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    std::size_t auth_start = scheme_end + 3;
    std::size_t auth_end = url.find('/', auth_start);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    std::string_view authority = url.substr(auth_start, auth_end - auth_start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string_view userinfo = authority.substr(0, at);
    std::string out(url.substr(0, auth_start));
    std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
        out += userinfo.substr(0, colon);
        out += ":***@";
    } else {
        // A lone user name over HTTP is often a token put where the user goes; ssh's
        // "git@" is harmless and helps the reader.
        std::string_view scheme = url.substr(0, scheme_end);
        bool http = scheme == "http" || scheme == "https" || scheme == "HTTP" || scheme == "HTTPS";
        if (!http) {
            out += userinfo;
            out += '@';
        }
    }
    out += authority.substr(at + 1);
    out += url.substr(auth_end);
    return out;
}

}  // namespace tolvo::git
