#pragma once
// The task store: a repository's work list kept as files under <home>/tasks/<repo>/, one
// file per task. Every task file the system writes goes through here; every rewrite goes
// through a sibling `.md.tmp` and a rename, so a reader never sees half a file.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/fsutil.hpp"
#include "clock.hpp"
#include "task.hpp"

namespace tolvo::record {
struct RunRecord;
}  // namespace tolvo::record

namespace tolvo::taskstore {

/// <home>/tasks/<repo>/ joined with the last component of the task's file path when set,
/// else with `task::file_name`. Throws Error "`{repo}` is not a usable repository name".
std::filesystem::path task_path(const std::filesystem::path& home, std::string_view repo, const Task& t);

/// Creates the parent directories of `task_file` (Error "creating {dir}") and writes the
/// tasks guide <home>/tasks/README.md when it is missing (a failure there is only a warning).
void ensure_tree(const std::filesystem::path& home, const std::filesystem::path& task_file);

/// The guide written once at the top of the tasks tree.
std::string_view guide_text();

/// The repository's tasks in queue order with the listing's and the loader's warnings.
/// Never fails: every problem is a warning line.
TaskList list_tasks(const std::filesystem::path& home, std::string_view repo);

/// Same as `list_tasks`.
inline TaskList load(const std::filesystem::path& home, std::string_view repo) { return list_tasks(home, repo); }

/// The lock that serialises every change of the repository's task files (creating its task
/// directory when missing). Hold it across a read-modify-write cycle so a concurrent change
/// is not lost; the store's own writers take it too (the same thread may nest). Throws Error
/// "creating {dir}" or "locking {dir}".
fsutil::Lock lock_tasks(const std::filesystem::path& home, std::string_view repo);

/// Rewrites the front matter from `t` and keeps the body that is on disk now (the in-memory
/// body when the file cannot be read). Returns the path. Throws Error "writing {tmp}" or
/// "replacing {path}" (or the path and tree errors).
std::filesystem::path save_task(const std::filesystem::path& home, std::string_view repo, const Task& t);

/// Writes the whole file, body included, from `t`. Returns the path; errors as `save_task`.
std::filesystem::path write_task(const std::filesystem::path& home, std::string_view repo, const Task& t);

/// The four-digit ids that any entry of the repository's task directory claims by its name,
/// whatever its extension: a leftover .bak or .tmp file still holds its id. Empty when the
/// directory cannot be read.
std::set<std::string> ids_in_use(const std::filesystem::path& home, std::string_view repo);

/// The id a new task takes when `ids` are in use: the largest plus one; none once 9999 is in
/// use (a five-digit id would name a file the loader never reads).
std::optional<std::string> next_free_id(const std::set<std::string>& ids);

/// Files a new task: keeps `t.id` unless it is empty or claimed by any file name in the
/// directory (.bak and .tmp included), else takes the next free id (under `lock_tasks`);
/// writes the whole text to `.md.tmp` and publishes it under the final name only when that is
/// free, so the file is absent or whole. Sets `t.file`; returns the path. Throws Error
/// "creating {path} (id race? re-run)" when the name exists or the write fails (nothing is
/// left behind).
std::filesystem::path file_new_task(const std::filesystem::path& home, std::string_view repo, Task& t);

/// `file_new_task` for the commands and the queue: returns the new file's path as text and
/// throws the store's Error under the context "filing task {id}" ("filing a new task" when
/// it failed before an id was given).
std::string file_task(const std::filesystem::path& home, std::string_view repo, Task& t);

/// Sets the status (one of the seven words, exactly), the note when `note` is not empty, and
/// `updated`, then saves. Throws Error "`{word}` is not a status (open, doing, …)" without
/// writing anything.
std::filesystem::path set_status(const std::filesystem::path& home, std::string_view repo, Task& t,
                                 std::string_view status, std::string_view note, clock::Timestamp now = clock::now());

/// A run starts: status doing, `run` := run id, `updated`, then saves.
std::filesystem::path mark_doing(const std::filesystem::path& home, std::string_view repo, Task& t,
                                 std::string_view run_id, clock::Timestamp now = clock::now());

/// Folds a finished run into its task (status, attempts, note, run, branch, updated), then
/// saves. `last_gate_passed`: the run's most recent gate passed; `children_filed`: the run
/// ends with SUBTASK: children to file; `landed`: its branch was auto-merged. A passed run
/// that made commits but published nothing goes back to open with a note saying so.
std::filesystem::path apply_run_outcome(const std::filesystem::path& home, std::string_view repo, Task& t,
                                        const record::RunRecord& record, bool last_gate_passed, std::string_view note,
                                        bool children_filed, bool landed, clock::Timestamp now = clock::now());

/// The first task in queue order whose id equals `task::normalize_id(id)`; the list's
/// warnings are logged. Throws Error "no task `{id}` in {repo}".
Task find_task(const std::filesystem::path& home, std::string_view repo, std::string_view id);

}  // namespace tolvo::taskstore
