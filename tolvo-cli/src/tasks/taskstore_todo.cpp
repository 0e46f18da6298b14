#include "tasks/taskstore_todo.hpp"

#include <fmt/core.h>

#include <optional>
#include <span>

#include "git/setup.hpp"
#include "git/query.hpp"
#include "tasks/taskstore.hpp"
#include "config/workspace.hpp"
#include "text.hpp"

namespace tolvo::taskstore {

namespace {

// The [auto] items of TODO.md on the default branch; none when there is no such file.
std::optional<std::vector<todo::TodoItem>> committed_items(const workspace::Workspace& ws, std::string_view repo) {
    const auto checkout = ws.checkout(repo);
    const std::string branch = git::default_branch(checkout);
    // Only what is committed on the default branch counts, never the worktree.
    const auto text = git::read_file_at(checkout, "refs/heads/" + branch, "TODO.md");
    // No file and a file without [auto] items are different results. Without the file the callers
    // stop before comparing, so nothing is retired; an empty list still goes through compare,
    // where tasks whose item is gone can be retired.
    if (!text) return std::nullopt;
    return todo::auto_items(*text);
}

// The refs are pushed in the order of `tasks`, so the `retire` indexes in the result are positions
// in that same sequence. Callers must look them up in the list they passed, unsorted and
// unfiltered since.
todo::Pending compare(const std::vector<todo::TodoItem>& items, std::span<const Task> tasks) {
    std::vector<todo::TaskRef> refs;
    refs.reserve(tasks.size());
    for (const auto& t : tasks) refs.push_back({t.source, task::to_string(t.status)});
    return todo::pending(items, refs);
}

}  // namespace

TodoPending todo_pending(const workspace::Workspace& ws, std::string_view repo) {
    const auto items = committed_items(ws, repo);
    if (!items) return {};
    TaskList list = list_tasks(ws.home, repo);
    auto pending = compare(*items, list.tasks);

    TodoPending out;
    out.unfiled = std::move(pending.unfiled);
    for (std::size_t i : pending.retire) out.retire.push_back(list.tasks[i]);
    return out;
}

namespace {

TodoStatus status_of(const std::vector<todo::TodoItem>& items, std::span<const Task> tasks) {
    auto pending = compare(items, tasks);
    TodoStatus out;
    out.unfiled = std::move(pending.unfiled);
    for (std::size_t i : pending.retire) out.retire.push_back(tasks[i].id);
    return out;
}

}  // namespace

TodoStatus todo_status(const workspace::Workspace& ws, std::string_view repo) {
    // Most repositories have no TODO.md: their tasks are not read for nothing.
    const auto items = committed_items(ws, repo);
    if (!items) return {};
    // The temporary list lives until the end of this full expression, and status_of copies the ids
    // out of it, so the span never outlives its tasks.
    return status_of(*items, list_tasks(ws.home, repo).tasks);
}

TodoStatus todo_status(const workspace::Workspace& ws, std::string_view repo, std::span<const Task> tasks) {
    const auto items = committed_items(ws, repo);
    if (!items) return {};
    return status_of(*items, tasks);
}

TodoSync sync_todo(const workspace::Workspace& ws, std::string_view repo, clock::Timestamp now) {
    auto pending = todo_pending(ws, repo);
    TodoSync out;
    // This first comparison runs without the lock, so a pass with nothing to do neither waits for
    // it nor creates the task directory.
    if (pending.retire.empty() && pending.unfiled.empty()) return out;
    // What is filed and retired is decided from the tasks seen under the lock.
    const fsutil::Lock guard = lock_tasks(ws.home, repo);
    pending = todo_pending(ws, repo);
    for (auto& t : pending.retire) {
        t.status = TaskStatus::Wontfix;
        t.note = std::string(todo::retire_note);
        t.updated = clock::rfc3339_seconds(now);
        // The task was read under the lock still held here, so writing it whole, body included,
        // does not undo a concurrent change.
        write_task(ws.home, repo, t);
        out.retired.push_back(t.id);
    }
    for (const auto& item : pending.unfiled) {
        // The empty id makes file_new_task pick the next free one and store it in `t`, which is
        // why the id is recorded only after that call.
        Task t = Task::make("", item.title, item.text, now);
        // The source key ties the task to its item: the next comparison reads it back through
        // compare, so the item is not filed twice.
        t.source = todo::source_key(item.key);
        t.author = "todo";
        t.assignee = "tolvo";
        t.priority = static_cast<std::uint8_t>(todo::filing_priority(item.section));
        if (item.kind) t.kind = *item.kind;
        if (item.effort) t.effort = *item.effort;
        file_new_task(ws.home, repo, t);
        out.filed.push_back(t.id);
    }
    return out;
}

std::string todo_preview(const TodoStatus& status) {
    std::string out;
    if (!status.unfiled.empty()) {
        out += "\nnot yet filed — TODO.md [auto] items the next pass files:\n";
        for (const auto& item : status.unfiled) {
            out += fmt::format("  todo:{}  p{} {} {} {}\n", item.key, todo::filing_priority(item.section),
                               text::pad_right(item.kind.value_or("-"), 8),
                               text::pad_right(item.effort.value_or("-"), 8), text::clip(item.title, 56));
        }
    }
    if (!status.retire.empty()) {
        out += fmt::format("\nretired on the next pass (item gone from TODO.md): {}\n",
                           text::join(status.retire, ", "));
    }
    return out;
}

std::string todo_preview(const workspace::Workspace& ws, std::string_view repo, std::span<const Task> tasks) {
    try {
        return todo_preview(todo_status(ws, repo, tasks));
    } catch (const Error&) {
        // A preview that cannot be read shows nothing; the pass itself will report it.
        return {};
    }
}

}  // namespace tolvo::taskstore
