#pragma once
// Remote locations and the kind of hosting service behind them, read from a URL or a word.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvo::remote {

/// The kind of hosting service a remote lives on; Unset means "decide from the URL".
enum class Forge { Unset, Github, Gitlab, Other };

/// "github", "gitlab", "other", or "" for Unset.
std::string_view forge_word(Forge f);

/// The host word of a stanza, trimmed and ASCII-lower-cased: "" → Unset, github, gitlab,
/// other, none → Other. Throws "`{}` is not a known host (github, gitlab, other)".
Forge parse_forge(std::string_view word);

/// (host, path) of a network URL or scp-like location; none for local paths and file URLs.
std::optional<std::pair<std::string, std::string>> split_url(std::string_view url);

/// The repository path of a remote URL: its path without surrounding "/" and one final
/// ".git", when that is not empty and holds a "/" (groups and subgroups stay whole); none
/// otherwise.
std::optional<std::string> owner_repo(std::string_view url);

/// Github for github.com and its subdomains, Gitlab likewise for gitlab.com, else Other.
Forge detect_forge(std::string_view url);

}  // namespace tolvo::remote
