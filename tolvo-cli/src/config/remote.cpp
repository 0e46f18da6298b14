#include "config/remote.hpp"

#include <fmt/core.h>

#include "git/mod.hpp"
#include "config/operator.hpp"
#include "text.hpp"
#include "config/workspace.hpp"

namespace tolvo::remote {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_host_or_subdomain(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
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
    std::string w = ascii_lower(text::trim(word));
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
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        std::string_view host = authority.substr(0, authority.find(':'));
        if (host.empty()) return std::nullopt;
        return std::pair{std::string(host), std::string(rest.substr(slash))};
    }
    std::size_t colon = u.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view before = u.substr(0, colon);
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
    if (path.ends_with(".git")) path.remove_suffix(4);
    if (path.empty() || path.find('/') == std::string_view::npos) return std::nullopt;
    return std::string(path);
}

Forge detect_forge(std::string_view url) {
    auto split = split_url(url);
    if (!split) return Forge::Other;
    std::string host = ascii_lower(split->first);
    if (is_host_or_subdomain(host, "github.com")) return Forge::Github;
    if (is_host_or_subdomain(host, "gitlab.com")) return Forge::Gitlab;
    return Forge::Other;
}

Forge forge_of(const operator_::Operator* op, std::string_view name, std::string_view url) {
    if (op != nullptr) {
        if (const operator_::Repo* stanza = op->stanza(name)) {
            try {
                Forge f = parse_forge(stanza->host);
                if (f != Forge::Unset) return f;
            } catch (const Error&) {
                // An unknown word is the loader's to refuse; here the URL decides.
            }
        }
    }
    return detect_forge(url);
}

std::optional<std::string> remote_url(const workspace::Workspace& ws, std::string_view name,
                                      const operator_::Operator* op) {
    if (op != nullptr) {
        if (const operator_::Repo* stanza = op->stanza(name)) {
            std::string_view r = text::trim(stanza->remote);
            if (!r.empty()) return std::string(r);
        }
    }
    std::filesystem::path checkout;
    try {
        checkout = ws.checkout(name);
    } catch (const Error&) {
        return std::nullopt;
    }
    return git::origin_url(checkout);
}

}  // namespace tolvo::remote
