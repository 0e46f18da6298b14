#include "base/fsutil_cap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <map>
#include <utility>

#include "base/fd.hpp"
#include "base/fsutil.hpp"
#include "error.hpp"

namespace tolvo::fsutil {

namespace {

/// The files this process found full, with their size then. A full file only grows, so one
/// found smaller is another file that took over the inode of a removed one. Writers of one
/// file share this (a run's steps, its turn's reader, the threads of a loop pass), so the size
/// check and the write go together under its lock.
struct Full {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::uint64_t> files;

    static Full& get() {
        static Full full;
        return full;
    }
};

void write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Capped append_capped(const std::filesystem::path& path, std::string_view bytes, std::uint64_t cap,
                     std::string_view marker, bool past_cap) {
    Fd fd = open_for_writing(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW);
    Full& full = Full::get();
    std::lock_guard lock(full.mutex);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw IoError(errno);
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Capped result = Capped::Written;
    if (const auto known = full.files.find(id); known != full.files.end() && size < known->second)
        full.files.erase(known);
    if (past_cap) {
        write_whole(fd.get(), bytes);
    } else if (full.files.contains(id)) {
        result = Capped::Full;
    } else if (size <= cap && marker.size() <= cap - size && bytes.size() <= cap - size - marker.size()) {
        write_whole(fd.get(), bytes);
    } else {
        std::uint64_t now = size;
        if (size <= cap && marker.size() <= cap - size) {
            write_whole(fd.get(), marker);
            now += marker.size();
        }
        full.files.emplace(id, now);
        result = Capped::Full;
    }
    fd.close_checked();
    return result;
}

}  // namespace tolvo::fsutil
