#pragma once
// Where a repository's work goes: its remote URL and the kind of hosting service behind it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvo::operator_ {
struct Operator;
}
namespace tolvo::workspace {
struct Workspace;
}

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

/// The stanza's `host` when the configuration is loaded and names a known, set word; else
/// detect_forge(url). Never fails.
Forge forge_of(const operator_::Operator* op, std::string_view name, std::string_view url);

/// The stanza's `remote` (trimmed) when the configuration is loaded and it is not blank; else
/// the registered checkout's origin URL; none when neither gives one. Never fails.
std::optional<std::string> remote_url(const workspace::Workspace& ws, std::string_view name,
                                      const operator_::Operator* op);

}  // namespace tolvo::remote
