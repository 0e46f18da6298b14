/*
 * Turns an ssh location and the configured ssh command into the argument vector that runs a git
 * service on the other side. `parse` splits the text into a Location and checks it before
 * returning it, `choose` picks the command from the environment, the configuration or the default,
 * and `service_argv` joins the two. The order matters: `service_argv` repeats none of the checks,
 * so its Location should come from `parse`. Apart from reading the environment in `choose`, the
 * functions work only on their arguments and keep no state.
 */
#include "git/ssh.hpp"

#include <fmt/core.h>

#include <cstdlib>

#include "error.hpp"
#include "text.hpp"

namespace tolvo::git::ssh {

namespace {

// An empty variable counts as unset, so GIT_SSH_COMMAND="" falls through to the next choice.
std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

Error not_ssh(std::string_view location) { return Error(fmt::format("`{}` is not an ssh location", location)); }

// Splits "user@host" at the last '@' (a user name may hold one, a host never does).
void split_user(std::string_view userhost, Location& out) {
    const std::size_t at = userhost.rfind('@');
    if (at == std::string_view::npos) {
        out.host = std::string(userhost);
        return;
    }
    out.user = std::string(userhost.substr(0, at));
    out.host = std::string(userhost.substr(at + 1));
}

// "[v6]" or "[v6]:port" or "host" or "host:port" (an authority without user).
void split_host_port(std::string_view hostport, Location& out, std::string_view whole) {
    // Brackets are handled first because an IPv6 address is full of colons. Only nothing or
    // ":port" may follow the closing bracket.
    if (hostport.starts_with('[')) {
        const std::size_t close = hostport.find(']');
        if (close == std::string_view::npos) throw not_ssh(whole);
        out.host = std::string(hostport.substr(1, close - 1));
        std::string_view rest = hostport.substr(close + 1);
        if (rest.starts_with(':')) out.port = std::string(rest.substr(1));
        else if (!rest.empty()) throw not_ssh(whole);
        return;
    }
    const std::size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) {
        out.host = std::string(hostport);
        return;
    }
    out.host = std::string(hostport.substr(0, colon));
    out.port = std::string(hostport.substr(colon + 1));
}

// Runs last in `parse`, on both spellings, so no Location leaves it with an empty host or path. An
// empty user or port passes and means "not given".
void refuse_unsafe(const Location& loc, std::string_view whole) {
    if (loc.host.empty() || loc.path.empty()) throw not_ssh(whole);
    // ssh reads an argument that begins with '-' as an option (-oProxyCommand=… runs a
    // command), wherever it stands.
    if (loc.host.starts_with('-')) {
        throw Error(
            fmt::format("ssh host `{}` begins with '-' and would be read as an ssh option; "
                        "refusing it",
                        loc.host));
    }
    if (loc.user.starts_with('-')) {
        throw Error(
            fmt::format("ssh user `{}` begins with '-' and would be read as an ssh option; "
                        "refusing it",
                        loc.user));
    }
    for (char c : loc.port) {
        if (c < '0' || c > '9') throw Error(fmt::format("ssh port `{}` is not a number", loc.port));
    }
}

}  // namespace

bool has_ssh_scheme(std::string_view url) {
    const std::string lower = text::ascii_lower(url.substr(0, std::min<std::size_t>(url.size(), 10)));
    return lower.starts_with("ssh://") || lower.starts_with("ssh+git://") || lower.starts_with("git+ssh://");
}

Location parse(std::string_view location) {
    Location loc;
    if (has_ssh_scheme(location)) {
        std::string_view rest = location.substr(location.find("://") + 3);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) throw not_ssh(location);
        std::string_view authority = rest.substr(0, slash);
        std::string_view path = rest.substr(slash);
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            loc.user = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
        }
        split_host_port(authority, loc, location);
        // git hands "~user/x" to the far side without the '/' that separated it from the host.
        if (path.starts_with("/~")) path.remove_prefix(1);
        loc.path = std::string(path);
    } else {
        // Some other scheme, such as https, would otherwise be split at its first colon and taken
        // for a host called "https".
        if (location.find("://") != std::string_view::npos) throw not_ssh(location);
        std::string_view userhost;
        std::string_view path;
        if (location.starts_with('[')) {
            // [host]:path or [user@host]:path
            const std::size_t close = location.find("]:");
            if (close == std::string_view::npos) throw not_ssh(location);
            userhost = location.substr(1, close - 1);
            path = location.substr(close + 2);
        } else {
            const std::size_t colon = location.find(':');
            if (colon == std::string_view::npos) throw not_ssh(location);
            userhost = location.substr(0, colon);
            path = location.substr(colon + 1);
            // A slash before the first colon marks a local path such as "./a:b", as git reads it.
            if (userhost.find('/') != std::string_view::npos) throw not_ssh(location);
        }
        split_user(userhost, loc);
        loc.path = std::string(path);
    }
    refuse_unsafe(loc, location);
    return loc;
}

std::string quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '!') {
            // Closes the quoted run, writes the character behind a backslash and opens a new run:
            // it's becomes 'it'\''s'.
            out += "'\\";
            out += c;
            out += '\'';
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

Command choose(const std::optional<std::string>& configured) {
    // The text is repeated after the script because `sh -c` takes that argument as $0; what
    // `service_argv` appends then starts at $1 and reaches the command through "$@".
    auto shell = [](const std::string& text) { return Command{{"sh", "-c", text + " \"$@\"", text}, text}; };
    if (auto v = env_nonempty("GIT_SSH_COMMAND")) return shell(*v);
    // Run directly as one program without a shell, so spaces in the value belong to the program's
    // path.
    if (auto v = env_nonempty("GIT_SSH")) return Command{{*v}, *v};
    if (configured && !configured->empty()) return shell(*configured);
    // This vector and kDefaultCommand spell the same command and must be changed together.
    return Command{{"ssh", "-o", "BatchMode=yes"}, std::string(kDefaultCommand)};
}

std::vector<std::string> service_argv(const Command& command, const Location& where, std::string_view service) {
    std::vector<std::string> argv = command.prefix;
    if (!where.port.empty()) {
        argv.emplace_back("-p");
        argv.push_back(where.port);
    }
    argv.push_back(where.user.empty() ? where.host : where.user + "@" + where.host);
    // ssh hands the remote command to a shell on the far side, so service and quoted path form one
    // argument: path "a b" gives "git-upload-pack 'a b'".
    argv.push_back(fmt::format("{} {}", service, quote(where.path)));
    return argv;
}

}  // namespace tolvo::git::ssh
