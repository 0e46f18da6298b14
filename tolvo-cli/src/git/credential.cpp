/*
 * Finds which credential helpers apply to a URL and runs them to obtain a user name and password.
 * A URL is first reduced to a Target by target_of; helpers_for compares that with the targets of
 * the configured URL patterns, and ask turns each helper it is handed into a shell command with
 * helper_argv and reads its key=value reply. token_refusal is a separate decision built on the
 * same Target comparison: whether the git token may go to the URL asking for it. Absence is an
 * ordinary result here, so a URL without a host or a helper that cannot be found yields an empty
 * optional, not an error.
 */
#include "git/credential.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstdlib>

#include "base/child.hpp"
#include "git/gx.hpp"
#include "git/ssh.hpp"
#include "git/transport.hpp"
#include "git/url.hpp"
#include "loopback.hpp"
#include "text.hpp"

namespace tolvo::git::credential {

namespace {

// An unknown scheme gives an empty string, so target_of then keeps whatever port number the URL
// names.
std::string default_port(std::string_view protocol) {
    if (protocol == "https") return "443";
    if (protocol == "http") return "80";
    if (protocol == "ssh") return "22";
    if (protocol == "git") return "9418";
    return "";
}

// The regular-file test is needed because access with X_OK also succeeds on a directory that can
// be searched.
bool executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// PATH directories are tried first and git's exec directory last, so a helper on PATH wins over
// the one shipped with git. An empty GIT_EXEC_PATH counts as unset.
std::optional<std::string> find_helper_program(const std::string& name) {
    const std::string file = "git-credential-" + name;
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) dirs = child::path_dirs(path);
    const char* exec_dir = std::getenv("GIT_EXEC_PATH");
    dirs.emplace_back(exec_dir != nullptr && *exec_dir != '\0' ? exec_dir : "/usr/lib/git-core");
    for (const auto& dir : dirs) {
        if (executable(dir + "/" + file)) return dir + "/" + file;
    }
    return std::nullopt;
}

// The part of "credential.<url>.helper" between the dots, when the key has that shape.
std::optional<std::string_view> url_of_key(std::string_view key) {
    // Section and variable names are compared without regard to case, but the result is cut from
    // the original key, so the URL keeps its spelling.
    const std::string lower = text::ascii_lower(key);
    if (!std::string_view(lower).starts_with("credential.") || !std::string_view(lower).ends_with(".helper")) {
        return std::nullopt;
    }
    // This key must be handled before the cut below: its two affixes share one dot, so its 17
    // characters are fewer than 11 + 7 and the length would wrap around. The empty view stands for
    // a helper that applies to every URL.
    if (lower == "credential.helper") return std::string_view();
    return key.substr(11, key.size() - 11 - 7);
}

// Compares whole path components: "team" covers "team" and "team/app" but not "teamwork". An empty
// prefix, or one of slashes alone, covers everything.
bool path_prefix(std::string_view prefix, std::string_view path) {
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    if (prefix.empty()) return true;
    if (!path.starts_with(prefix)) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// A pattern without a user accepts any user. Ports take part through the host field, so a pattern
// without a port does not match a target on an unusual one.
bool matches(std::string_view pattern_url, const Target& target) {
    std::optional<Target> pattern = target_of(pattern_url);
    if (!pattern) return false;
    if (pattern->protocol != target.protocol || pattern->host != target.host) return false;
    if (!pattern->user.empty() && pattern->user != target.user) return false;
    return path_prefix(pattern->path, target.path);
}

}  // namespace

std::optional<Target> target_of(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    Target t;
    t.protocol = text::ascii_lower(url.substr(0, scheme_end));
    std::string_view rest = url.substr(scheme_end + 3);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) t.path = std::string(rest.substr(slash + 1));
    // The last '@' ends the user part, so an '@' inside a password does not end up in the host.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        // Whatever follows the first ':' is a password and is dropped here; a Target does not
        // carry it.
        t.user = std::string(userinfo.substr(0, userinfo.find(':')));
        authority = authority.substr(at + 1);
    }
    std::string host = text::ascii_lower(authority);
    // The scheme's own port is no part of the host a helper is told about.
    const std::size_t colon = host.rfind(':');
    // A ']' after the last colon means the colon belongs to an IPv6 address: "[::1]" is left
    // alone, while "[::1]:443" over https becomes "[::1]".
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos &&
        host.substr(colon + 1) == default_port(t.protocol)) {
        host.erase(colon);
    }
    if (host.empty()) return std::nullopt;
    t.host = host;
    return t;
}

