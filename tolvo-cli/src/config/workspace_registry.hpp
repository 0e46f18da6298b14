#pragma once
// The repository registry (repos.toml): which repositories the operator manages and where
// each one's checkout is.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tolvo::workspace {

/// One registered repository.
struct RepoEntry {
    /// The checkout path as the person gave it, not expanded (may begin with "~/");
    /// empty means the checkout is `<root>/<name>`.
    std::string path;

    bool operator==(const RepoEntry&) const = default;
};

/// The whole content of repos.toml.
struct Registry {
    /// The directory holding the checkouts of entries without a path of their own.
    std::string root = default_root();
    /// The registered repositories, in ascending byte order of their names.
    std::map<std::string, RepoEntry> repos;

    /// "~/halvorn".
    static std::string default_root() { return "~/halvorn"; }
    /// The registry of a home without repos.toml: the default root and no entries.
    static Registry defaults() { return Registry{}; }

    bool operator==(const Registry&) const = default;
};

/// The largest repos.toml read: far more than any registry of repositories.
inline constexpr std::size_t kMaxRegistryBytes = std::size_t{4} << 20;

/// The registry of `home`: the default one when repos.toml does not exist. Throws Error
/// "reading {path}" over the OS cause (invalid UTF-8, no regular file and more than
/// `kMaxRegistryBytes` included; a FIFO is never waited on) or "parsing {path}" over the
/// parser's or the schema's message.
Registry load_registry(const std::filesystem::path& home);

/// Parses registry TOML text (already known to be UTF-8). Throws Error with the parser's or
/// the schema's message ("… at line L, column C"), without a context line.
Registry parse_registry(std::string_view text);

/// The registry as TOML text: `root`, then one `[repos.<name>]` table per entry in name
/// order, `path` only when not empty; keys that are not bare are quoted. Throws Error when a
/// root, name or path is not valid UTF-8 (the file could not be read back).
std::string render_registry(const Registry& registry);

/// The checkout path rule: the entry path as written with "~/" expanded when it holds
/// anything but white space, else the expanded root joined with the name.
std::filesystem::path checkout_path(std::string_view root, std::string_view name, std::string_view entry_path);

/// `~/rest` as HOME joined with rest when HOME is set and valid UTF-8; anything else
/// (`~`, `~user/…`, no prefix, HOME unset) unchanged.
std::filesystem::path expand_tilde(std::string_view path);

}  // namespace tolvo::workspace

namespace tolvo {
using workspace::Registry;
using workspace::RepoEntry;
}  // namespace tolvo
