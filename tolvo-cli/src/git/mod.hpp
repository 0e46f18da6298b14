#pragma once
// The git layer's core: owners for libgit2 handles, the one error conversion, opening
// repositories, object ids and the compare-and-swap error `Stale`. libgit2's own header stays
// out of here; .cpp files that call libgit2 include "git/gx.hpp".
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

struct git_annotated_commit;
struct git_blob;
struct git_commit;
struct git_config;
struct git_config_iterator;
struct git_diff;
struct git_index;
struct git_index_conflict_iterator;
struct git_object;
struct git_odb;
struct git_odb_object;
struct git_packbuilder;
struct git_reference;
struct git_reference_iterator;
struct git_reflog;
struct git_remote;
struct git_repository;
struct git_revwalk;
struct git_signature;
struct git_status_list;
struct git_tag;
struct git_transaction;
struct git_tree;
struct git_tree_entry;
struct git_treebuilder;
struct git_worktree;

namespace tolvo::git {

namespace detail {
// One overload per handle type, each calling the matching git_*_free; defined in mod.cpp.
void free_handle(git_annotated_commit* p) noexcept;
void free_handle(git_blob* p) noexcept;
void free_handle(git_commit* p) noexcept;
void free_handle(git_config* p) noexcept;
void free_handle(git_config_iterator* p) noexcept;
void free_handle(git_diff* p) noexcept;
void free_handle(git_index* p) noexcept;
void free_handle(git_index_conflict_iterator* p) noexcept;
void free_handle(git_object* p) noexcept;
void free_handle(git_odb* p) noexcept;
void free_handle(git_odb_object* p) noexcept;
void free_handle(git_packbuilder* p) noexcept;
void free_handle(git_reference* p) noexcept;
void free_handle(git_reference_iterator* p) noexcept;
void free_handle(git_reflog* p) noexcept;
void free_handle(git_remote* p) noexcept;
void free_handle(git_repository* p) noexcept;
void free_handle(git_revwalk* p) noexcept;
void free_handle(git_signature* p) noexcept;
void free_handle(git_status_list* p) noexcept;
void free_handle(git_tag* p) noexcept;
void free_handle(git_transaction* p) noexcept;
void free_handle(git_tree* p) noexcept;
void free_handle(git_tree_entry* p) noexcept;
void free_handle(git_treebuilder* p) noexcept;
void free_handle(git_worktree* p) noexcept;
}  // namespace detail

/// Move-only owner of one libgit2 handle; frees it with the matching git_*_free.
/// Pass `out()` to a libgit2 constructor function: it frees any held handle first.
template <class T>
class Owned {
public:
    Owned() noexcept = default;
    explicit Owned(T* p) noexcept : p_(p) {}
    ~Owned() { reset(); }
    Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    /// The raw handle (still owned), or null.
    T* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    /// Frees any held handle and returns the slot for a libgit2 out-parameter.
    T** out() noexcept {
        reset();
        return &p_;
    }
    /// Gives up ownership and returns the handle.
    T* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(T* p = nullptr) noexcept {
        if (p_ != nullptr) detail::free_handle(p_);
        p_ = p;
    }

private:
    T* p_ = nullptr;
};

using AnnotatedCommit = Owned<git_annotated_commit>;
using Blob = Owned<git_blob>;
using Commit = Owned<git_commit>;
using Config = Owned<git_config>;
using ConfigIterator = Owned<git_config_iterator>;
using Diff = Owned<git_diff>;
using Index = Owned<git_index>;
using IndexConflictIterator = Owned<git_index_conflict_iterator>;
using Object = Owned<git_object>;
using Odb = Owned<git_odb>;
using OdbObject = Owned<git_odb_object>;
using PackBuilder = Owned<git_packbuilder>;
using Reference = Owned<git_reference>;
using ReferenceIterator = Owned<git_reference_iterator>;
using Reflog = Owned<git_reflog>;
using Remote = Owned<git_remote>;
using Repository = Owned<git_repository>;
using Revwalk = Owned<git_revwalk>;
using Signature = Owned<git_signature>;
using StatusList = Owned<git_status_list>;
using Tag = Owned<git_tag>;
using Transaction = Owned<git_transaction>;
using Tree = Owned<git_tree>;
using TreeEntry = Owned<git_tree_entry>;
using TreeBuilder = Owned<git_treebuilder>;
using Worktree = Owned<git_worktree>;

/// A SHA-1 object id (20 bytes). Convert to and from libgit2's git_oid with the helpers
/// in gx.hpp (`to_oid`, `from_oid`).
struct Oid {
    std::array<unsigned char, 20> bytes{};

