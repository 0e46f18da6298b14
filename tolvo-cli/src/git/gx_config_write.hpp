#pragma once
// The one writer of a repository's configuration file (internal to the git layer).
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

/// Writes remote.origin.url; when the own file had no origin URL before, also the standard
/// fetch refspec. Throws the writes' errors.
void ensure_origin_remote(git_repository* repo, const std::string& url);

}  // namespace tolvo::git::gx
