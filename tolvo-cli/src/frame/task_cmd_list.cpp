// `tolvo task list`, `show`, `tree` and `board`: views of the work list that change nothing.
#include "frame/task_cmd_list.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include "board.hpp"
#include "queue/memory.hpp"
#include "queue/queue.hpp"
#include "queueorder.hpp"
#include "tasks/taskstore.hpp"
#include "tasks/taskstore_todo.hpp"
#include "text.hpp"

namespace tolvo::taskcmd {
namespace {

// Prints a repository's tasks as an indented list, one task in full, a tree or a board, without
// writing to the store. The list and the plain tree share walk_tree, which turns the flat task
// list into depth-first order with a depth per task; the board and the diagram forms are drawn by
// the board module. Hold reasons are worked out from the tasks, the loop's memory and
// operator.toml, so without the last only pause notes can appear. The walk keeps pointers and
// string views into the loaded tasks, which must outlive its result.
bool shown_by_default(const Task& t) {
    return t.status == TaskStatus::Open || t.status == TaskStatus::Doing || t.status == TaskStatus::Paused;
}

// A task and its depth in a printed tree.
struct Placed {
    const Task* task;
    std::size_t depth;
};

// The tasks of `set` (list order) as a tree walked depth first: roots are the tasks whose
// parent is empty or not in the set; children follow their parent in queue order.
std::vector<Placed> walk_tree(const std::vector<const Task*>& set) {
    std::set<std::string_view> ids;
    for (const Task* t : set) ids.insert(t->id);
    // Children by parent id, each list in queue order (stable over list order).
    std::map<std::string_view, std::vector<const Task*>> kids_of;
    // Children of a parent outside the set are collected too, but that list is never looked up:
    // such a child starts a tree of its own below.
    for (const Task* c : set)
        if (!c->parent.empty()) kids_of[c->parent].push_back(c);
    for (auto& [parent, kids] : kids_of)
        std::stable_sort(kids.begin(), kids.end(),
                         [](const Task* a, const Task* b) { return task::queue_key(*a) < task::queue_key(*b); });
    std::vector<Placed> out;
    out.reserve(set.size());
    std::set<const Task*> placed;  // a parent cycle that reached here must not loop forever
    // Depth first without recursion: a long parent chain must not exhaust the stack.
    std::vector<Placed> stack;
    for (const Task* root : set) {
        // A task whose parent was filtered out counts as a root, so an open child of a hidden,
        // finished parent is printed at depth 0.
        if (!root->parent.empty() && ids.contains(root->parent)) continue;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            const Placed p = stack.back();
            stack.pop_back();
            if (!placed.insert(p.task).second) continue;
            out.push_back(p);
            const auto it = kids_of.find(p.task->id);
            if (it == kids_of.end()) continue;
            // Pushed in reverse so that the first child ends on top of the stack: for children A
            // and B, B goes in first, then A is popped and its whole subtree printed before B. A
            // task named as its own parent is skipped.
            for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
                if (*c != p.task) stack.push_back({*c, p.depth + 1});
        }
    }
    return out;
}

void print_loader_warnings(std::ostream& to, const TaskList& list) {
    for (const auto& w : list.warnings) to << fmt::format("⚠ {}\n", w);
}

// An empty result means there is nothing to show. A pause note wins and needs no operator.toml;
// any other reason needs that file and a task that counts as loop work.
std::string hold_text(Frame& f, const Task& t, queue::HoldView& view, const TaskState& memory) {
    if (t.status == TaskStatus::Paused && !t.note.empty()) return fmt::format("paused: {}", text::clip(t.note, 80));
    if (!f.op || !task::is_loop_work(t)) return {};
    return queue::hold_reason(view, f.repo, t, memory.entry(t.id), *f.op);
}

}  // namespace

// The indent sits after the fixed columns, so only titles step in: depth 2 puts four spaces before
// the title. A task without attempts still fills that column with blanks.
std::string list_line(const Task& t, std::size_t depth, std::string_view hold) {
    const std::string attempts = t.attempts != 0 ? fmt::format(" ×{}", t.attempts) : std::string();
    std::string line = fmt::format("{}  p{} {} {} {}{} {}{}", t.id, t.priority,
                                   text::pad_right(task::to_string(t.status), 8), text::pad_right(t.kind, 8),
                                   text::pad_right(t.effort, 7), text::pad_right(attempts, 4),
                                   std::string(2 * depth, ' '), text::clip(t.title, 56));
    if (!hold.empty()) line += fmt::format("  ({})", hold);
    return line + "\n";
}

