#pragma once
// Registering a repository (`tolvo add`) and listing the registered ones (`tolvo list`).
#include <filesystem>
#include <optional>
#include <string>

namespace tolvo::workspace {

struct Workspace;

/// Registers `name`: adopts the git checkout already at its checkout path (only when that
/// path is the repository's own root), else clones `from` there or initialises an empty
/// repository on `default_branch`; points origin at `remote`; writes the receive settings;
/// records the default branch; installs the pre-receive hook; saves the registry. Returns
/// the checkout path. A relative `path` is stored made absolute against the current
/// directory (a `~/` path stays as typed). Throws the first failing step's error (see the messages in add.cpp).
std::filesystem::path add(Workspace& ws, const std::string& name, const std::optional<std::string>& from,
                          const std::optional<std::string>& remote, const std::string& default_branch,
                          const std::optional<std::string>& path);

/// True when `path` is the root of a git repository: its work tree, or for a bare
/// repository its git directory. A directory merely inside another repository is not.
bool is_repository_root(const std::filesystem::path& path);

}  // namespace tolvo::workspace
