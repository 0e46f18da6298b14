#include "git/work_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include "base/fsutil.hpp"
#include "base/pidfile.hpp"
#include "error.hpp"

namespace tolvo::git::work {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalVersion = "tolvo-advance 1";
/// Far more than any record: a longer file is not one.
constexpr std::size_t kJournalMax = 64 * 1024;

/// Tells this process's temporaries apart when two threads start records at once.
std::atomic<unsigned> g_journal_serial{0};

/// A fresh temporary of `git_dir` holding `j`'s text, created exclusively, flocked by this
/// process and synced; its path is set in `tmp`.
Fd written_temp(const fs::path& git_dir, const Journal& j, fs::path& tmp) {
    tmp = journal_temp(git_dir, fmt::format("journal-{}-{}", ::getpid(), g_journal_serial.fetch_add(1)));
    // A name with this pid left by a process that had it before: nobody holds it.
    ::unlink(tmp.c_str());
    Fd fd(pidfile::open_lock_file(tmp, O_RDWR | O_CREAT | O_EXCL, 0644));
    if (!fd.open()) throw IoError(errno).context("writing " + tmp.string());
    try {
        if (!pidfile::try_flock(fd.get(), LOCK_EX)) throw IoError(EWOULDBLOCK);
        fsutil::write_fd(fd.get(), journal_text(j));
        if (::fsync(fd.get()) != 0) throw IoError(errno);
    } catch (IoError& e) {
        ::unlink(tmp.c_str());
        e.context("writing " + tmp.string());
        throw;
    }
    return fd;
}

std::optional<std::uint32_t> journal_number(std::string_view text) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

/// The value of the line `key value` at the front of `text`, which then moves past it.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, nl);
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line[key.size()] != ' ') return std::nullopt;
    text.remove_prefix(nl + 1);
    return line.substr(key.size() + 1);
}

/// The pid the record open as `fd` names; none when it cannot be read.
std::optional<std::uint32_t> pid_named(int fd) noexcept {
    try {
        if (auto j = parse_journal(fsutil::read_regular_fd(fd, kJournalMax))) return j->pid;
    } catch (...) {
        // A live writer's record that cannot be read names nobody.
    }
    return std::nullopt;
}

}  // namespace

int publish_new(const fs::path& from, const fs::path& to) noexcept {
    // A link, unlike a rename, never replaces what is there.
    if (::link(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    // A file system without hard links (vfat, exFAT).
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string journal_text(const Journal& j) {
    return fmt::format("{}\npid {}\nbranch {}\nold {}\nnew {}\nmessage {}\n", kJournalVersion, j.pid, j.branch,
                       j.old_commit ? j.old_commit->hex() : "", j.new_commit.hex(), j.message);
}

std::optional<Journal> parse_journal(std::string_view text) {
    if (!text.starts_with(kJournalVersion) || text.size() <= kJournalVersion.size() ||
        text[kJournalVersion.size()] != '\n')
        return std::nullopt;
    text.remove_prefix(kJournalVersion.size() + 1);
    Journal j;
    const auto pid = take_line(text, "pid");
    const auto branch = take_line(text, "branch");
    const auto old_hex = take_line(text, "old");
    const auto new_hex = take_line(text, "new");
    if (!pid || !branch || !old_hex || !new_hex || branch->empty()) return std::nullopt;
    if (!text.starts_with("message ") || !text.ends_with('\n')) return std::nullopt;
    const auto pid_value = journal_number(*pid);
    const auto new_id = Oid::parse(*new_hex);
    if (!pid_value || !new_id) return std::nullopt;
    if (!old_hex->empty()) {
        j.old_commit = Oid::parse(*old_hex);
        if (!j.old_commit) return std::nullopt;
    }
    j.pid = *pid_value;
    j.branch = std::string(*branch);
    j.new_commit = *new_id;
    j.message = std::string(text.substr(8, text.size() - 9));
    return j;
}

fs::path journal_temp(const fs::path& git_dir, std::string_view what) {
    return git_dir / fmt::format("{}-{}", kJournalName, what);
}

void HeldJournal::remove() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        throw IoError(errno).context("removing " + path_.string());
    }
    fd_.reset();
}

void HeldJournal::discard() noexcept {
    ::unlink(path_.c_str());
    fd_.reset();
}

std::optional<HeldJournal> start_journal(const fs::path& git_dir, Journal j) {
    j.pid = static_cast<std::uint32_t>(::getpid());
    const fs::path path = git_dir / kJournalName;
    fs::path tmp;
    Fd fd = written_temp(git_dir, j, tmp);
    const int err = publish_new(tmp, path);
    ::unlink(tmp.c_str());
    if (err == EEXIST) return std::nullopt;
    if (err != 0) throw IoError(err).context("writing " + path.string());
    return HeldJournal(path, std::move(fd), std::move(j));
}

FoundJournal find_journal(const fs::path& git_dir) {
    const fs::path path = git_dir / kJournalName;
    for (;;) {
        Fd fd(pidfile::open_lock_file(path, O_RDONLY));
        FoundJournal found;
        if (!fd.open()) {
            if (errno == ENOENT) return found;
            if (errno == ELOOP) {
                found.unreadable = path;
                return found;
            }
            throw IoError(errno).context("reading " + path.string());
        }
        std::string text;
        try {
            if (!pidfile::try_flock(fd.get(), LOCK_EX)) {
                found.busy = true;
                found.pid = pid_named(fd.get());
                return found;
            }
            // Removed, or taken over and replaced, while this process waited for it.
            if (!pidfile::still_at(fd.get(), path)) continue;
            text = fsutil::read_regular_fd(fd.get(), kJournalMax);
        } catch (IoError& e) {
            e.context("reading " + path.string());
            throw;
        } catch (const Error&) {
            found.unreadable = path;  // no regular file, or far too long for a record
            return found;
        }
        std::optional<Journal> j = parse_journal(text);
        if (!j) {
            found.unreadable = path;
            return found;
        }
        // Its writer is gone: from here on this process finishes the update, and says so.
        j->pid = static_cast<std::uint32_t>(::getpid());
        fs::path tmp;
        Fd mine = written_temp(git_dir, *j, tmp);
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            throw IoError(err).context("writing " + path.string());
        }
        found.held.emplace(path, std::move(mine), std::move(*j));
        return found;
    }
}

void sweep_temps(const fs::path& git_dir) noexcept {
    DIR* dir = ::opendir(git_dir.c_str());
    if (dir == nullptr) return;
    const std::string prefix = fmt::format("{}-", kJournalName);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name.starts_with(prefix)) names.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        const fs::path path = git_dir / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode)) {
            ::unlink(path.c_str());  // a link on its way into the worktree
            continue;
        }
        const Fd fd(pidfile::open_lock_file(path, O_RDONLY));
        if (!fd.open()) continue;
        try {
            // A record another process is about to publish: it holds it.
            if (!pidfile::try_flock(fd.get(), LOCK_EX) || !pidfile::still_at(fd.get(), path)) continue;
        } catch (const Error&) {
            continue;
        }
        ::unlink(path.c_str());
    }
}

}  // namespace tolvo::git::work