std::string tree_text(std::span<const Task> tasks) {
    std::vector<const Task*> all;
    for (const Task& t : tasks) all.push_back(&t);
    std::string out;
    for (const Placed& p : walk_tree(all)) {
        const Task& t = *p.task;
        std::string after;
        // Indentation shows only the parent, so dependencies on other tasks are spelled out at the
        // end of the line.
        if (!t.after.empty()) {
            after = "  ← after ";
            for (std::size_t i = 0; i < t.after.size(); ++i) after += (i ? ", " : "") + t.after[i];
        }
        out += fmt::format("{}{}  {} {}{}\n", std::string(2 * p.depth, ' '), t.id,
                           text::pad_right(task::to_string(t.status), 8), text::clip(t.title, 60), after);
    }
    return out;
}

void task_list(Frame& f, const cli::TaskListArgs& args) {
    const TaskList list = taskstore::list_tasks(f.ws.home, f.repo);
    print_loader_warnings(f.out, list);
    const TaskState memory = TaskState::load(f.ws.home, f.repo);
    std::vector<const Task*> shown;
    for (const Task& t : list.tasks)
        if (args.all || shown_by_default(t)) shown.push_back(&t);
    if (shown.empty()) f.out << (args.all ? "no tasks\n" : "no open tasks\n");
    // Built once from all loaded tasks, not just the shown ones, so a reason can take hidden tasks
    // into account.
    queue::HoldView view(f.ws, f.repo, list.tasks);
    std::string text;
    for (const Placed& p : walk_tree(shown)) text += list_line(*p.task, p.depth, hold_text(f, *p.task, view, memory));
    f.out << text;
    f.out << taskstore::todo_preview(f.ws, f.repo, list.tasks);
}

void task_show(Frame& f, const cli::TaskShowArgs& args) {
    const Task t = taskstore::find_task(f.ws.home, f.repo, args.id);
    f.out << task::render(t);
    const TaskState memory = TaskState::load(f.ws.home, f.repo);
    // A task without a memory entry ends after its rendered text.
    auto it = memory.tasks.find(t.id);
    if (it == memory.tasks.end()) return;
    const TaskMemory& m = it->second;
    // No attempts but a branch is the state task_retry leaves behind when it keeps a branch, hence
    // the separate wording.
    if (m.attempts != 0)
        f.out << fmt::format("\n(the loop has tried this {}×; last run {} {} {})\n", m.attempts, m.last_run,
                             m.last_status, m.branch);
    else if (!m.branch.empty()) f.out << fmt::format("\n(resumable with branch: {})\n", m.branch);
}

void task_tree(Frame& f, const cli::TaskTreeArgs& args) {
    const TaskList list = taskstore::list_tasks(f.ws.home, f.repo);
    // Unlike in the list, loader warnings go to the error stream, so diagram source on the output
    // stream can be piped on unmixed.
    print_loader_warnings(f.err, list);
    // With both forms asked for, d2 wins; it is also the only one that is given `all`.
    if (args.d2) f.out << board::tree_d2(f.repo, list.tasks, args.all);
    else if (args.mermaid) f.out << board::tree_mermaid(f.repo, list.tasks);
    else f.out << tree_text(list.tasks);
}

void task_board(Frame& f, const cli::TaskBoardArgs& args) {
    const TaskList list = taskstore::list_tasks(f.ws.home, f.repo);
    print_loader_warnings(f.err, list);
    // Maps a task id to its reason and has entries for held tasks only. Without operator.toml it
    // stays empty and the board is drawn all the same.
    std::map<std::string, std::string> holds;
    if (f.op) {
        const TaskState memory = TaskState::load(f.ws.home, f.repo);
        queue::HoldView view(f.ws, f.repo, list.tasks);
        for (const Task& t : list.tasks) {
            if (!task::is_loop_work(t)) continue;
            std::string reason = queue::hold_reason(view, f.repo, t, memory.entry(t.id), *f.op);
            if (!reason.empty()) holds[t.id] = std::move(reason);
        }
    }
    f.out << board::render_board(f.repo, list.tasks, holds, args.done, args.d2);
}

}  // namespace tolvo::taskcmd
