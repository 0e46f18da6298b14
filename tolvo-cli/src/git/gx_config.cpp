// Configuration reads over a repository's levels, and the one writer of its configuration
// file: a copy edited by libgit2 and renamed over the original while git's lock is held.
#include "git/gx_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/fsutil.hpp"
#include "git/gx.hpp"
#include "git/repo.hpp"
#include "text.hpp"

namespace tolvo::git::gx {

namespace {

namespace fs = std::filesystem;

// Holds git's `config.lock` so that a concurrent `git config` (which takes the same lock)
// waits for us or fails instead of writing a file we are about to replace.
class ConfigLock {
public:
    explicit ConfigLock(fs::path path) : path_(std::move(path)) {
        with_context(fmt::format("could not lock config file {}", path_.string()),
                     [&] { fsutil::create_exclusive(path_, ""); });
    }
    ~ConfigLock() { ::unlink(path_.c_str()); }
    ConfigLock(const ConfigLock&) = delete;
    ConfigLock& operator=(const ConfigLock&) = delete;

private:
    fs::path path_;
};

void fsync_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::optional<std::string> entry_value(git_config* cfg, const std::string& key) {
    git_config_entry* entry = nullptr;
    if (git_config_get_entry(&entry, cfg, key.c_str()) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    std::optional<std::string> out;
    if (entry != nullptr && entry->value != nullptr) out = text::lossy(entry->value);
    git_config_entry_free(entry);
    return out;
}

}  // namespace

void write_config_value(git_repository* repo, const std::string& key, const std::string& value) {
    const fs::path config = common_dir_of(repo) / "config";
    fs::path tmp = config;
    tmp.replace_extension("tolvo-tmp");
    fs::path lock_path = config;
    lock_path += ".lock";

    ConfigLock lock(lock_path);
    std::string original = with_context(fmt::format("reading {}", config.string()),
                                        [&] { return fsutil::read_file(config); });
    struct stat st {};
    bool have_mode = ::stat(config.c_str(), &st) == 0;

    with_context(fmt::format("writing {}", tmp.string()), [&] { fsutil::write_file(tmp, original); });
    try {
        // libgit2 parses and edits the copy; it keeps untouched lines as they were.
        Config cfg;
        check(git_config_open_ondisk(cfg.out(), tmp.c_str()));
        check(git_config_set_string(cfg.get(), key.c_str(), value.c_str()));
    } catch (...) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
    if (have_mode) ::chmod(tmp.c_str(), st.st_mode & 07777);
    fsync_file(tmp);
    if (::rename(tmp.c_str(), config.c_str()) != 0) {
        throw IoError(errno).context(fmt::format("replacing {}", config.string()));
    }
}

std::optional<std::string> config_string(git_repository* repo, const std::string& key) {
    Config cfg;
    if (git_repository_config(cfg.out(), repo) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return entry_value(cfg.get(), key);
}

std::optional<std::string> config_get(git_repository* repo, const std::string& key) {
    Config cfg;
    if (git_repository_config(cfg.out(), repo) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    // The local level is the repository's own file together with the files it includes.
    Config local;
    if (git_config_open_level(local.out(), cfg.get(), GIT_CONFIG_LEVEL_LOCAL) < 0) {
        git_error_clear();
        return std::nullopt;
    }
    return entry_value(local.get(), key);
}

void ensure_origin_remote(git_repository* repo, const std::string& url) {
    bool had_url = config_get(repo, "remote.origin.url").has_value();
    write_config_value(repo, "remote.origin.url", url);
    if (!had_url) write_config_value(repo, "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*");
}

bool show_untracked_files(git_repository* repo) {
    // libgit2's status ignores this key; git honours it, so we do too.
    std::optional<std::string> v = config_string(repo, "status.showUntrackedFiles");
    if (!v || *v == "normal" || *v == "all") return true;
    if (*v == "no") return false;
    throw LibError(fmt::format("invalid value for status.showuntrackedfiles: '{}'", *v), GIT_ERROR,
                   GIT_ERROR_CONFIG);
}

}  // namespace tolvo::git::gx
