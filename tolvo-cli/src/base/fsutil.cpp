#include "base/fsutil.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fmt/core.h>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fd.hpp"

namespace tolvo::fsutil {

namespace fs = std::filesystem;

namespace {

int open_or_throw(const fs::path& path, int flags, mode_t mode = 0666) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw IoError(errno);
    return fd;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<mode_t> existing_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 07777;
}

/// Makes a rename durable; a failure here loses nothing already visible, so it is ignored.
void sync_parent(const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

/// The type of what stands at `path` (the link itself when `follow` is false); none when
/// nothing can be seen there.
std::optional<mode_t> type_at(const fs::path& path, bool follow) {
    struct stat st {};
    const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0) return std::nullopt;
    return st.st_mode & S_IFMT;
}

}  // namespace

NotRegularFile::NotRegularFile(const fs::path& path) : Error(path.string() + " is not a regular file") {}

void require_regular_or_absent(const fs::path& path) {
    const std::optional<mode_t> type = type_at(path, true);
    if (type && *type != S_IFREG) throw NotRegularFile(path);
}

Fd open_for_writing(const fs::path& path, int flags, unsigned mode) {
    const bool follow = (flags & O_NOFOLLOW) == 0;
    // Looked at first: the open itself would wait on a FIFO without a reader or act on a device.
    if (const auto type = type_at(path, follow); type && *type != S_IFREG) throw NotRegularFile(path);
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // Put there meanwhile, or a link that O_NOFOLLOW refused (ELOOP): say what it is.
        if (const auto type = type_at(path, follow); type && *type != S_IFREG) throw NotRegularFile(path);
        throw IoError(err);
    }
    Fd out(fd);
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) throw IoError(errno);
    if (!S_ISREG(st.st_mode)) throw NotRegularFile(path);
    return out;
}

std::string read_file(const fs::path& path) {
    Fd fd(open_or_throw(path, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw IoError(errno);
    if (S_ISDIR(st.st_mode)) throw IoError(EISDIR);
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {

// Reads what is left of `fd` into `out`, refusing more than `max_bytes` in all.
void read_at_most(int fd, std::string& out, std::size_t max_bytes) {
    char buf[65536];
    for (;;) {
        // A regular file sized in advance is read straight into place.
        const bool in_place = out.capacity() > out.size();
        char* dst = buf;
        std::size_t room = sizeof buf;
        const std::size_t old = out.size();
        if (in_place) {
            room = out.capacity() - old;
            out.resize(out.capacity());
            dst = out.data() + old;
        }
        ssize_t n = ::read(fd, dst, room);
        if (in_place) out.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno);
        }
        if (n == 0) return;
        if (!in_place) out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) throw Error("larger than " + size_text(max_bytes));
    }
}

}  // namespace

std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

namespace {

/// The status of the open file `fd` when it is a regular file; throws IoError EISDIR for a
/// directory, Error "not a regular file" for anything else that is not one.
struct stat regular_status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError(errno);
    if (S_ISDIR(st.st_mode)) throw IoError(EISDIR);
    if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
    return st;
}

}  // namespace

Fd open_regular(const fs::path& path) {
    Fd fd(open_or_throw(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    regular_status(fd.get());
    return fd;
}

std::uint64_t read_pieces(int fd, std::uint64_t offset, std::uint64_t limit, std::span<char> buf,
                          const std::function<std::size_t(std::string_view, bool)>& take) {
    std::uint64_t done = 0;
    std::size_t kept = 0;  // bytes left by the last piece, at the start of `buf`
    while (done < limit && kept < buf.size()) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() - kept, limit - done));
        const ssize_t n = ::pread(fd, buf.data() + kept, want, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno);
        }
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
        const std::size_t have = kept + static_cast<std::size_t>(n);
        const std::size_t left = std::min(take(std::string_view(buf.data(), have), false), have);
        std::memmove(buf.data(), buf.data() + have - left, left);
        kept = left;
    }
    if (kept > 0) take(std::string_view(buf.data(), kept), true);
    return done;
}

