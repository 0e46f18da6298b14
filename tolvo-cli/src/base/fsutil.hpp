#pragma once
// File helpers shared by every module: whole-file reads, whole-file replacement through a
// sibling temporary so a reader never sees half a file, exclusive creation, appends and
// directory creation. Every file the program writes goes through here; failures are
// IoError (error.hpp) with the errno kept.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace tolvo::fsutil {

/// The rename step of a whole-file replacement failed (the temporary was written).
class RenameError : public IoError {
public:
    using IoError::IoError;
};

/// The bytes of `path`; throws Error with the OS cause (no context line: callers add theirs).
std::string read_file(const std::filesystem::path& path);

/// Replaces `path` with `bytes` through a sibling temporary: `path` with its extension
/// replaced by `tmp_extension` ("json.tmp" turns run.json into run.json.tmp, "tolvo-tmp" turns
/// config into config.tolvo-tmp). Writes, flushes, fsyncs, renames over `path` and keeps the
/// old file's mode, or gives the file `mode` when one is named. The temporary is always
/// created afresh: a link planted at its name is removed, never written through. A failure
/// before the rename leaves the old file and removes the temporary. Throws IoError with the OS
/// cause; RenameError when the rename itself failed.
void write_atomic(const std::filesystem::path& path, std::string_view bytes,
                  std::string_view tmp_extension, std::optional<unsigned> mode = std::nullopt);

/// write_atomic with the usual context lines: "writing {temporary}" over a failure before the
/// rename, "replacing {path}" over a failed rename.
void replace_file(const std::filesystem::path& path, std::string_view bytes,
                  std::string_view tmp_extension);

/// Replaces `path` with `bytes` through the explicit temporary `tmp` (same directory), as
/// write_atomic does.
void write_atomic_via(const std::filesystem::path& path, const std::filesystem::path& tmp,
                      std::string_view bytes, std::optional<unsigned> mode = std::nullopt);

/// Writes `bytes` to `path` in place (truncating), for files the system writes directly.
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// Creates `path` exclusively with `mode` (less the umask; fails with the OS cause when
/// anything, a link included, is there) and writes `bytes`; a failed write removes the file
/// again.
void create_exclusive(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0666);

/// Creates `dir` and every missing parent; an existing directory is fine. Throws IoError with
/// the OS cause (no context line: callers add theirs).
void create_dirs(const std::filesystem::path& dir);

/// Appends `bytes` (whole lines) to `path`, creating it when missing.
void append_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tolvo::fsutil
