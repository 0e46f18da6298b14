#pragma once
// Remote locations: telling a local path from a network URL, the token and credential
// programs offered to network transports, clone, fetch of one ref and the remote's HEAD.
// Local paths are served by us without a transport; network locations go through libgit2's
// transports with the additions of git::transport (the ssh program, idle limits).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/oid.hpp"

struct git_repository;

namespace tolvo::git::net {

/// The filesystem path a location names when it is local ("file://" + path, a drive path,
/// text without ':' or with a '/' before its first ':'); none for a network location
/// (anything with "://", or scp-like host:path).
std::optional<std::filesystem::path> local_path(std::string_view location);

/// Copies the tree under `source` into `dest`, hard-linking files where it can and copying
/// them where it cannot; files already at the destination are left alone. Throws "reading {}"
/// for a directory that cannot be listed, "copying {}" for a file that can be neither linked
/// nor copied, or the OS error for a directory that cannot be created.
void copy_dir(const std::filesystem::path& source, const std::filesystem::path& dest);

/// The token offered as the password for user "x-access-token": TOLVO_GIT_TOKEN, else
/// GH_TOKEN, each skipped when unset, not UTF-8, or blank; returned untrimmed.
std::optional<std::string> git_token();

/// The URL of remote `remote` when the repository configures one (its own file first, then
/// every level), else `remote` itself.
std::string resolve_location(git_repository* repo, std::string_view remote);

/// Brings `src` of `remote` (a configured remote's name or a location) into `dst` of `repo`
/// and returns the id dst then holds. Unless `force`, dst may only move forward. A local path
/// is read directly; a network location is asked over libgit2's transports (one ref, no
/// tags). dst is moved by compare-and-swap with the reflog message "fetch: {location}"
/// (credentials removed); equal tips write nothing. Throws "couldn't find remote ref {} in
/// {}", "None of the refspec(s) {} matched any of the {} refs on the remote", "{} not written
/// by the fetch from {}", "! [rejected] {} -> {} (non-fast-forward)", Stale, or the
/// transport's error.
Oid fetch(git_repository* repo, std::string_view remote, std::string_view src, std::string_view dst, bool force);

/// The branch the HEAD of the network remote at `url` names (refs/heads/ stripped), asked
/// with `repo`'s settings; none when HEAD is missing, detached or points elsewhere. Throws the
/// connection's error.
std::optional<std::string> remote_head(git_repository* repo, std::string_view url);

/// Clones `source` into `dest` (absent or empty). A local source is copied by us: objects
/// hard-linked, origin (a relative path recorded as absolute) and its tracking refs,
/// origin/HEAD, the current branch with its upstream settings, and the work tree. A network
/// source is cloned by libgit2 with ssh in batch mode unless the environment names an ssh
/// command, and the token or credential programs; reflog entries never show credentials of
/// the URL. Throws "destination path '{}' already exists and is not an empty directory",
/// "non-utf8 source path", or the failing step's error.
void clone(std::string_view source, const std::filesystem::path& dest);

}  // namespace tolvo::git::net
