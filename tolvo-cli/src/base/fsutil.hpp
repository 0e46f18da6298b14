#pragma once
// File helpers shared by every module: whole-file reads, whole-file replacement through a
// sibling temporary so a reader never sees half a file, exclusive creation, appends and
// directory creation. Every file the program writes goes through here; failures are
// IoError (error.hpp) with the errno kept.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "error.hpp"

namespace tolvo::fsutil {

/// The rename step of a whole-file replacement failed (the temporary was written).
class RenameError : public IoError {
public:
    using IoError::IoError;
};

/// What stands where a home file is written is no regular file: a directory, a FIFO, a socket,
/// a device, or a symbolic link where links are not followed. Its message names the place:
/// "{path} is not a regular file".
class NotRegularFile : public Error {
public:
    explicit NotRegularFile(const std::filesystem::path& path);
};

/// Throws NotRegularFile when something other than a regular file (links followed) stands at
/// `path`; nothing there, or a regular file, is fine. For a file another library opens (the
/// store), where a FIFO would stall it. Never opens anything.
void require_regular_or_absent(const std::filesystem::path& path);

/// `path` opened for writing with `flags` (O_WRONLY or O_RDWR with any of O_CREAT, O_APPEND,
/// O_TRUNC and O_NOFOLLOW), the one way a file of the home is opened for writing: what stands
/// there is looked at before it is opened (opening a FIFO waits for a reader, opening a device
/// acts on it), it is opened without blocking, and what was opened is looked at again. Throws
/// NotRegularFile for anything but a regular file (a link too, with O_NOFOLLOW), or IoError
/// with the OS cause (no context line: callers add theirs).
Fd open_for_writing(const std::filesystem::path& path, int flags, unsigned mode = 0666);

/// The bytes of `path`; throws Error with the OS cause (no context line: callers add theirs).
std::string read_file(const std::filesystem::path& path);

/// The bytes of `path` when it is a regular file of at most `max_bytes`. Opens without
/// blocking (a FIFO never stalls the reader) and checks the type of what was opened, so a
/// link to a device is refused as well. Throws IoError with the OS cause, or Error "not a
/// regular file" or "larger than {limit}" ({limit} as `size_text` writes it).
std::string read_regular(const std::filesystem::path& path, std::size_t max_bytes);

/// `read_regular` of a file already open as `fd` (read from its current offset).
std::string read_regular_fd(int fd, std::size_t max_bytes);

/// Writes all of `bytes` to `fd`. Throws IoError with the OS cause.
void write_fd(int fd, std::string_view bytes);

/// The directory `rel` below the directory `root`, opened one component at a time without
/// following a symbolic link, so no link anywhere below `root` (whenever it was placed) leads
/// the caller out: a link is refused (ELOOP or ENOTDIR), as is a ".." component (EPERM). With
/// `create`, missing directories are made (0777 less the umask). `root` itself is opened as
/// named; "" or "." for `rel` gives `root`. Throws IoError with the OS cause.
Fd open_dir_beneath(const std::filesystem::path& root, const std::filesystem::path& rel, bool create);

/// `path` opened for reading when it is a regular file: opened without blocking (a FIFO never
/// stalls the reader) and the type of what was opened checked, so a link to a device is
/// refused as well. Throws IoError with the OS cause (EISDIR for a directory), or Error "not
/// a regular file".
Fd open_regular(const std::filesystem::path& path);

/// Reads the open file `fd` from byte `offset` until its end or until `limit` bytes were read,
/// in pieces of at most `buf.size()` bytes, and hands each piece to `take` with `false`.
/// `take` answers how many bytes at the end of the piece it leaves for later (fewer than a
/// small fraction of `buf`: a character cut in two, say); they begin the next piece. When the
/// file ends with bytes left over, they are handed over once more with `true` (the answer is
/// then ignored). Memory stays at `buf` whatever the file's size. Returns how many bytes were
/// read. Throws IoError.
std::uint64_t read_pieces(int fd, std::uint64_t offset, std::uint64_t limit, std::span<char> buf,
                          const std::function<std::size_t(std::string_view piece, bool end)>& take);

/// The bytes of `path` (a regular file or a pipe, such as a process substitution), at most
/// `max_bytes`; throws Error "larger than {limit}" past that, or IoError with the OS cause.
std::string read_limited(const std::filesystem::path& path, std::size_t max_bytes);

/// "4 MiB", "512 KiB" or "100 bytes": a size limit as messages show it.
std::string size_text(std::size_t bytes);

/// Replaces `path` with `bytes` through a sibling temporary: `path` with its extension
/// replaced by `tmp_extension` ("json.tmp" turns run.json into run.json.tmp, "tolvo-tmp" turns
/// config into config.tolvo-tmp). Writes, flushes, fsyncs, renames over `path` and keeps the
/// old file's mode, or gives the file `mode` when one is named. The temporary is always
/// created afresh: a link planted at its name is removed, never written through. A failure
/// before the rename leaves the old file and removes the temporary. Throws IoError with the OS
/// cause; RenameError when the rename itself failed (a directory at `path`). Whatever else
/// stands at `path` (a FIFO, say) is replaced, never opened.
void write_atomic(const std::filesystem::path& path, std::string_view bytes, std::string_view tmp_extension,
                  std::optional<unsigned> mode = std::nullopt);

/// write_atomic with the usual context lines: "writing {temporary}" over a failure before the
/// rename, "replacing {path}" over a failed rename.
void replace_file(const std::filesystem::path& path, std::string_view bytes, std::string_view tmp_extension);

/// Replaces `path` with `bytes` through the explicit temporary `tmp` (same directory), as
/// write_atomic does.
void write_atomic_via(const std::filesystem::path& path, const std::filesystem::path& tmp, std::string_view bytes,
                      std::optional<unsigned> mode = std::nullopt);

/// Writes `bytes` to `path` in place (truncating), for files the system writes directly.
/// Opened as `open_for_writing` opens (links followed): throws NotRegularFile or IoError.
void write_file(const std::filesystem::path& path, std::string_view bytes);

/// `write_file` of a file that must be executable (a git hook: git skips one that is not):
/// the file ends with mode 0755 whether it was created or replaced.
void write_executable(const std::filesystem::path& path, std::string_view bytes);

/// Creates `path` exclusively with `mode` (less the umask; fails with the OS cause when
/// anything, a link included, is there) and writes `bytes`; a failed write removes the file
/// again.
void create_exclusive(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0666);

/// Creates `dir` and every missing parent; an existing directory is fine. Throws IoError with
/// the OS cause (no context line: callers add theirs).
void create_dirs(const std::filesystem::path& dir);

/// Appends `bytes` (whole lines) to `path`, creating it when missing. Opened as
/// `open_for_writing` opens, links not followed: throws NotRegularFile or IoError.
void append_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tolvo::fsutil

// ---- new files published whole, and locks around read-modify-write cycles --------------

namespace tolvo::fsutil {

/// Creates `path` holding `bytes`, all or nothing: the bytes go to a fresh sibling temporary
/// (`path` with its extension replaced by `tmp_extension`, created exclusively, never an
/// existing one), are synced, and the temporary is then published under `path` in one atomic
/// step that fails when `path` exists. So `path` is either absent or whole, even when the
/// process is killed on the way. Throws IoError EEXIST when `path` (or the temporary) exists;
/// on any failure the temporary this call made is removed.
void create_atomic(const std::filesystem::path& path, std::string_view bytes, std::string_view tmp_extension);

/// An exclusive advisory lock (flock) that serialises read-modify-write cycles of a shared
/// file among processes. The kernel drops it when the process dies, so a killed command never
/// leaves a stale lock behind. Within one process, the thread holding a lock may take the same
/// lock again (a store call nested in a command's cycle); other threads wait for it.
class Lock {
public:
    /// Locks the file `path` through its sibling `<path>.lock`, which is created when missing
    /// and never removed (removing it would let two processes hold two different files).
    /// Throws Error "locking {lock}" over "not a regular file" when anything else stands
    /// there, or over the OS cause.
    static Lock file(const std::filesystem::path& path);
    /// Locks the directory `dir` itself (it must exist); no lock file is left anywhere.
    /// Throws Error "locking {dir}" over "not a directory" when anything else stands there,
    /// or over the OS cause.
    static Lock directory(const std::filesystem::path& dir);

    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

private:
    /// Waits up to a minute for the lock; then Error "{lock} is held by another process …".
    Lock(const std::filesystem::path& target, bool directory);
    std::string key_;  ///< empty once moved from
};

}  // namespace tolvo::fsutil
