#include "base/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "text.hpp"

namespace tolvo::procfs {

namespace {

/// The whole of file `name` in directory `dir`, at most `limit` bytes; none with `err` set when
/// it cannot be opened or read.
std::optional<std::string> read_at(int dir, const char* name, std::size_t limit, int& err) {
    const Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.open()) {
        err = errno;
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

/// The process ids in `text`, separated by blanks (a children list, a directory's names).
void append_pids(std::string_view text, std::vector<pid_t>& out) {
    for (const std::string_view word : text::split(text, ' ')) {
        const std::string piece(text::trim(word));
        char* end = nullptr;
        const long pid = std::strtol(piece.c_str(), &end, 10);
        if (!piece.empty() && *end == '\0' && pid > 0) out.push_back(static_cast<pid_t>(pid));
    }
}

/// The numeric names in the directory open as `fd` (taken over and closed).
std::vector<pid_t> numeric_names(int fd) {
    std::vector<pid_t> out;
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) ::close(fd);
        return out;
    }
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') append_pids(e->d_name, out);
    }
    ::closedir(dir);
    return out;
}

}  // namespace

std::optional<Entry> Entry::open(pid_t pid) {
    Fd dir(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.open()) return std::nullopt;
    return Entry(pid, std::move(dir));
}

std::optional<Entry::Stat> Entry::stat() const {
    int err = 0;
    const std::optional<std::string> text = read_at(dir_.get(), "stat", 4096, err);
    if (!text) return std::nullopt;
    // The command name between the parentheses may hold anything, blanks and ')' included;
    // after it come the fields from the state on (the third), one blank apart.
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos || close + 3 > text->size()) return std::nullopt;
    Stat s;
    s.state = (*text)[close + 2];
    const char* at = text->c_str() + close + 3;
    int field = 3;
    while (field < 51) {
        char* end = nullptr;
        const long long value = std::strtoll(at, &end, 10);
        if (end == at) break;
        at = end;
        ++field;
        const auto u = static_cast<unsigned long long>(value);
        if (field == 4) s.ppid = static_cast<pid_t>(value);
        if (field == 5) s.pgid = static_cast<pid_t>(value);
        if (field == 22) s.start = u;
        if (field == 50) s.env_start = u;
        if (field == 51) s.env_end = u;
    }
    if (field < 22) return std::nullopt;
    return s;
}

std::optional<std::string> Entry::environment(std::size_t limit, int& err) const {
    return read_at(dir_.get(), "environ", limit, err);
}

std::vector<pid_t> Entry::children() const {
    std::vector<pid_t> out;
    const Fd task(::openat(dir_.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!task.open()) return out;
    // Each thread lists the children it started itself, and an orphan passed to this process
    // hangs under whichever of its threads the kernel chose.
    for (const pid_t tid : numeric_names(::fcntl(task.get(), F_DUPFD_CLOEXEC, 0))) {
        int err = 0;
        const std::string name = fmt::format("{}/children", tid);
        if (const std::optional<std::string> list = read_at(task.get(), name.c_str(), std::size_t{1} << 20, err))
            append_pids(*list, out);
    }
    return out;
}

bool Entry::signal(int signo) const {
#ifdef __linux__
    // Through the entry itself: a process reaped meanwhile is reached no more, whatever now
    // has its id.
    if (::syscall(SYS_pidfd_send_signal, dir_.get(), signo, nullptr, 0) == 0) return true;
    if (errno != ENOSYS) return false;
#endif
    // A kernel without it: by id, once the entry shows the process still there.
    return stat().has_value() && ::kill(pid_, signo) == 0;
}

bool children_listed() {
    static const bool listed = ::access(fmt::format("/proc/{}/task/{}/children", ::getpid(), ::getpid()).c_str(),
                                        R_OK) == 0;
    return listed;
}

std::vector<pid_t> all_pids() { return numeric_names(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

}  // namespace tolvo::procfs
