#include "git/work_write.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fsutil.hpp"
#include "error.hpp"
#include "git/gx.hpp"
#include "git/gx_work.hpp"
#include "git/work_journal.hpp"
#include "text.hpp"

namespace tolvo::git::work {

namespace fs = std::filesystem;

namespace {

/// How often the index is built again when it changes under the advance.
constexpr int kIndexTries = 3;
/// The temporary beside a path, when the git directory is on another device.
constexpr std::string_view kBesideSuffix = ".tolvo-advance";

std::string beside_name(const std::string& name) { return fmt::format(".{}{}", name, kBesideSuffix); }

/// A boolean of the repository's configuration; `fallback` when unset or unreadable.
bool config_flag(git_repository* repo, const char* key, bool fallback) {
    Config cfg;
    int value = fallback ? 1 : 0;
    if (git_repository_config_snapshot(cfg.out(), repo) != 0 || git_config_get_bool(&value, cfg.get(), key) != 0) {
        git_error_clear();
        return fallback;
    }
    return value != 0;
}

Blob lookup_blob(git_repository* repo, const Oid& id) {
    const git_oid oid = to_oid(id);
    Blob blob;
    check(git_blob_lookup(blob.out(), repo, &oid));
    return blob;
}

std::string_view bytes_of(git_blob* blob) {
    return {static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob))};
}

/// True when the regular file `full` (the worktree's `path`) holds blob `id`, cleaned through
/// the repository's filters or as it is.
bool file_hashes_to(git_repository* repo, const fs::path& full, const std::string& path, const Oid& id) {
    git_oid out;
    if (git_repository_hashfile(&out, repo, full.c_str(), GIT_OBJECT_BLOB, path.c_str()) == 0 && from_oid(out) == id)
        return true;
    git_error_clear();
    if (git_odb_hashfile(&out, full.c_str(), GIT_OBJECT_BLOB) == 0 && from_oid(out) == id) return true;
    git_error_clear();
    return false;
}

/// True when `full` (looked at as `st`) is a link whose target is the blob's text, or a
/// regular file holding that text.
bool link_holds(git_repository* repo, const fs::path& full, const struct stat& st, const Oid& id) {
    const Blob blob = lookup_blob(repo, id);
    const std::string_view target = bytes_of(blob.get());
    if (S_ISLNK(st.st_mode)) {
        std::string buf(target.size() + 1, '\0');
        const ssize_t n = ::readlink(full.c_str(), buf.data(), buf.size());
        return n >= 0 && static_cast<std::size_t>(n) == target.size() && buf.compare(0, target.size(), target) == 0;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != target.size()) return false;
    try {
        return fsutil::read_regular(full, target.size()) == target;
    } catch (const Error&) {
        return false;
    }
}

/// A stream of libgit2's filters that ends in an open file.
struct FileSink {
    git_writestream base;
    int fd;
    int err;
};

int sink_write(git_writestream* s, const char* buffer, std::size_t len) {
    auto* sink = reinterpret_cast<FileSink*>(s);
    try {
        fsutil::write_fd(sink->fd, std::string_view(buffer, len));
        return 0;
    } catch (const IoError& e) {
        sink->err = e.code();
    } catch (...) {
        sink->err = EIO;
    }
    git_error_set_str(GIT_ERROR_OS, std::strerror(sink->err));
    return -1;
}

int sink_close(git_writestream*) { return 0; }
void sink_free(git_writestream*) {}

/// Writes blob `id` into `fd` as the worktree's `path` holds it: through the repository's
/// filters when `filtered`, else its bytes as they are.
void put_blob(git_repository* repo, int fd, const std::string& path, const Oid& id, bool filtered) {
    const Blob blob = lookup_blob(repo, id);
    FilterList filters;
    if (filtered) {
        check(git_filter_list_load(filters.out(), repo, blob.get(), path.c_str(), GIT_FILTER_TO_WORKTREE,
                                   GIT_FILTER_DEFAULT));
    }
    if (!filters) {
        fsutil::write_fd(fd, bytes_of(blob.get()));
        return;
    }
    FileSink sink{{sink_write, sink_close, sink_free}, fd, 0};
    const int rc = git_filter_list_stream_blob(filters.get(), blob.get(), &sink.base);
    if (rc < 0 && sink.err != 0) {
        git_error_clear();
        throw IoError(sink.err);
    }
    check(rc);
}

