// The one writer of a repository's configuration file: a copy edited by libgit2 that becomes
// git's lock file and is renamed over the original.
#include "git/gx_config_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/fsutil.hpp"
#include "git/gx.hpp"
#include "git/gx_config.hpp"
#include "git/repo.hpp"

namespace tolvo::git::gx {

namespace {

namespace fs = std::filesystem;

Error found_lock(const fs::path& lock) {
    return Error(
        fmt::format("{} exists: another git process seems to be running in this repository — if none "
                    "is, remove {} and re-run",
                    lock.string(), lock.string()));
}

// git's own lock on the configuration file, as git takes it: whoever creates `config.lock`
// may replace `config`, by renaming the lock (which holds the new text) over it. The lock is
// made from a finished, synced copy in one step (a hard link, which fails when the lock
// exists), so between taking and dropping it there is only one read and the rename: a kill
// almost never leaves it behind. A concurrent `git config` waits for us or fails.
class ConfigLock {
public:
    ConfigLock(const fs::path& ready, fs::path path) : path_(std::move(path)) {
        if (::link(ready.c_str(), path_.c_str()) == 0) return;
        if (errno == EEXIST) throw found_lock(path_);
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
            throw IoError(errno).context(fmt::format("could not lock config file {}", path_.string()));
        copy_into_lock(ready);  // a file system without hard links
    }
    ~ConfigLock() {
        if (!committed_) ::unlink(path_.c_str());
    }
    ConfigLock(const ConfigLock&) = delete;
    ConfigLock& operator=(const ConfigLock&) = delete;

    /// Renames the lock, holding the new text, over `target`.
    void commit(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0)
            throw IoError(errno).context(fmt::format("replacing {}", target.string()));
        committed_ = true;
    }

private:
    void copy_into_lock(const fs::path& ready) {
        const std::string bytes = with_context(fmt::format("reading {}", ready.string()),
                                               [&] { return fsutil::read_file(ready); });
        struct stat st {};
        const mode_t mode = ::stat(ready.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0666;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) throw found_lock(path_);
            throw IoError(errno).context(fmt::format("could not lock config file {}", path_.string()));
        }
        std::string_view rest = bytes;
        int err = 0;
        while (!rest.empty() && err == 0) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno != EINTR) err = errno;
            if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (err == 0 && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) err = errno;
        ::close(fd);
        if (err != 0) {
            ::unlink(path_.c_str());
            throw IoError(err).context(fmt::format("writing {}", path_.string()));
        }
    }

    fs::path path_;
    bool committed_ = false;
};

// Leaves at `tmp` the text of `original` with `key` set, edited by libgit2 (which keeps
// untouched lines as they were), with mode `mode` and synced. The caller holds the directory
// lock that makes the copy private.
void prepare_copy(const fs::path& tmp, const std::string& original, const std::string& key, const std::string& value,
                  mode_t mode) {
    fs::path tmp_lock = tmp;
    tmp_lock += ".lock";
    std::error_code ec;
    // What a killed earlier edit may have left: libgit2 would refuse to lock the copy.
    fs::remove(tmp_lock, ec);
    fs::remove(tmp, ec);
    with_context(fmt::format("writing {}", tmp.string()), [&] { fsutil::write_file(tmp, original); });
    try {
        {
            Config cfg;
            check(git_config_open_ondisk(cfg.out(), tmp.c_str()));
            check(git_config_set_string(cfg.get(), key.c_str(), value.c_str()));
        }
        const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw IoError(errno).context(fmt::format("writing {}", tmp.string()));
        const bool synced = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
        const int err = errno;
        ::close(fd);
        if (!synced) throw IoError(err).context(fmt::format("writing {}", tmp.string()));
    } catch (...) {
        fs::remove(tmp, ec);
        throw;
    }
}

}  // namespace

void write_config_value(git_repository* repo, const std::string& key, const std::string& value) {
    const fs::path dir = common_dir_of(repo);
    const fs::path config = dir / "config";
    fs::path tmp = config;
    tmp.replace_extension("tolvo-tmp");
    fs::path lock_path = config;
    lock_path += ".lock";

    // Our own writers share the copy; a directory lock leaves no file behind when killed.
    const fsutil::Lock ours = fsutil::Lock::directory(dir);
    const auto read_config = [&] {
        return with_context(fmt::format("reading {}", config.string()), [&] { return fsutil::read_file(config); });
    };
    std::error_code ec;
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        const std::string original = read_config();
        struct stat st {};
        const mode_t mode = ::stat(config.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0666;
        prepare_copy(tmp, original, key, value, mode);
        bool replaced = false;
        try {
            ConfigLock lock(tmp, lock_path);
            if (read_config() == original) {
                lock.commit(config);
                replaced = true;
            }
        } catch (...) {
            fs::remove(tmp, ec);
            throw;
        }
        fs::remove(tmp, ec);
        if (replaced) return;
        // A git process wrote the file while we edited our copy: edit its version instead.
        if (attempt == kAttempts)
            throw Error(
                fmt::format("{} kept changing while it was being edited — nothing written; re-run", config.string()));
    }
}

void ensure_origin_remote(git_repository* repo, const std::string& url) {
    bool had_url = config_get(repo, "remote.origin.url").has_value();
    write_config_value(repo, "remote.origin.url", url);
    if (!had_url) write_config_value(repo, "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*");
}

}  // namespace tolvo::git::gx
