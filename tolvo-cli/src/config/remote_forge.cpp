/*
 * Works out the hosting service and the repository path from a configured word or a remote's URL,
 * by text alone and without contacting anything. split_url does the groundwork: detect_forge
 * judges the host it returns and owner_repo the path. A location it cannot split counts as Other
 * for the one and as no repository path for the other.
 */
#include "config/remote_forge.hpp"

#include <fmt/core.h>

#include "error.hpp"
#include "text.hpp"

namespace tolvo::remote {

namespace {

bool is_host_or_subdomain(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    // The dot in front of the suffix is what separates `git.github.com`, a subdomain, from
    // `notgithub.com`. The size test comes first so that the index cannot wrap below zero.
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::string_view forge_word(Forge f) {
    switch (f) {
    case Forge::Github: return "github";
    case Forge::Gitlab: return "gitlab";
    case Forge::Other: return "other";
    case Forge::Unset: break;
    }
    return "";
}

Forge parse_forge(std::string_view word) {
    std::string w = text::ascii_lower(text::trim(word));
    if (w.empty()) return Forge::Unset;
    if (w == "github") return Forge::Github;
    if (w == "gitlab") return Forge::Gitlab;
    if (w == "other" || w == "none") return Forge::Other;
    throw Error(fmt::format("`{}` is not a known host (github, gitlab, other)", w));
}

std::optional<std::pair<std::string, std::string>> split_url(std::string_view url) {
    std::string_view u = text::trim(url);
    if (u.empty()) return std::nullopt;
    if (std::size_t scheme = u.find("://"); scheme != std::string_view::npos) {
        std::string_view rest = u.substr(scheme + 3);
        std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        std::string_view authority = rest.substr(0, slash);
        // The last `@` ends the user part, so an `@` inside that part does no harm.
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        std::string_view host = authority.substr(0, authority.find(':'));
        if (host.empty()) return std::nullopt;
        return std::pair{std::string(host), std::string(rest.substr(slash))};
    }
    std::size_t colon = u.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view before = u.substr(0, colon);
    // A slash before the first colon marks a local path such as `./a:b`, not a host.
    if (before.find('/') != std::string_view::npos || before.find('\\') != std::string_view::npos) return std::nullopt;
    if (std::size_t at = before.rfind('@'); at != std::string_view::npos) before = before.substr(at + 1);
    std::string_view path = u.substr(colon + 1);
    if (before.empty() || path.empty()) return std::nullopt;
    return std::pair{std::string(before), std::string(path)};
}

std::optional<std::string> owner_repo(std::string_view url) {
    auto split = split_url(url);
    if (!split) return std::nullopt;
    std::string_view path = split->second;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Comes after the slashes are trimmed, so `/halvorn/tessik.git/` also yields `halvorn/tessik`.
    if (path.ends_with(".git")) path.remove_suffix(4);
    if (path.empty() || path.find('/') == std::string_view::npos) return std::nullopt;
    return std::string(path);
}

Forge detect_forge(std::string_view url) {
    auto split = split_url(url);
    if (!split) return Forge::Other;
    // split_url keeps the case as written, but host names do not depend on it.
    std::string host = text::ascii_lower(split->first);
    if (is_host_or_subdomain(host, "github.com")) return Forge::Github;
    if (is_host_or_subdomain(host, "gitlab.com")) return Forge::Gitlab;
    return Forge::Other;
}

}  // namespace tolvo::remote
