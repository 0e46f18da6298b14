/*
 * Opens repositories through libgit2 and reports where an open one lives. open, open_exact and
 * discover each call init first, so callers that start with them need no setup of their own. The
 * functions that take a git_repository pointer expect one that is already open, and their
 * directories pass through path_of to get one uniform form.
 */
#include "git/repo.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "git/gx.hpp"
#include "git/transport.hpp"

namespace tolvo::git {

namespace {

// Null becomes an empty path. The size test keeps the root directory "/" from being trimmed to
// nothing, while "/a/.git/" becomes "/a/.git".
std::filesystem::path path_of(const char* p) {
    std::string s = p ? p : "";
    // libgit2 reports directories with a trailing slash; callers compare and join paths.
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return std::filesystem::path(s);
}

}  // namespace

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // libgit2 has to be initialised before anything else uses it, so the transports are
        // registered second.
        git_libgit2_init();
        transport::register_all();
    });
}

Repository open(const std::filesystem::path& path) {
    init();
    Repository repo;
    // Flags of 0 allow the search through parent directories, but it stops at a file system
    // boundary.
    check(git_repository_open_ext(repo.out(), path.c_str(), 0, nullptr));
    return repo;
}

Repository open_exact(const std::filesystem::path& path) {
    init();
    Repository repo;
    check(git_repository_open_ext(repo.out(), path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr));
    return repo;
}

std::optional<std::filesystem::path> discover(const std::filesystem::path& path) {
    init();
    Buf buf;
    if (git_repository_discover(buf.out(), path.c_str(), 0, nullptr) < 0) {
        // Finding no repository is a normal answer here, so the stored error is cleared instead of
        // thrown.
        git_error_clear();
        return std::nullopt;
    }
    return path_of(buf.str().c_str());
}

std::optional<std::filesystem::path> workdir(git_repository* repo) {
    const char* w = git_repository_workdir(repo);
    if (w == nullptr) return std::nullopt;
    return path_of(w);
}

std::filesystem::path git_dir(git_repository* repo) { return path_of(git_repository_path(repo)); }

std::filesystem::path common_dir_of(git_repository* repo) { return path_of(git_repository_commondir(repo)); }

bool is_bare(git_repository* repo) { return git_repository_is_bare(repo) != 0; }

// The table order decides when several markers exist: with both MERGE_HEAD and BISECT_LOG present
// the answer is "a merge".
std::optional<std::string> operation_marker(const std::filesystem::path& git_dir) {
    static constexpr std::pair<const char*, const char*> markers[] = {
        {"MERGE_HEAD", "a merge"},    {"CHERRY_PICK_HEAD", "a cherry-pick"}, {"REVERT_HEAD", "a revert"},
        {"rebase-merge", "a rebase"}, {"rebase-apply", "a rebase"},          {"BISECT_LOG", "a bisect"},
    };
    for (const auto& [entry, label] : markers) {
        std::error_code ec;
        // Any kind of entry counts, since the rebase markers are directories and the others files.
        // An entry whose status cannot be read sets `ec` and is passed over.
        if (std::filesystem::symlink_status(git_dir / entry, ec).type() != std::filesystem::file_type::not_found && !ec)
            return label;
    }
    return std::nullopt;
}

}  // namespace tolvo::git