/// Writes `entry` for the worktree's `path` to the temporary `temp_name` (relative to
/// `temp_dir`, or a whole path with AT_FDCWD) and renames it to `name` in `dir`. False,
/// with the temporary gone, when the two are on different devices.
bool place_via(const Place& at, int dir, const std::string& name, const std::string& path, const Entry& entry,
               int temp_dir, const std::string& temp_name, const Reached& reached) {
    ::unlinkat(temp_dir, temp_name.c_str(), 0);
    const bool link = entry.mode == GIT_FILEMODE_LINK;
    if (link && config_flag(at.repo, "core.symlinks", true)) {
        const Blob blob = lookup_blob(at.repo, entry.id);
        const std::string target(bytes_of(blob.get()));
        if (::symlinkat(target.c_str(), temp_dir, temp_name.c_str()) != 0) throw IoError(errno);
    } else {
        const mode_t mode = entry.mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666;
        Fd fd(::openat(temp_dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!fd.open()) throw IoError(errno);
        try {
            put_blob(at.repo, fd.get(), path, entry.id, !link);
            fd.close_checked();
        } catch (...) {
            ::unlinkat(temp_dir, temp_name.c_str(), 0);
            throw;
        }
    }
    if (reached) reached("temp " + path);
    if (::renameat(temp_dir, temp_name.c_str(), dir, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(temp_dir, temp_name.c_str(), 0);
        if (err == EXDEV) return false;
        throw IoError(err);
    }
    return true;
}

/// Removes the empty directories from `dir` (relative to `root`) up, stopping below `root`
/// and at the first one that stays.
void remove_empty_dirs(const fs::path& root, fs::path dir) noexcept {
    for (; !dir.empty(); dir = dir.parent_path()) {
        try {
            const Fd parent = fsutil::open_dir_beneath(root, dir.parent_path(), false);
            if (::unlinkat(parent.get(), dir.filename().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return;
        } catch (const IoError& e) {
            if (!e.not_found()) return;
        } catch (...) {
            return;
        }
    }
}

bool same_stamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

/// Takes the index lock `lock` with the built index `temp` as its content; 0, EEXIST when a
/// lock is there, else the OS's error number. A link, not a copy, where the file system has
/// them: a lock a kill leaves is then the temporary's own file, else one of the same bytes.
int lock_index(const fs::path& git_dir, const fs::path& temp, const fs::path& lock) {
    if (::link(temp.c_str(), lock.c_str()) == 0) return 0;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    const fs::path copy = journal_temp(git_dir, "index-copy");
    ::unlink(copy.c_str());
    std::error_code ec;
    fs::copy_file(temp, copy, ec);
    if (ec) return ec.value();
    const int err = publish_new(copy, lock);
    ::unlink(copy.c_str());
    return err;
}

/// `changes` applied to `index`: their old entries out, their new ones in with the stat data
/// of the files written.
void edit_index(const Place& at, git_index* index, const std::vector<PathChange>& changes) {
    // Old entries first: a file that becomes a directory must be gone before its files come.
    for (const PathChange& c : changes) {
        if (c.before && git_index_remove(index, c.path.c_str(), 0) < 0) git_error_clear();
    }
    for (const PathChange& c : changes) {
        if (!c.after) continue;
        git_index_entry e{};
        e.mode = c.after->mode;
        e.id = to_oid(c.after->id);
        e.path = c.path.c_str();
        struct stat st {};
        if (c.after->mode != GIT_FILEMODE_COMMIT && ::lstat((at.root / c.path).c_str(), &st) == 0) gx::set_stat(e, st);
        check(git_index_add(index, &e));
    }
}

}  // namespace

bool worktree_holds(const Place& at, const std::string& path, const std::optional<Entry>& entry) {
    const fs::path full = at.root / path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return false;  // not known to be either
        return !entry || entry->mode == GIT_FILEMODE_COMMIT;
    }
    if (!entry || entry->mode == GIT_FILEMODE_COMMIT) return S_ISDIR(st.st_mode);
    if (entry->mode == GIT_FILEMODE_LINK) return link_holds(at.repo, full, st, entry->id);
    if (!S_ISREG(st.st_mode)) return false;
    const bool exec = (st.st_mode & S_IXUSR) != 0;
    if (config_flag(at.repo, "core.fileMode", true) && exec != (entry->mode == GIT_FILEMODE_BLOB_EXECUTABLE))
        return false;
    return file_hashes_to(at.repo, full, path, entry->id);
}

bool index_holds(git_index* index, const std::string& path, const std::optional<Entry>& entry) {
    for (int stage = 1; stage <= 3; ++stage) {
        if (git_index_get_bypath(index, path.c_str(), stage) != nullptr) return false;
    }
    const git_index_entry* e = git_index_get_bypath(index, path.c_str(), 0);
    if (!entry) return e == nullptr;
    return e != nullptr && e->mode == entry->mode && from_oid(e->id) == entry->id;
}

void remove_path(const Place& at, const std::string& path, const Entry& before) noexcept {
    const fs::path rel(path);
    try {
        const Fd dir = fsutil::open_dir_beneath(at.root, rel.parent_path(), false);
        const std::string name = rel.filename().string();
        if (before.mode == GIT_FILEMODE_COMMIT) {
            ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);  // only an empty one: a clone is the person's
        } else {
            struct stat st {};
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
                ::unlinkat(dir.get(), name.c_str(), 0);
        }
    } catch (...) {
        // Its directory is gone already (or is no directory): nothing of it to remove.
    }
    remove_empty_dirs(at.root, rel.parent_path());
}

void write_path(const Place& at, const std::string& path, const Entry& entry, const Reached& reached) {
    const fs::path rel(path);
    with_context(fmt::format("writing {}", (at.root / rel).string()), [&] {
        const Fd dir = fsutil::open_dir_beneath(at.root, rel.parent_path(), true);
        const std::string name = rel.filename().string();
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            entry.mode != GIT_FILEMODE_COMMIT) {
            // Left empty by the update's removals, or by a gitlink that goes.
            if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0) throw IoError(errno);
        }
        if (entry.mode == GIT_FILEMODE_COMMIT) {
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) throw IoError(errno);
        } else if (!place_via(at, dir.get(), name, path, entry, AT_FDCWD, journal_temp(at.git_dir, "file").string(),
                              reached)) {
            // The git directory is on another device: the temporary goes beside the path.
            place_via(at, dir.get(), name, path, entry, dir.get(), beside_name(name), reached);
        }
    });
    if (reached) reached("wrote " + path);
}

