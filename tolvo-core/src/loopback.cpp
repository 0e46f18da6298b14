/*
 * Decides from the text alone whether a host is this machine, and cuts that host out of a URL.
 * url_host isolates the authority and authority_host strips user and port, leaving the form
 * is_this_machine expects.
 */
#include "loopback.hpp"

#include "text.hpp"

namespace tolvo::loopback {

namespace {

/// One part of a dotted quad: "0", or 1 to 3 digits without a leading zero, at most 255.
std::optional<unsigned> quad_part(std::string_view part) {
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    std::optional<std::uint64_t> value = text::parse_digits(part, 10, 255);
    if (!value) return std::nullopt;
    return static_cast<unsigned>(*value);
}

bool loopback_quad(std::string_view host) {
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = host.find('.');
        // The first three parts must be followed by a dot and the fourth must not, so 127.1 fails
        // at its second part and 127.0.0.1.5 at its fourth.
        if ((i < 3) != (dot != std::string_view::npos)) return false;
        std::optional<unsigned> part = quad_part(host.substr(0, dot));
        if (!part || (i == 0 && *part != 127)) return false;
        host.remove_prefix(i < 3 ? dot + 1 : host.size());
    }
    return true;
}

}  // namespace

bool is_this_machine(std::string_view host) {
    return text::ascii_iequals(host, "localhost") || host == "[::1]" || loopback_quad(host);
}

std::string_view authority_host(std::string_view authority) {
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // Brackets are handled before the port, because an IPv6 host contains colons itself:
    // [::1]:8080 gives [::1].
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

std::optional<std::string_view> url_host(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme_end + 3);
    // Cutting at the path first keeps an "@" or ":" further on from being taken for part of the
    // authority.
    return authority_host(rest.substr(0, rest.find_first_of("/?#")));
}

}  // namespace tolvo::loopback
