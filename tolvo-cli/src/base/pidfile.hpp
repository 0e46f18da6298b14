#pragma once
// The lock files of the home (the run locks and daemon.lock) and the one rule every reader
// judges them by: a lock is held while some open of its file holds an exclusive flock, which
// the kernel drops when the holder ends however it ends; its pid is the one the file's text
// names, written by the holder for people and for the status screen. A pid alone never says
// that a lock is held: a process id left in a file by a holder that died may belong to any
// process by now.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/fd.hpp"

namespace tolvo::pidfile {

/// Opens `path` as a lock file is opened: never through a symbolic link, never blocking on a
/// FIFO or a device, close-on-exec, retried when a signal interrupts it. The descriptor, or -1
/// with errno set.
int open_lock_file(const std::filesystem::path& path, int flags, unsigned mode = 0);

/// flock `how` (LOCK_SH or LOCK_EX) on `fd` without waiting: true when taken, false when
/// another open holds a conflicting lock. Throws IoError with the OS cause.
bool try_flock(int fd, int how);

/// True when the open file `fd` is still the one named `path`: a holder that let go removed
/// it (or another replaced it), and a lock on a file no longer there keeps nobody out.
bool still_at(int fd, const std::filesystem::path& path);

/// An unsigned 32-bit number from decimal digits with an optional leading "+"; none for an
/// empty text, any other character (blanks included), or overflow.
std::optional<std::uint32_t> parse(std::string_view text);

/// The pid the file at `path` names: its text, valid UTF-8, trimmed of surrounding white
/// space and parsed; none when it is missing, unreadable, no regular file, longer than any
/// pid line or holds anything else. Opens without blocking. Never fails.
std::optional<std::uint32_t> read(const std::filesystem::path& path);

/// True when `pid` is a live process other than this one: in 1..2^31-1 (to kill(2), 0 and
/// values past 2^31-1 name whole process groups) and answering the liveness probe. Never
/// fails.
bool holder_alive(std::uint32_t pid);

/// What a look at a lock file finds.
struct Holder {
    bool held = false;                 ///< some process (this one included) holds the lock
    std::optional<std::uint32_t> pid;  ///< when held, the pid the file names, if it names one
};

/// The holder of the lock file `path`, found without waiting and without changing the file
/// (a shared flock is tried and dropped at once). Not held when nothing, or a symbolic link,
/// is there: a lock is never taken through a link. Throws Error "{path} is not a regular
/// file" for a directory, a FIFO, a socket or a device (none of them is opened, so none
/// stalls the reader), or IoError with the OS cause under "reading {path}".
Holder holder(const std::filesystem::path& path);

/// A lock this process holds: an exclusive flock on the open lock file, whose text names this
/// process ("{pid}\n"). Letting it go removes the file (when it is still this lock's file)
/// and then drops the flock.
class Held {
public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }

    /// The lock file; empty once released or moved from.
    const std::filesystem::path& path() const { return path_; }
    /// Removes the file and drops the flock now. Never fails.
    void release() noexcept;

private:
    friend std::optional<Held> take(const std::filesystem::path& path, Holder& holder);
    Held(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    Fd fd_;
};

/// Takes the lock file `path` (created with mode 0644 when missing; a read-only file or a
/// link in its place that nobody holds is removed first, the link's target left alone) and
/// writes "{pid}\n" over its text. When another process, or another open in this one, holds
/// it, returns none and sets `holder`, having changed nothing; a holder that has not written
/// its pid yet is given up to two seconds to do so. Throws Error "{path} is not a regular
/// file" when a directory, a FIFO, a socket or a device stands there (never opened), or
/// IoError with the OS cause (no context line: callers add theirs).
std::optional<Held> take(const std::filesystem::path& path, Holder& holder);

/// Removes the lock file `path` when nobody holds it (left by a holder that was killed, or
/// written by hand); true when it removed a file. A held file, and anything that is no
/// regular file or link, is left alone. Never fails.
bool remove_unheld(const std::filesystem::path& path);

}  // namespace tolvo::pidfile