std::optional<std::string> token_refusal(std::string_view asked_url, std::string_view location) {
    const std::string shown = redact_url(asked_url);
    std::optional<Target> asked = target_of(asked_url);
    if (!asked) return fmt::format("{} is not a URL the git token may be sent to", shown);
    // Plain http shows the token to anyone on the way; a redirect may lead to a stranger.
    if (asked->protocol != "https" &&
        !(asked->protocol == "http" && loopback::is_this_machine(loopback::authority_host(asked->host)))) {
        return fmt::format("{} asks for credentials over {}; the git token is only sent over https", shown,
                           asked->protocol);
    }
    // A location with no target, such as a path or an scp-like one, has no host to compare and is
    // refused too. The port is part of the host, so a redirect to another port of the same machine
    // is refused as well.
    std::optional<Target> origin = target_of(location);
    if (!origin || origin->host != asked->host) {
        return fmt::format(
            "{} asks for credentials after a redirect from {}; the git token is only sent to the "
            "host you named",
            shown, redact_url(location));
    }
    return std::nullopt;
}

std::vector<std::string> helpers_for(git_config* config, const Target& target) {
    std::vector<std::string> helpers;
    ConfigIterator it;
    // A plain walk: libgit2's pattern walk leaks memory for every entry it passes over.
    if (git_config_iterator_new(it.out(), config) < 0) {
        git_error_clear();
        return helpers;
    }
    git_config_entry* entry = nullptr;
    while (git_config_next(&entry, it.get()) == 0) {
        // The view points into the entry, which belongs to the iterator, so it is used up before
        // the next step of the walk.
        std::optional<std::string_view> url = url_of_key(entry->name);
        if (!url) continue;
        if (!url->empty() && !matches(*url, target)) continue;
        std::string value = entry->value != nullptr ? entry->value : "";
        // Only an entry that passed the URL test can clear the list, so an empty value under
        // another URL has no effect here.
        if (value.empty()) helpers.clear();
        else helpers.push_back(value);
    }
    git_error_clear();
    return helpers;
}

std::optional<std::vector<std::string>> helper_argv(std::string_view helper) {
    if (helper.starts_with('!')) {
        return std::vector<std::string>{"sh", "-c", std::string(helper.substr(1)) + " get"};
    }
    if (helper.starts_with('/')) return std::vector<std::string>{"sh", "-c", std::string(helper) + " get"};
    const std::size_t space = helper.find_first_of(" \t");
    const std::string name(helper.substr(0, space));
    const std::string args = space == std::string_view::npos ? "" : std::string(helper.substr(space));
    // A name is a program of git's credential family, never a path and never git itself.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::optional<std::string> program = find_helper_program(name);
    if (!program) return std::nullopt;
    // The program path is quoted because a directory may contain spaces; the arguments stay
    // unquoted so that the shell splits them. "cache --timeout 5" runs git-credential-cache with
    // the arguments --timeout, 5 and get.
    return std::vector<std::string>{"sh", "-c", ssh::quote(*program) + args + " get"};
}

std::optional<Answer> ask(const std::vector<std::string>& helpers, const Target& target) {
    // The answer is shared by all helpers and the first value of each field is kept, so one helper
    // may supply the user name and a later one the password.
    Answer answer;
    const std::string request = fmt::format("protocol={}\nhost={}\n\n", target.protocol, target.host);
    for (const auto& helper : helpers) {
        std::optional<std::vector<std::string>> argv = helper_argv(helper);
        if (!argv) continue;
        child::Spec spec;
        spec.argv = *argv;
        spec.stdin_bytes = request;
        spec.timeout = transport::idle_limit();
        // A helper is another program, so it does not inherit the tokens from the environment.
        spec.env.remove = {"TOLVO_GIT_TOKEN", "GH_TOKEN"};
        spec.env.set = {{"GIT_TERMINAL_PROMPT", "0"}};
        child::Output out;
        try {
            out = child::run(spec);
        } catch (const Error&) {
            continue;
        }
        if (!out.exit.success()) continue;
        bool quit = false;
        for (const std::string_view line : text::lines(out.out)) {
            if (line.empty()) break;
            const std::size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string_view key = line.substr(0, eq);
            const std::string_view value = line.substr(eq + 1);
            if (key == "username" && answer.username.empty()) answer.username = std::string(value);
            else if (key == "password" && answer.password.empty()) answer.password = std::string(value);
            else if (key == "quit" && (value == "1" || value == "true")) quit = true;
        }
        // Completeness is checked before quit, so a helper that sends both fields along with quit
        // still counts as an answer. Quit with a field missing ends the search with nothing.
        if (!answer.username.empty() && !answer.password.empty()) return answer;
        if (quit) break;
    }
    return std::nullopt;
}

}  // namespace tolvo::git::credential
