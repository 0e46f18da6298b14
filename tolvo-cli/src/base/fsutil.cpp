#include "base/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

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

}  // namespace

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
    Fd fd(open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC));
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
    Fd fd(open_or_throw(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW));
    // One write call per append keeps concurrent writers' lines whole on local file systems.
    write_all(fd.get(), bytes);
    fd.close_checked();
}

}  // namespace tolvo::fsutil
