#include "base/pidfile.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <utility>

#include "base/child.hpp"
#include "error.hpp"
#include "text.hpp"

namespace tolvo::pidfile {

namespace fs = std::filesystem;

namespace {

/// Longer than any pid line a holder writes, with room for blanks a person added.
constexpr std::size_t kMaxText = 64;
/// How long a refused take waits for a holder to have written its pid.
constexpr std::chrono::seconds kNameWait{2};

/// True when something that is neither a regular file nor a symbolic link stands at `path`: a
/// directory, a FIFO, a socket or a device, which are never opened (opening a device acts on
/// it).
bool odd_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
}

bool is_regular_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw IoError(errno);
    return S_ISREG(st.st_mode);
}

[[noreturn]] void not_regular(const fs::path& path) {
    throw Error(fmt::format("{} is not a regular file", path.string()));
}

/// The pid the open file's text names: at most kMaxText bytes are read, whatever its size.
std::optional<std::uint32_t> pid_of(int fd) {
    std::array<char, kMaxText + 1> buf{};
    std::size_t have = 0;
    while (have < buf.size()) {
        const ssize_t n = ::pread(fd, buf.data() + have, buf.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > kMaxText) return std::nullopt;
    const std::string_view text(buf.data(), have);
    if (!text::is_utf8(text)) return std::nullopt;
    return parse(text::trim(text));
}

/// True when only shared holders (lookers, gone a moment later) keep `fd` from its lock.
bool only_lookers(int fd) {
    if (!try_flock(fd, LOCK_SH)) return false;
    ::flock(fd, LOCK_UN);
    return true;
}

void write_pid(int fd) {
    const std::string text = fmt::format("{}\n", ::getpid());
    // Written over the old text at once, then cut to length: the file is never empty.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw IoError(errno);
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) throw IoError(errno);
}

}  // namespace

int open_lock_file(const fs::path& path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool try_flock(int fd, int how) {
    for (;;) {
        if (::flock(fd, how | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        throw IoError(errno);
    }
}

bool still_at(int fd, const fs::path& path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
           open_file.st_ino == named.st_ino;
}

std::optional<std::uint32_t> parse(std::string_view text) {
    const std::optional<std::uint64_t> value = text::parse_decimal(text, UINT32_MAX);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint32_t> read(const fs::path& path) {
    if (odd_at(path)) return std::nullopt;
    const Fd fd(open_lock_file(path, O_RDONLY));
    if (!fd.open()) return std::nullopt;
    try {
        if (!is_regular_fd(fd.get())) return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
    return pid_of(fd.get());
}

bool holder_alive(std::uint32_t pid) { return child::pid_alive(pid); }

Holder holder(const fs::path& path) {
    if (odd_at(path)) not_regular(path);
    const Fd fd(open_lock_file(path, O_RDONLY));
    Holder out;
    try {
        if (!fd.open()) {
            if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return out;
            throw IoError(errno);
        }
        if (!is_regular_fd(fd.get())) not_regular(path);
        out.held = !try_flock(fd.get(), LOCK_SH);
    } catch (IoError& e) {
        e.context(fmt::format("reading {}", path.string()));
        throw;
    }
    if (out.held) out.pid = pid_of(fd.get());
    return out;
}

Held::Held(Held&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

Held& Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::exchange(other.path_, {});
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void Held::release() noexcept {
    if (fd_.open() && still_at(fd_.get(), path_)) ::unlink(path_.c_str());
    fd_.reset();
    path_.clear();
}

std::optional<Held> take(const fs::path& path, Holder& holder) {
    const auto deadline = std::chrono::steady_clock::now() + kNameWait;
    for (;;) {
        if (odd_at(path)) not_regular(path);
        // O_CREAT leaves an existing file as it is: a take that is refused changes nothing.
        Fd fd(open_lock_file(path, O_RDWR | O_CREAT, 0644));
        if (!fd.open()) {
            const int err = errno;
            if (odd_at(path)) not_regular(path);  // put there meanwhile
            // A read-only file or a link in its place that nobody holds is replaced like any
            // stale lock; a link is never written through.
            if ((err == EACCES || err == ELOOP) && remove_unheld(path)) continue;
            throw IoError(err);
        }
        if (!is_regular_fd(fd.get())) not_regular(path);
        if (try_flock(fd.get(), LOCK_EX)) {
            if (!still_at(fd.get(), path)) continue;
            write_pid(fd.get());
            return Held(path, std::move(fd));
        }
        // Lookers let go at once. A holder writes its pid right after taking the lock: give
        // it a moment.
        const bool exclusive = !only_lookers(fd.get());
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (exclusive || late) {
            holder = Holder{true, pid_of(fd.get())};
            if ((exclusive && holder.pid) || late) return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool remove_unheld(const fs::path& path) {
    if (odd_at(path)) return false;
    const Fd fd(open_lock_file(path, O_RDONLY));
    if (!fd.open()) {
        // A link in its place holds no lock either.
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(path.c_str()) == 0;
    }
    try {
        if (!is_regular_fd(fd.get()) || !try_flock(fd.get(), LOCK_EX)) return false;
    } catch (const Error&) {
        return false;
    }
    return still_at(fd.get(), path) && ::unlink(path.c_str()) == 0;
}

}  // namespace tolvo::pidfile
