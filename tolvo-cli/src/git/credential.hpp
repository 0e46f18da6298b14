#pragma once
// git's credential programs, which libgit2 does not run: the helpers that credential.helper
// and credential.<url>.helper name, asked only `get` (never `store` or `erase`), and never
// a prompt.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct git_config;

namespace tolvo::git::credential {

/// What a credential request is about: the URL's scheme, host (with ":port" when the URL
/// names one that is not the scheme's default), user and path.
struct Target {
    std::string protocol;  ///< lower case
    std::string host;      ///< lower case, with the port
    std::string user;
    std::string path;  ///< without the leading '/'
    friend bool operator==(const Target&, const Target&) = default;
};

/// The target of a URL with a scheme; none for anything else (paths, scp-like locations).
std::optional<Target> target_of(std::string_view url);

/// Why the git token must not answer a request for credentials from `asked_url` during an
/// operation on `location`, or none when it may: only over https (or plain http to a host
/// `loopback::is_this_machine` accepts), and only to the host and port the location names (a
/// redirect elsewhere is refused). The reason names the URL with credentials removed.
std::optional<std::string> token_refusal(std::string_view asked_url, std::string_view location);

/// The helpers that apply to `target`, in the order git asks them: every credential.helper
/// and every credential.<url>.helper whose URL matches (same scheme and host, its user if it
/// names one, its path a prefix of the target's), in configuration order over all levels;
/// an empty value clears the helpers listed before it.
std::vector<std::string> helpers_for(git_config* config, const Target& target);

/// The argument vector that asks `helper` for a credential: "!cmd" runs `cmd get` through
/// sh -c; an absolute path runs as written; a name runs git-credential-<name> (with the
/// arguments that follow it) found on PATH or in git's exec directory. None when the
/// program cannot be found.
std::optional<std::vector<std::string>> helper_argv(std::string_view helper);

/// A user name and a password.
struct Answer {
    std::string username;
    std::string password;
};

/// Asks each helper in turn with "protocol=…", "host=…" and a blank line on its standard
/// input, until the answers give both a user name and a password (or a helper says quit).
/// A helper that fails, is missing or says nothing is passed over. Never fails.
std::optional<Answer> ask(const std::vector<std::string>& helpers, const Target& target);

}  // namespace tolvo::git::credential