std::string read_regular(const fs::path& path, std::size_t max_bytes) {
    Fd fd(open_or_throw(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    return read_regular_fd(fd.get(), max_bytes);
}

std::string read_regular_fd(int fd, std::size_t max_bytes) {
    const auto size = static_cast<std::size_t>(regular_status(fd).st_size);
    if (size > max_bytes) throw Error("larger than " + size_text(max_bytes));
    std::string out;
    // One byte more than the size seen, so a file that grew meanwhile is noticed at once.
    out.reserve(size + 1);
    read_at_most(fd, out, max_bytes);
    return out;
}

void write_fd(int fd, std::string_view bytes) { write_all(fd, bytes); }

Fd open_dir_beneath(const fs::path& root, const fs::path& rel, bool create) {
    Fd dir(open_or_throw(root, O_RDONLY | O_DIRECTORY));
    for (const fs::path& part : rel) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") throw IoError(EPERM);  // callers hand normalised paths; never climb
        for (bool made = false;;) {
            const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                dir = Fd(fd);
                break;
            }
            if (errno == EINTR) continue;
            if (errno != ENOENT || !create || made) throw IoError(errno);
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) throw IoError(errno);
            made = true;
        }
    }
    return dir;
}

std::string read_limited(const fs::path& path, std::size_t max_bytes) {
    Fd fd(open_or_throw(path, O_RDONLY | O_NOCTTY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw IoError(errno);
    if (S_ISDIR(st.st_mode)) throw IoError(EISDIR);
    if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > max_bytes)
        throw Error("larger than " + size_text(max_bytes));
    std::string out;
    read_at_most(fd.get(), out, max_bytes);
    return out;
}

void write_atomic(const fs::path& path, std::string_view bytes, std::string_view tmp_extension,
                  std::optional<unsigned> mode) {
    fs::path tmp = path;
    tmp.replace_extension(std::string(tmp_extension));
    write_atomic_via(path, tmp, bytes, mode);
}

void replace_file(const fs::path& path, std::string_view bytes, std::string_view tmp_extension) {
    try {
        write_atomic(path, bytes, tmp_extension);
    } catch (RenameError& e) {
        e.context("replacing " + path.string());
        throw;
    } catch (Error& e) {
        fs::path tmp = path;
        tmp.replace_extension(std::string(tmp_extension));
        e.context("writing " + tmp.string());
        throw;
    }
}

void write_atomic_via(const fs::path& path, const fs::path& tmp, std::string_view bytes,
                      std::optional<unsigned> wanted) {
    std::optional<mode_t> mode = existing_mode(path);
    if (wanted) mode = static_cast<mode_t>(*wanted);
    try {
        // A fresh file, never one planted at the temporary's name: a symlink there would
        // otherwise have the bytes written into whatever it points at.
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw IoError(errno);
        Fd fd(open_or_throw(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode.value_or(0666)));
        // An earlier failed attempt may have left the temporary with another mode.
        if (mode && ::fchmod(fd.get(), *mode) != 0) throw IoError(errno);
        write_all(fd.get(), bytes);
        if (::fsync(fd.get()) != 0) throw IoError(errno);
        fd.close_checked();
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw RenameError(err);
    }
    sync_parent(path);
}

void write_file(const fs::path& path, std::string_view bytes) {
    Fd fd = open_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC);
    write_all(fd.get(), bytes);
    fd.close_checked();
}

void write_executable(const fs::path& path, std::string_view bytes) {
    Fd fd = open_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    // An existing file keeps its mode through O_TRUNC, and the umask trims a new one.
    if (::fchmod(fd.get(), 0755) != 0) throw IoError(errno);
    write_all(fd.get(), bytes);
    fd.close_checked();
}

void create_exclusive(const fs::path& path, std::string_view bytes, unsigned mode) {
    Fd fd(open_or_throw(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode)));
    try {
        write_all(fd.get(), bytes);
        fd.close_checked();
    } catch (...) {
        // The file is ours (O_EXCL): a half-written one would block every later attempt.
        ::unlink(path.c_str());
        throw;
    }
}

void create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw IoError(ec);
}

void append_file(const fs::path& path, std::string_view bytes) {
    Fd fd = open_for_writing(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
    // One write call per append keeps concurrent writers' lines whole on local file systems.
    write_all(fd.get(), bytes);
    fd.close_checked();
}

}  // namespace tolvo::fsutil

