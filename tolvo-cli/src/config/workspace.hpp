#pragma once
// The home directory and the repository registry: which repositories the operator manages,
// where each one's checkout is, and where every file of the home lives. The path helpers
// only join names; none of them touches the file system.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

/// The home together with its registry; built once per command and lent to everyone.
struct Workspace {
    std::filesystem::path home;   ///< as resolved: not canonicalised, not "~/"-expanded
    Registry registry;

    /// The workspace of `home` with its registry loaded; any failure to load gives the
    /// default registry instead. Never fails; creates nothing.
    static Workspace open(const std::filesystem::path& home);

    /// The registered names in ascending byte order.
    std::vector<std::string> names() const;

    /// Where the checkout of `name` is (exact, case-sensitive lookup). Throws Error
    /// "no such repository `{name}` — register it with `tolvo add {name}`" when absent.
    std::filesystem::path checkout(std::string_view name) const;

    /// True when `name` is registered and its checkout is inside a git repository. Never fails.
    bool has_checkout(std::string_view name) const;

    /// The root and every entry's path (trimmed, blanks skipped), each as written and
    /// "~/"-expanded, without exact duplicates: the texts a run must treat as checkouts.
    std::vector<std::string> protected_roots() const;

    /// Writes the registry whole to <home>/repos.toml through repos.toml.tmp. Throws Error
    /// "rendering the registry" (text that is not UTF-8), or "writing {tmp}" or
    /// "replacing {path}" over the OS cause.
    void save_registry() const;
};

// ---- the home layout -------------------------------------------------------------------

/// <home>/repos.toml
std::filesystem::path registry_path(const std::filesystem::path& home);
/// <home>/operator.toml
std::filesystem::path operator_path(const std::filesystem::path& home);
/// <home>/tolvo.db
std::filesystem::path db_path(const std::filesystem::path& home);
/// <home>/ollama.key
std::filesystem::path ollama_key_path(const std::filesystem::path& home);
/// <home>/daemon.lock
std::filesystem::path daemon_lock_path(const std::filesystem::path& home);
/// <home>/daemon-state.json
std::filesystem::path daemon_state_path(const std::filesystem::path& home);
/// <home>/daemon.log
std::filesystem::path daemon_log_path(const std::filesystem::path& home);
/// <home>/runs
std::filesystem::path runs_dir(const std::filesystem::path& home);
/// <home>/tasks
std::filesystem::path tasks_dir(const std::filesystem::path& home);
/// <home>/tasks/<name>; throws Error "`{name}` is not a usable repository name" when the
/// name breaks the repository-name rule.
std::filesystem::path repo_tasks_dir(const std::filesystem::path& home, std::string_view name);
/// <home>/memory
std::filesystem::path memory_dir(const std::filesystem::path& home);
/// <home>/memory/<name>.json (no name check)
std::filesystem::path memory_file(const std::filesystem::path& home, std::string_view name);
/// <home>/locks
std::filesystem::path locks_dir(const std::filesystem::path& home);
/// <home>/locks/<name>.lock (no name check)
std::filesystem::path lock_file(const std::filesystem::path& home, std::string_view name);
/// <home>/reports
std::filesystem::path reports_dir(const std::filesystem::path& home);
/// <home>/reports/<name>.jsonl (no name check)
std::filesystem::path report_file(const std::filesystem::path& home, std::string_view name);
/// <home>/knowledge
std::filesystem::path knowledge_dir(const std::filesystem::path& home);
/// <home>/tmp
std::filesystem::path tmp_dir(const std::filesystem::path& home);

// ---- the registry file -----------------------------------------------------------------

/// The registry of `home`: the default one when repos.toml does not exist. Throws Error
/// "reading {path}" over the OS cause (invalid UTF-8 included) or "parsing {path}" over the
/// parser's or the schema's message.
Registry load_registry(const std::filesystem::path& home);

/// Parses registry TOML text (already known to be UTF-8). Throws Error with the parser's or
/// the schema's message ("… at line L, column C"), without a context line.
Registry parse_registry(std::string_view text);

/// The registry as TOML text: `root`, then one `[repos.<name>]` table per entry in name
/// order, `path` only when not empty; keys that are not bare are quoted. Throws Error when a
/// root, name or path is not valid UTF-8 (the file could not be read back).
std::string render_registry(const Registry& registry);

// ---- the rules every subsystem applies -----------------------------------------------

/// The checkout path rule: the entry path as written with "~/" expanded when it holds
/// anything but white space, else the expanded root joined with the name.
std::filesystem::path checkout_path(std::string_view root, std::string_view name,
                                    std::string_view entry_path);

/// The repository-name rule: 1 to 64 bytes of A-Z a-z 0-9 - . _, not beginning with ".".
bool is_usable_name(std::string_view name);

/// `~/rest` as HOME joined with rest when HOME is set and valid UTF-8; anything else
/// (`~`, `~user/…`, no prefix, HOME unset) unchanged.
std::filesystem::path expand_tilde(std::string_view path);

/// True when `path` is an existing directory inside a git repository (discovery walks up
/// through the parents; a bare repository counts). Never fails: every error means false.
bool is_checkout_blocking(const std::filesystem::path& path);
/// The same check, for callers that think of it as their asynchronous form.
bool is_checkout(const std::filesystem::path& path);

}  // namespace tolvo::workspace

namespace tolvo {
using workspace::Registry;
using workspace::RepoEntry;
using workspace::Workspace;
}  // namespace tolvo
