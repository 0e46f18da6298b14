#pragma once
// Questions the commands, the run engine and the daily chores ask of a repository's
// branches, history and files, and the text rules that go with them. Unless a line says
// otherwise a query never fails: every failure is its empty answer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct git_repository;

namespace tolvo::git {

/// The ref prefixes of run branches: refs/heads/tolvo (and below it) and the legacy
/// refs/heads/morv/.
inline constexpr std::string_view kRunBranchPrefixes[] = {"refs/heads/tolvo", "refs/heads/morv/"};

/// The start of the branches that keep a run's work its run branch no longer holds
/// (`tolvo-<run id>`).
inline constexpr std::string_view kKeptBranchPrefix = "refs/heads/tolvo-";

/// The tip of refs/heads/<branch> as 40 hex digits; empty when the branch does not exist.
std::string branch_tip(const std::filesystem::path& repo, std::string_view branch);

/// True when revision `a` is revision `b` or one of its ancestors; false when either does
/// not resolve, the histories are unrelated, or anything fails.
bool is_ancestor(const std::filesystem::path& repo, std::string_view a, std::string_view b);

/// The label of the git operation in progress in the repository's own git directory ("a
/// merge", "a cherry-pick", "a revert", "a rebase", "a bisect"); none when there is none
/// or the repository cannot be opened.
std::optional<std::string> operation_in_progress(const std::filesystem::path& repo);

/// The short names of all local branches, in ascending order of their full names.
std::vector<std::string> local_branches(const std::filesystem::path& repo);

/// The short names of the refs under `prefixes` whose tip is (merged = true) or is not
/// (merged = false) `base` or one of its ancestors; empty when the base does not resolve.
std::vector<std::string> branches_merged_into(const std::filesystem::path& repo, std::string_view base,
                                              const std::vector<std::string>& prefixes, bool merged);

/// The run branches, kept ones (`tolvo-<run id>`) included, that still hold work the default
/// branch lacks, in name order.
std::vector<std::string> run_branches(const std::filesystem::path& repo);

/// Deletes refs/heads/<branch> and its reflog. Throws, under "deleting {branch}": "cannot
/// delete branch '{}' checked out at '{}'", "branch '{}' not found" over the library's
/// error, the name's validation error, or the opening error.
void delete_branch(const std::filesystem::path& repo, std::string_view branch);

/// The file paths (not directories) at `rev` equal to `dir` (trailing "/" ignored) or
/// below it, all of them when `dir` is empty; sorted. Empty on any failure.
std::vector<std::string> list_files_at(const std::filesystem::path& repo, std::string_view rev, std::string_view dir);

/// The text of the file `path` at `rev` (invalid UTF-8 replaced); none when it does not
/// resolve, is no file, or the repository cannot be opened.
std::optional<std::string> read_file_at(const std::filesystem::path& repo, std::string_view rev, std::string_view path);

/// True when `rev`:`path` names an object (file or directory; an empty `rev` looks in the
/// index). Throws the opening error.
bool path_exists_at(const std::filesystem::path& repo, std::string_view rev, std::string_view path);

/// Commits reachable from `tip` and not from `base`; none when either does not resolve.
/// Throws the opening error or a failed history walk.
std::optional<std::uint32_t> commits_ahead(const std::filesystem::path& repo, std::string_view base,
                                           std::string_view tip);

/// The author time of the commit `rev` names, as "YYYY-MM-DDTHH:MM:SS+HH:MM" in the
/// author's own offset; none when it cannot be read. Throws the opening error.
std::optional<std::string> commit_time(const std::filesystem::path& repo, std::string_view rev);

/// The values of trailer `key` (ASCII case-insensitive) in the last paragraph of the commit
/// message `rev` names; empty when that paragraph is not a trailer block; none when the
/// commit cannot be read. Throws the opening error.
std::optional<std::vector<std::string>> trailer_values(const std::filesystem::path& repo, std::string_view rev,
                                                       std::string_view key);

/// The values of trailer `key` in the commits reachable from `tip` and not from `hide` (none:
/// nothing hidden), newest commit first, each once; empty when `tip` does not resolve (or
/// `hide` is given and does not). Throws the opening error or a failed walk.
std::vector<std::string> trailer_values_between(const std::filesystem::path& repo, std::string_view tip,
                                                const std::optional<std::string>& hide, std::string_view key);

/// The values of `wanted` that a trailer `key` carries in a commit reachable from `tip`. The
/// walk goes newest commit first and ends once every value is found, or at the first commit
/// older than `since` (seconds since the epoch; none: the whole history). Empty when `tip`
/// does not resolve. Throws the opening error or a failed walk.
std::set<std::string> trailer_values_reachable(const std::filesystem::path& repo, std::string_view tip,
                                               std::string_view key, const std::set<std::string>& wanted,
                                               std::optional<std::int64_t> since);

/// The trailer values of `key` in a commit message (the text rule of `trailer_values`).
std::vector<std::string> message_trailers(std::string_view message, std::string_view key);

/// The first 8 characters (code points) of `id`, or all of it when shorter.
std::string short_id(std::string_view id);

}  // namespace tolvo::git