// ---- new files published whole, and locks around read-modify-write cycles --------------

namespace tolvo::fsutil {

namespace {

// Moves `from` to `to` unless `to` exists, in one step. File systems without
// RENAME_NOREPLACE get a hard link (which fails on an existing name just the same) and an
// unlink; a kill between the two leaves the temporary beside the whole file, never a hole.
void publish_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw IoError(errno);
    if (::link(from.c_str(), to.c_str()) != 0) throw IoError(errno);
    ::unlink(from.c_str());
}

}  // namespace

void create_atomic(const fs::path& path, std::string_view bytes, std::string_view tmp_extension) {
    fs::path tmp = path;
    tmp.replace_extension(std::string(tmp_extension));
    // Exclusive: a temporary already there may be all that is left of another write.
    Fd fd(open_or_throw(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW));
    try {
        write_all(fd.get(), bytes);
        if (::fsync(fd.get()) != 0) throw IoError(errno);
        fd.close_checked();
        publish_noreplace(tmp, path);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    sync_parent(path);
}

namespace {

// The locks this process holds, by lock path: flock is per open file, so a second open of
// the same lock by the thread already holding it would wait for itself.
struct Held {
    std::thread::id owner;
    int depth = 0;
    int fd = -1;
};
std::mutex g_locks_mutex;
std::condition_variable g_locks_changed;
std::map<std::string, Held> g_locks;

constexpr auto kLockPatience = std::chrono::seconds(60);

int open_lock(const fs::path& target, bool directory) {
    // The context line the caller adds names the place, so the causes here do not.
    if (directory) {
        // O_NONBLOCK: a FIFO in the directory's place is refused by O_DIRECTORY, never waited on.
        if (const auto type = type_at(target, true); type && *type != S_IFDIR) throw Error("not a directory");
        return open_or_throw(target, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    }
    fs::path lock = target;
    lock += ".lock";
    try {
        return open_for_writing(lock, O_RDWR | O_CREAT | O_NOFOLLOW).release();
    } catch (const NotRegularFile&) {
        throw Error("not a regular file");
    }
}

// Polls rather than blocks, so a holder that hangs turns into a message instead of a hang.
void flock_patiently(int fd, const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) throw IoError(errno);
        if (std::chrono::steady_clock::now() >= deadline)
            throw Error(
                fmt::format("{} is held by another process for over a minute — is another tolvo "
                            "command stuck? Retry once it has finished",
                            name));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace

Lock Lock::file(const fs::path& path) { return Lock(path, false); }

Lock Lock::directory(const fs::path& dir) { return Lock(dir, true); }

Lock::Lock(const fs::path& target, bool directory) {
    std::string key = target.string();
    if (!directory) key += ".lock";
    const auto me = std::this_thread::get_id();
    std::unique_lock guard(g_locks_mutex);
    for (;;) {
        auto it = g_locks.find(key);
        if (it == g_locks.end()) break;
        if (it->second.owner == me) {
            ++it->second.depth;
            key_ = std::move(key);
            return;
        }
        g_locks_changed.wait(guard);
    }
    g_locks[key] = Held{me, 1, -1};  // claimed for this thread while it waits for the file
    guard.unlock();
    int fd = -1;
    try {
        fd = open_lock(target, directory);
        flock_patiently(fd, key);
    } catch (Error& e) {
        if (fd >= 0) ::close(fd);
        guard.lock();
        g_locks.erase(key);
        g_locks_changed.notify_all();
        e.context(fmt::format("locking {}", key));
        throw;
    }
    guard.lock();
    g_locks[key].fd = fd;
    key_ = std::move(key);
}

Lock::Lock(Lock&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }

Lock::~Lock() {
    if (key_.empty()) return;
    std::lock_guard guard(g_locks_mutex);
    auto it = g_locks.find(key_);
    if (it == g_locks.end() || --it->second.depth > 0) return;
    // Closing the only descriptor of the lock file releases the flock.
    ::close(it->second.fd);
    g_locks.erase(it);
    g_locks_changed.notify_all();
}

}  // namespace tolvo::fsutil
