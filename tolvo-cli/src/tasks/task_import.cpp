#include "tasks/task_import.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>

#include "git/setup.hpp"
#include "git/query.hpp"
#include "task.hpp"
#include "taskfile_load.hpp"
#include "tasks/taskstore.hpp"
#include "config/workspace.hpp"
#include "config/workspace_layout.hpp"

namespace tolvo::taskimport {

namespace fs = std::filesystem;

namespace {

// Ids the store already uses: its tasks', and those of any file that claims one (an
// unreadable task file must not be overwritten by an import).
std::set<std::string> taken_ids(const workspace::Workspace& ws, std::string_view repo, const TaskList& store) {
    std::set<std::string> ids;
    for (const auto& t : store.tasks) ids.insert(t.id);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(workspace::repo_tasks_dir(ws.home, repo), ec)) {
        if (auto id = task::id_from_file_name(entry.path().filename().string())) ids.insert(*id);
    }
    return ids;
}

// The ids the store will give the renumbered tasks, filed one after another once the kept
// ones are written. Empty once no id is left, so the filing itself reports that.
std::vector<std::string> planned_ids(std::set<std::string> in_use, const std::vector<Task>& kept, std::size_t count) {
    for (const auto& t : kept) in_use.insert(t.id);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
        std::string next = taskstore::next_free_id(in_use).value_or("");
        if (!next.empty()) in_use.insert(next);
        ids.push_back(std::move(next));
    }
    return ids;
}

// Points the task's parent and `after` ids at the imported tasks' final ids; ids of tasks
// that were not imported stay as committed.
void relink(Task& t, const std::map<std::string, std::string>& final_id) {
    const auto moved = [&](std::string& id) {
        if (auto it = final_id.find(id); it != final_id.end()) id = it->second;
    };
    moved(t.parent);
    for (auto& id : t.after) moved(id);
}

}  // namespace

void run(const workspace::Workspace& ws, std::string_view repo, std::ostream& out, std::ostream& err) {
    const fs::path checkout = ws.checkout(repo);
    const std::string branch = git::default_branch(checkout);
    const std::string rev = "refs/heads/" + branch;

    std::vector<task::SourceFile> files;
    for (const auto& path : git::list_files_at(checkout, rev, "tasks")) {
        if (!path.ends_with(".md")) continue;
        if (auto text = git::read_file_at(checkout, rev, path)) files.emplace_back(path, std::move(*text));
    }
    TaskList committed = task::load_dir(std::move(files));
    for (const auto& w : committed.warnings) err << "warning: " << w << "\n";
    if (committed.tasks.empty()) {
        out << fmt::format("{}: no committed tasks/ tree on {} — nothing to import\n", repo, branch);
        return;
    }

    // The ids and titles seen here decide what is written below.
    const fsutil::Lock guard = taskstore::lock_tasks(ws.home, repo);
    const TaskList store = taskstore::list_tasks(ws.home, repo);
    const std::set<std::string> taken = taken_ids(ws, repo, store);

    // A skipped task stands for the store task of the same title (the first in queue order).
    std::map<std::string, std::string> store_id_of_title;
    for (const auto& t : store.tasks) store_id_of_title.emplace(task::slug(t.title), t.id);

    // Every imported id maps to the id it ends up under, so the tasks written below keep
    // pointing at the tasks they named in the repository rather than at whatever store
    // task happens to hold that id.
    std::map<std::string, std::string> final_id;
    std::vector<Task> kept;
    std::vector<Task> renumber;
    std::uint32_t skipped = 0;
    for (auto& t : committed.tasks) {
        if (auto same = store_id_of_title.find(task::slug(t.title)); same != store_id_of_title.end()) {
            final_id.emplace(t.id, same->second);
            ++skipped;
        } else if (taken.contains(t.id)) {
            renumber.push_back(std::move(t));
        } else {
            final_id.emplace(t.id, t.id);
            kept.push_back(std::move(t));
        }
    }
    std::set<std::string> in_use = taskstore::ids_in_use(ws.home, repo);
    in_use.insert(taken.begin(), taken.end());
    const std::vector<std::string> planned = planned_ids(std::move(in_use), kept, renumber.size());
    for (std::size_t i = 0; i < renumber.size(); ++i)
        if (!planned[i].empty()) final_id.emplace(renumber[i].id, planned[i]);

    std::uint32_t imported = 0;
    for (auto& t : kept) {
        t.file = fs::path(t.file).filename().string();
        relink(t, final_id);
        taskstore::write_task(ws.home, repo, t);
        ++imported;
    }
    for (std::size_t i = 0; i < renumber.size(); ++i) {
        Task& t = renumber[i];
        const std::string old_id = t.id;
        relink(t, final_id);
        // The planned id is free (no entry claims it), so the store files the task under it.
        t.id = planned[i];
        t.file.clear();
        const std::string path = taskstore::file_task(ws.home, repo, t);
        out << fmt::format("  {} → {} (id taken) — {}\n", old_id, t.id, path);
    }
    out << fmt::format("{}: imported {}, skipped {}, renumbered {}\n", repo, imported, skipped,
                       static_cast<std::uint32_t>(renumber.size()));
    out.flush();
}

}  // namespace tolvo::taskimport
