#include "tasks/task_import.hpp"

#include <fmt/core.h>

#include <filesystem>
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
    std::set<std::string> known_titles;
    for (const auto& t : store.tasks) known_titles.insert(task::slug(t.title));

    std::vector<Task> kept;
    std::vector<Task> renumber;
    std::uint32_t skipped = 0;
    for (auto& t : committed.tasks) {
        if (known_titles.contains(task::slug(t.title))) {
            ++skipped;
        } else if (taken.contains(t.id)) {
            renumber.push_back(std::move(t));
        } else {
            kept.push_back(std::move(t));
        }
    }

    std::uint32_t imported = 0;
    for (auto& t : kept) {
        t.file = fs::path(t.file).filename().string();
        taskstore::write_task(ws.home, repo, t);
        ++imported;
    }
    for (auto& t : renumber) {
        const std::string old_id = t.id;
        t.id.clear();
        t.file.clear();
        const std::string path = taskstore::file_task(ws.home, repo, t);
        out << fmt::format("  {} → {} (id taken) — {}\n", old_id, t.id, path);
    }
    out << fmt::format("{}: imported {}, skipped {}, renumbered {}\n", repo, imported, skipped,
                       static_cast<std::uint32_t>(renumber.size()));
    out.flush();
}

}  // namespace tolvo::taskimport
