#pragma once
// Internal to the git layer's .cpp files: libgit2's header plus conversions between our
// types and libgit2's. Never include this from another header.
#include <git2.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/mod.hpp"

namespace tolvo::git {

/// Our object id as libgit2's.
inline git_oid to_oid(const Oid& id) noexcept {
    git_oid out;
    static_assert(sizeof(out.id) == 20);
    std::memcpy(out.id, id.bytes.data(), 20);
    return out;
}

/// libgit2's object id as ours.
inline Oid from_oid(const git_oid& id) noexcept {
    Oid out;
    std::memcpy(out.bytes.data(), id.id, 20);
    return out;
}

/// Owner of a git_buf's contents.
class Buf {
public:
    Buf() noexcept = default;
    ~Buf() { git_buf_dispose(&buf_); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    git_buf* out() noexcept {
        git_buf_dispose(&buf_);
        return &buf_;
    }
    std::string str() const { return buf_.ptr ? std::string(buf_.ptr, buf_.size) : std::string(); }

private:
    git_buf buf_ = GIT_BUF_INIT;
};

/// Owner of a git_strarray's contents.
class StrArray {
public:
    StrArray() noexcept = default;
    ~StrArray() { git_strarray_dispose(&arr_); }
    StrArray(const StrArray&) = delete;
    StrArray& operator=(const StrArray&) = delete;
    git_strarray* out() noexcept {
        git_strarray_dispose(&arr_);
        return &arr_;
    }
    const git_strarray& get() const noexcept { return arr_; }

private:
    git_strarray arr_{nullptr, 0};
};

namespace gx {

// ---- refs and revisions ----------------------------------------------------------------

/// Throws libgit2's "the given reference name '{}' is not valid" unless `name` is a valid
/// full ref name.
void require_valid_ref_name(const std::string& name);

/// Compare-and-swap move of `name` to `new_id`: the ref must hold `expected` (none: must
/// not exist). Writes a reflog entry `message`. Throws the library's validation error for a
/// bad name, Stale when the ref holds neither the expected nor the new value afterwards,
/// else the library's error.
void set_ref(git_repository* repo, const std::string& name, const Oid& new_id,
             const std::optional<Oid>& expected, const std::string& message);

/// Makes `name` a symbolic ref to `target` (no precondition, empty reflog message).
void set_symbolic_ref(git_repository* repo, const std::string& name, const std::string& target);

/// Direct refs whose name equals a pattern or lies under it (pattern ending in "/", or
/// followed by "/" in the name), sorted by name. Never fails: unreadable refs give nothing.
std::vector<RefEntry> list_refs(git_repository* repo, const std::vector<std::string>& patterns);

/// refs/heads/, refs/tags/, refs/remotes/ (else refs/) stripped from a full ref name.
std::string short_ref_name(std::string_view name);

/// libgit2's shorthand of a full ref name.
std::string shorten_ref(std::string_view name);

/// The object id `rev` names; none on any failure.
std::optional<Oid> rev_parse(git_repository* repo, const std::string& rev);

/// True when a ref of that name exists (symbolic ones count); false on any failure.
bool ref_exists(git_repository* repo, const std::string& name);

/// The short name of the branch HEAD points at (unborn included); none when detached.
std::optional<std::string> current_branch(git_repository* repo);

/// Commits reachable from `tip` and not from `base`. Throws the walk's error.
std::uint32_t count_commits(git_repository* repo, const Oid& tip, const std::optional<Oid>& base);

/// True when `a` equals `b` or is an ancestor of it; false on any failure.
bool is_ancestor(git_repository* repo, const Oid& a, const Oid& b);

// ---- configuration ---------------------------------------------------------------------

/// Sets `key` in the repository's configuration file (in the common directory): the file is
/// copied to config.tolvo-tmp, edited there, given the original's mode and renamed over the
/// original while config.lock is held. Throws the library's error for an unreadable or
/// unparsable file or an invalid key, "writing {tmp}", "replacing {config}", or a lock failure.
void write_config_value(git_repository* repo, const std::string& key, const std::string& value);

/// The last value of `key` over every configuration level; none when absent.
std::optional<std::string> config_string(git_repository* repo, const std::string& key);

/// The last value of `key` from the repository's own configuration file (and files it
/// includes); system, global and environment values are passed over. None when absent.
std::optional<std::string> config_get(git_repository* repo, const std::string& key);

/// Writes remote.origin.url; when the own file had no origin URL before, also the standard
/// fetch refspec. Throws the writes' errors.
void ensure_origin_remote(git_repository* repo, const std::string& url);

/// Whether status.showUntrackedFiles lets a status scan walk untracked files: false for
/// "no", true for "normal", "all" or unset; any other value throws a configuration error.
bool show_untracked_files(git_repository* repo);

// ---- objects, worktrees, paths ---------------------------------------------------------

/// The commits, trees and blobs reachable from `tips` that `haves` do not already bring,
/// each once, every commit followed by its tree's new objects. Throws read/walk errors.
std::vector<Oid> reachable_objects(git_repository* repo, const std::vector<Oid>& tips,
                                   const std::vector<Oid>& haves);

/// Copies into `dest` every object of `tip`'s history that `dest` lacks; returns how many
/// were written. Throws "writing {}: {}", "object {} changed while being copied", or the
/// library's error.
std::uint64_t copy_objects(git_repository* source, git_repository* dest, const Oid& tip);

/// The text of the blob at `rev`:`path` (invalid UTF-8 replaced); none otherwise.
std::optional<std::string> read_blob_at(git_repository* repo, const std::string& rev,
                                        const std::string& path);

/// The worktree paths that differ from HEAD or the index, and untracked files one by one
/// (unless status.showUntrackedFiles is "no"), limited by `pathspecs`, each once.
std::vector<std::string> changed_paths(git_repository* repo, const std::vector<std::string>& pathspecs);

/// The canonical path of the worktree whose HEAD is refs/heads/<branch>; none otherwise.
std::optional<std::filesystem::path> worktree_with_branch(git_repository* repo,
                                                          const std::string& branch);

/// Creates a repository with a work tree at `dir` (refusing an existing repository there)
/// and points HEAD at refs/heads/<branch>.
void init_repo(const std::filesystem::path& dir, const std::string& branch);

/// The canonical common git directory. Throws when it cannot be resolved.
std::filesystem::path canonical_common_dir(git_repository* repo);

/// The canonical form of `path` (absolute, symlinks resolved). Throws when it cannot be resolved.
std::filesystem::path canonical_path(const std::filesystem::path& path);

}  // namespace gx
}  // namespace tolvo::git