    /// 40 lower-case hexadecimal digits.
    std::string hex() const;
    /// Parses exactly 40 hexadecimal digits (either case); anything else gives none.
    static std::optional<Oid> parse(std::string_view text);
    /// True for the all-zero id.
    bool is_zero() const noexcept;

    friend bool operator==(const Oid&, const Oid&) = default;
    friend auto operator<=>(const Oid&, const Oid&) = default;
};

/// Parses a 40-digit object id; fails with "`{text}` is not a sha" (the text unchanged).
Oid parse_sha(std::string_view text);

/// An error raised by libgit2, with libgit2's message as its cause and its error code kept.
class LibError : public Error {
public:
    LibError(std::string message, int code, int klass) : Error(std::move(message)), code_(code), klass_(klass) {}
    /// libgit2's return code (GIT_ENOTFOUND, GIT_EEXISTS, ...).
    int code() const noexcept { return code_; }
    /// libgit2's error class (GIT_ERROR_*), 0 when none was set.
    int klass() const noexcept { return klass_; }

private:
    int code_;
    int klass_;
};

/// Returns `rc` when it is not negative; otherwise throws LibError with libgit2's last error
/// message (or a generic text when libgit2 set none).
int check(int rc);
/// As check(rc), with `context` prepended to the error's chain on failure.
int check(int rc, std::string_view context);

/// The compare-and-swap error of a ref update: someone else moved or deleted the ref.
class Stale : public Error {
public:
    Stale(std::string name, std::optional<Oid> now);
    /// The ref name as the caller passed it.
    const std::string& name() const noexcept { return name_; }
    /// The ref's value when the update failed; none when it is gone, symbolic or unreadable.
    const std::optional<Oid>& now() const noexcept { return now_; }
    /// The record form: Stale { name: "...", now: Some(...) | None }.
    std::string debug() const;

private:
    std::string name_;
    std::optional<Oid> now_;
};

/// Initialises libgit2 once per process (thread-safe; later calls do nothing).
void init();

/// Opens the repository containing `path` (the path itself or the nearest parent that is a
/// repository). Fails with libgit2's error when none is found.
Repository open(const std::filesystem::path& path);

/// Opens the repository at exactly `path` (a work tree root or a git directory), never
/// searching upward. Fails with libgit2's error when `path` is no repository.
Repository open_exact(const std::filesystem::path& path);

/// The git directory of the repository containing `path`, or none when there is none.
std::optional<std::filesystem::path> discover(const std::filesystem::path& path);

/// The work tree of an open repository, or none for a bare repository.
std::optional<std::filesystem::path> workdir(git_repository* repo);

/// The repository's own git directory (for a linked worktree, its private directory).
std::filesystem::path git_dir(git_repository* repo);

/// The common git directory shared by all worktrees of the repository.
std::filesystem::path common_dir_of(git_repository* repo);

/// True when the repository is bare.
bool is_bare(git_repository* repo);

/// One ref of a listing: the full name and the object id it points at directly.
struct RefEntry {
    std::string name;
    Oid id;
    friend bool operator==(const RefEntry&, const RefEntry&) = default;
};

/// The URL as it may be shown: any password in its user info replaced by "***"
/// ("https://user:***@host/x"); URLs without a password, paths and scp-like locations are
/// returned unchanged.
std::string redact_url(std::string_view url);

namespace gx {

/// The error a step that broke unexpectedly reaches its caller as: "a git task panicked"
/// over `cause`.
Error panicked(std::string cause);

/// Runs one blocking git step and returns its value. A tolvo::Error it throws (Stale and
/// LibError among them) passes through unchanged; anything else it throws becomes
/// panicked(its text).
template <class F>
auto blocking(F&& step) -> decltype(step()) {
    try {
        return std::forward<F>(step)();
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw panicked(e.what());
    } catch (...) {
        throw panicked("the step threw something that is not an exception");
    }
}

}  // namespace gx

// ---- the facade: one blocking step each, for callers outside the git layer -------------

/// The object id `rev` names in the repository containing `repo`, as 40 hex digits; empty
/// when it does not resolve or the repository cannot be opened. Never fails.
std::string rev_parse(const std::filesystem::path& repo, std::string_view rev);

/// Moves `name` to `new_tip` only when it still holds `expected_tip` (empty: the ref must not
/// exist), with a reflog entry `message`. Throws "`{}` is not a sha" for a bad tip before
/// touching anything, Stale when the ref moved or vanished meanwhile, or the library's error.
void set_ref(const std::filesystem::path& repo, std::string_view name, std::string_view new_tip,
             std::string_view expected_tip, std::string_view message);

/// The canonical path of the worktree (main or linked) whose HEAD is refs/heads/<branch>;
/// none when no worktree has it or anything fails.
std::optional<std::filesystem::path> checked_out_at(const std::filesystem::path& repo,
                                                    std::string_view branch);

/// The default branch of the repository at `repo`, detected on the first call for this
/// path and remembered for the life of the process. Never fails ("main" as the fallback).
std::string default_branch(const std::filesystem::path& repo);

/// The default branch found afresh: tolvo.defaultBranch, morv.defaultBranch (own config
/// file only, trimmed), origin/HEAD's branch, the first of main/master/trunk/develop that
/// exists, the current branch, else "main". Never fails: no repository gives "main".
std::string detect_default_branch(const std::filesystem::path& repo);

/// The same detection, failing with the library's error when no repository is found.
std::string detect_default_branch_blocking(const std::filesystem::path& repo);

/// Writes tolvo.defaultBranch = `branch` into the repository's configuration. Throws
/// "recording the default branch of {repo}" over "`{}` is not a valid branch name" or the
/// write's error.
void record_default_branch(const std::filesystem::path& repo, std::string_view branch);

/// True when `name` is usable as a branch name (refs/heads/<name> is a valid ref name).
bool is_valid_branch_name(std::string_view name);

/// Sets `key` to `value` in the repository's own configuration file, rewriting it whole.
/// Throws the library's error, "writing {}", "replacing {}" or a lock failure.
void set_config(const std::filesystem::path& repo, std::string_view key, std::string_view value);

/// remote.origin.url over every configuration level, trimmed; none when unset, blank or
/// the repository cannot be opened. Never fails.
std::optional<std::string> origin_url(const std::filesystem::path& repo);

/// Where git looks for this repository's hooks. Throws "asking git where hooks live in {}".
std::filesystem::path hooks_dir(const std::filesystem::path& repo);

/// The canonical common git directory shared by the repository's worktrees. Throws the
/// library's error when no repository is found or the path cannot be made canonical.
std::filesystem::path common_dir(const std::filesystem::path& repo);

/// What installing the pre-receive hook came to.
struct HookInstall {
    bool installed = false;
    std::string message;  ///< when left alone: what was found
    std::string hint;     ///< when left alone: what the person can do
};

/// The pre-receive hook text guarding `branch`.
std::string pre_receive_hook(std::string_view branch);

/// True when `text` carries the tolvo hook marker (or the legacy morv one).
bool is_own_hook(std::string_view text);

/// Writes the pre-receive hook guarding `branch` into the repository's hooks directory,
/// unless a foreign hook is there or the hooks directory is shared (then left alone with a
/// message and a hint). Throws on an invalid branch name or an I/O failure.
HookInstall install_pre_receive_hook(const std::filesystem::path& repo, std::string_view branch);

/// Creates a repository with a work tree at exactly `dir` whose HEAD names refs/heads/<branch>.
void init_repo(const std::filesystem::path& dir, std::string_view branch);

/// Sets remote.origin.url (and, when origin had no URL, the standard fetch refspec).
void ensure_origin(const std::filesystem::path& repo, std::string_view url);

/// Points refs/remotes/origin/HEAD at refs/remotes/origin/<branch> when that ref exists and
/// origin/HEAD does not; otherwise changes nothing.
void set_origin_head(const std::filesystem::path& repo, std::string_view branch);

/// What the doctor reads of a repository: tolvo.defaultBranch and receive.autogc from its own
/// configuration file (empty when unset) and whether any branch lives under refs/heads/tolvo/.
struct DoctorProbe {
    std::string default_branch;
    std::string autogc;
    bool has_tolvo_dir_branches = false;
};
DoctorProbe doctor_probe(const std::filesystem::path& repo);

/// Copies refs/heads/<branch> of `source` with its objects into `dest`, creating the branch
/// there (it must not exist). Throws "no `{}` in {}", Stale, or the library's error.
void copy_branch(const std::filesystem::path& source, const std::filesystem::path& dest,
                 std::string_view branch);

/// The branch a clone source announces: for a local path, that repository's current
/// branch (opened exactly there, without searching upward); for a network location, the
/// branch its HEAD names, asked with `repo`'s settings. None when unknown. Throws when no
/// repository is found or the connection fails.
std::optional<std::string> remote_default_branch(const std::filesystem::path& repo,
                                                 std::string_view location);

/// Clones `source` (a URL or a local path, exactly as given) into `dest`.
void clone(std::string_view source, const std::filesystem::path& dest);

}  // namespace tolvo::git
