#pragma once
// Configuration values of an open repository, read over git's levels (internal to the git
// layer).
#include <optional>
#include <string>

struct git_repository;

namespace tolvo::git::gx {

/// The last value of `key` over every configuration level; none when absent.
std::optional<std::string> config_string(git_repository* repo, const std::string& key);

/// The last value of `key` from the repository's own configuration file (and files it
/// includes); system, global and environment values are passed over. None when absent.
std::optional<std::string> config_get(git_repository* repo, const std::string& key);

/// Whether status.showUntrackedFiles lets a status scan walk untracked files: false for
/// "no", true for "normal", "all" or unset; any other value throws a configuration error.
bool show_untracked_files(git_repository* repo);

}  // namespace tolvo::git::gx