void sweep_beside(const Place& at, const std::vector<PathChange>& changes) noexcept {
    for (const PathChange& c : changes) {
        if (!c.after) continue;
        const fs::path rel(c.path);
        try {
            const Fd dir = fsutil::open_dir_beneath(at.root, rel.parent_path(), false);
            ::unlinkat(dir.get(), beside_name(rel.filename().string()).c_str(), 0);
        } catch (...) {
            // No directory there: nothing beside the path either.
        }
    }
}

bool clear_own_index_lock(const Place& at) noexcept {
    const fs::path lock = at.git_dir / "index.lock";
    const fs::path temp = journal_temp(at.git_dir, "index");
    struct stat l {};
    struct stat t {};
    if (::lstat(lock.c_str(), &l) != 0 || ::lstat(temp.c_str(), &t) != 0) return false;
    if (l.st_dev != t.st_dev || l.st_ino != t.st_ino) {
        // Where the file system has no hard links the lock is a copy of the temporary.
        if (!S_ISREG(l.st_mode) || l.st_size != t.st_size) return false;
        try {
            if (fsutil::read_file(lock) != fsutil::read_file(temp)) return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    return ::unlink(lock.c_str()) == 0;
}

IndexCopy copy_index(const Place& at) {
    const fs::path index_file = at.git_dir / "index";
    const fs::path temp = journal_temp(at.git_dir, "index");
    IndexCopy copy;
    copy.had = ::lstat(index_file.c_str(), &copy.stamp) == 0;
    ::unlink(temp.c_str());
    if (copy.had) {
        with_context(fmt::format("writing {}", temp.string()), [&] {
            std::error_code ec;
            fs::copy_file(index_file, temp, ec);
            if (ec) throw IoError(ec);
        });
    }
    check(git_index_open(copy.index.out(), temp.c_str()));
    check(git_repository_set_index(at.repo, copy.index.get()));
    return copy;
}

void drop_index_copy(const Place& at) noexcept {
    git_repository_set_index(at.repo, nullptr);
    ::unlink(journal_temp(at.git_dir, "index").c_str());
}

void write_index(const Place& at, IndexCopy& copy, const std::vector<PathChange>& changes, const Reached& reached) {
    const fs::path index_file = at.git_dir / "index";
    const fs::path lock = at.git_dir / "index.lock";
    const fs::path temp = journal_temp(at.git_dir, "index");
    for (int attempt = 0;; ++attempt) {
        edit_index(at, copy.index.get(), changes);
        check(git_index_write(copy.index.get()));
        if (reached) reached("index built");
        if (const int err = lock_index(at.git_dir, temp, lock); err != 0) {
            if (err == EEXIST) {
                throw Error(fmt::format("{} has its index locked by another git process", at.root.string()));
            }
            throw IoError(err).context("locking " + index_file.string());
        }
        if (reached) reached("index locked");
        struct stat now {};
        const bool has = ::lstat(index_file.c_str(), &now) == 0;
        if (has == copy.had && (!has || same_stamp(copy.stamp, now))) break;
        // Someone's git wrote it meanwhile: start again from theirs, unless it now holds
        // something of theirs on a path of the update.
        ::unlink(lock.c_str());
        if (attempt + 1 == kIndexTries) {
            throw Error(fmt::format("the index of {} kept changing while tolvo updated it", at.root.string()));
        }
        copy = copy_index(at);
        std::vector<std::string> staged;
        for (const PathChange& c : changes) {
            if (!index_holds(copy.index.get(), c.path, c.before) && !index_holds(copy.index.get(), c.path, c.after))
                staged.push_back(c.path);
        }
        if (!staged.empty()) {
            for (std::string& path : staged) path = text::lossy(path);
            throw Error(fmt::format("{} has staged changes the update would overwrite: {}", at.root.string(),
                                    text::join(staged, ", ")));
        }
    }
    if (::rename(lock.c_str(), index_file.c_str()) != 0) {
        const int err = errno;
        ::unlink(lock.c_str());
        throw IoError(err).context("replacing " + index_file.string());
    }
    if (reached) reached("index");
    drop_index_copy(at);
}

}  // namespace tolvo::git::work
