#pragma once
// The pre-receive hook that keeps pushes off a repository's default branch.
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvo::git {

/// What installing the pre-receive hook came to.
struct HookInstall {
    bool installed = false;
    std::string message;  ///< when left alone: what was found
    std::string hint;     ///< when left alone: what the person can do
};

/// The pre-receive hook text guarding `branch`.
std::string pre_receive_hook(std::string_view branch);

/// True when the hooks directory `hooks`, resolved, lies inside the canonical common git
/// directory `common`; false for a hooks path shared with other repositories.
bool hooks_dir_is_own(const std::filesystem::path& hooks, const std::filesystem::path& common);

/// True when `text` carries the tolvo hook marker (or the legacy morv one).
bool is_own_hook(std::string_view text);

/// Writes the pre-receive hook guarding `branch` into the repository's hooks directory,
/// unless a foreign hook is there or the hooks directory is shared (then left alone with a
/// message and a hint). Throws on an invalid branch name or an I/O failure.
HookInstall install_pre_receive_hook(const std::filesystem::path& repo, std::string_view branch);

}  // namespace tolvo::git
