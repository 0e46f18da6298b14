#pragma once
// The home together with its registry, built once per command and lent to everyone.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/workspace_registry.hpp"

namespace tolvo::workspace {

/// The home together with its registry; built once per command and lent to everyone.
struct Workspace {
    std::filesystem::path home;  ///< as resolved: not canonicalised, not "~/"-expanded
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

    /// Applies `change` to repos.toml as it is on disk now (not to `registry`, which may be
    /// stale) under the file's lock, writes the result and keeps it in `registry`, so two
    /// concurrent registrations both land. Throws `change`'s Error (nothing written), the
    /// errors of reading or parsing the file, "locking {lock}", or those of `save_registry`.
    void update_registry(const std::function<void(Registry&)>& change);
};

/// True when `path` is an existing directory inside a git repository (discovery walks up
/// through the parents; a bare repository counts). Never fails: every error means false.
bool is_checkout(const std::filesystem::path& path);

/// The checkout path `add` would use for `name` and the `--path` text `path`. Never fails.
std::filesystem::path new_checkout_path(const Workspace& ws, std::string_view name,
                                        const std::optional<std::string>& path);

/// Registers `name`: adopts the git checkout already at its checkout path (only when that
/// path is the repository's own root), else clones `from` there or initialises an empty
/// repository on `default_branch`; points origin at `remote`; writes the receive settings;
/// records the default branch; installs the pre-receive hook; saves the registry. Refuses to
/// initialise a path inside another repository's work tree, naming that repository. Returns
/// the checkout path. A relative `path` is stored made absolute against the current
/// directory (a `~/` path stays as typed). Throws the first failing step's error (see the messages in workspace.cpp).
std::filesystem::path add(Workspace& ws, const std::string& name, const std::optional<std::string>& from,
                          const std::optional<std::string>& remote, const std::string& default_branch,
                          const std::optional<std::string>& path);

}  // namespace tolvo::workspace

namespace tolvo {
using workspace::Workspace;
}  // namespace tolvo
