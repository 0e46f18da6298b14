#pragma once
// Configuration values of an open repository (internal to the git layer).
#include <optional>
#include <string>

struct git_repository;

namespace tolvo::git::gx {

/// Sets `key` in the repository's configuration file (in the common directory): the file is
/// copied to config.tolvo-tmp, edited there, given the original's mode and synced; then the
/// finished copy becomes git's config.lock in one step and is renamed over the original, so
/// the lock exists only for that rename (a file a git process changed meanwhile is edited
/// again). Throws the library's error for an unreadable or unparsable file or an invalid key,
/// "writing {path}", "replacing {config}", or, when config.lock exists, "{lock} exists:
/// another git process seems to be running in this repository — if none is, remove {lock}
/// and re-run".
void write_config_value(git_repository* repo, const std::string& key, const std::string& value);

/// The last value of `key` over every configuration level; none when absent.
std::optional<std::string> config_string(git_repository* repo, const std::string& key);

/// The last value of `key` from the repository's own configuration file (and files it
/// includes); system, global and environment values are passed over. None when absent.
std::optional<std::string> config_get(git_repository* repo, const std::string& key);

/// Writes remote.origin.url; when the own file had no origin URL before, also the standard
/// fetch refspec. Throws the writes' errors.
void ensure_origin_remote(git_repository* repo, const std::string& url);

/// Whether status.showUntrackedFiles lets a status scan walk untracked files: false for
/// "no", true for "normal", "all" or unset; any other value throws a configuration error.
bool show_untracked_files(git_repository* repo);

}  // namespace tolvo::git::gx
