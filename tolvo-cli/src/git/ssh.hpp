#pragma once
// The ssh program as git runs it: where an ssh location points, which ssh command to use, and
// the argument vector that runs a git service (git-upload-pack, git-receive-pack) on the
// other side. Nothing here starts a process.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::git::ssh {

/// An ssh location: `ssh://[user@]host[:port]/path` (also `ssh+git://`, `git+ssh://`) or
/// scp-like `[user@]host:path`.
struct Location {
    std::string user;  ///< empty when none is given
    std::string host;  ///< without brackets for an IPv6 address
    std::string port;  ///< digits; empty for ssh's default
    std::string path;  ///< as the remote git service is given it
    friend bool operator==(const Location&, const Location&) = default;
};

/// True for a URL with an ssh scheme (`ssh://`, `ssh+git://`, `git+ssh://`, any letter case).
bool has_ssh_scheme(std::string_view url);

/// Parses an ssh location. An `ssh://` path keeps its leading '/', except before '~'
/// (`ssh://h/~u/x` → `~u/x`); an scp-like path is taken as written. Throws "`{}` is not an ssh
/// location" for anything else or an empty host or path, "ssh host `{}` begins with '-' …"
/// and "ssh user `{}` begins with '-' …" (ssh would read them as options), and "ssh port
/// `{}` is not a number".
Location parse(std::string_view location);

/// `text` quoted for a POSIX shell as git quotes it: in single quotes, with each ' and !
/// written as '\'' and '\!'.
std::string quote(std::string_view text);

/// The ssh command chosen for a connection.
struct Command {
    std::vector<std::string> prefix;  ///< argv up to (not including) ssh's own arguments
    std::string text;                 ///< the command as configured, for messages
    friend bool operator==(const Command&, const Command&) = default;
};

/// The default ssh command: ssh that fails instead of asking for anything.
inline constexpr std::string_view kDefaultCommand = "ssh -o BatchMode=yes";

/// The command to run ssh with, first that applies: `GIT_SSH_COMMAND` (shell text), `GIT_SSH`
/// (a program), `configured` (the value of core.sshCommand, shell text; pass none where the
/// configuration must not count), else "ssh -o BatchMode=yes". Empty values count as unset.
/// Shell text runs as git runs it: `sh -c '<text> "$@"' '<text>' <args…>`.
Command choose(const std::optional<std::string>& configured);

/// The full argument vector that runs `service` ("git-upload-pack", "git-receive-pack") at
/// `where`: the command's prefix, `-p port` when a port is given, `[user@]host`, then the
/// remote command "<service> '<path>'".
std::vector<std::string> service_argv(const Command& command, const Location& where, std::string_view service);

}  // namespace tolvo::git::ssh
