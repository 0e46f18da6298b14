#pragma once
// Remote locations: telling a local path from a network URL, the directory copy a local
// clone uses, and the clone itself.
#include <filesystem>
#include <optional>
#include <string_view>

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

/// Clones `source` into `dest` (absent or empty). A local source is copied by us: objects
/// hard-linked, origin (a relative path recorded as absolute) and its tracking refs, origin/HEAD, the current branch with its
/// upstream settings, and the work tree. Throws "destination path '{}' already exists and is
/// not an empty directory", "non-utf8 source path", or the failing step's error.
void clone(std::string_view source, const std::filesystem::path& dest);

}  // namespace tolvo::git::net
