#pragma once
// A registered repository's set-up and the one-step questions asked of it by path: its
// default branch, configuration values, origin, refs by compare-and-swap, init and clone.
// Each opens the repository itself, so callers outside the git layer need no handle.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::git {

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
std::optional<std::filesystem::path> checked_out_at(const std::filesystem::path& repo, std::string_view branch);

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

/// Creates a repository with a work tree at exactly `dir` whose HEAD names refs/heads/<branch>.
void init_repo(const std::filesystem::path& dir, std::string_view branch);

/// Sets remote.origin.url (and, when origin had no URL, the standard fetch refspec).
void ensure_origin(const std::filesystem::path& repo, std::string_view url);

/// Points refs/remotes/origin/HEAD at refs/remotes/origin/<branch> when that ref exists and
/// origin/HEAD does not; otherwise changes nothing.
void set_origin_head(const std::filesystem::path& repo, std::string_view branch);

/// Copies refs/heads/<branch> of `source` with its objects into `dest`, creating the branch
/// there (it must not exist). Throws "no `{}` in {}", Stale, or the library's error.
void copy_branch(const std::filesystem::path& source, const std::filesystem::path& dest, std::string_view branch);

/// The branch a clone source announces: for a local path, that repository's current
/// branch (opened exactly there, without searching upward); for a network location, the
/// branch its HEAD names, asked with `repo`'s settings. None when unknown. Throws when no
/// repository is found or the connection fails.
std::optional<std::string> remote_default_branch(const std::filesystem::path& repo, std::string_view location);

/// Clones `source` (a URL or a local path, exactly as given) into `dest`.
void clone(std::string_view source, const std::filesystem::path& dest);

/// True when `path` is an existing directory inside a git repository (discovery walks up
/// through the parents; a bare repository counts). Never fails: every error means false.
bool is_checkout(const std::filesystem::path& path);

/// True when `path` is the root of a git repository: its work tree, or for a bare
/// repository its git directory. A directory merely inside another repository is not.
/// Never fails: every error means false.
bool is_repository_root(const std::filesystem::path& path);

/// The top of the repository that `path` lies inside without being that top: its work tree,
/// or for a bare repository its git directory (canonical). A path that does not exist yet
/// is looked up from its nearest existing parent. The search stops, as git's does, at a
/// file-system boundary and at the directories GIT_CEILING_DIRECTORIES lists. None when
/// `path` is a repository's top or lies in no repository. Never fails.
std::optional<std::filesystem::path> enclosing_repository(const std::filesystem::path& path);

/// True when a local branch lives under refs/heads/<prefix>; false when none does or the
/// repository cannot be read.
bool has_branches_under(const std::filesystem::path& repo, std::string_view prefix);

}  // namespace tolvo::git
