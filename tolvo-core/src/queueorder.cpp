// Queue order, readiness and depth: which task comes first, whether it may start now, and
// how deep it hangs in the parent tree.
#include "queueorder.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <map>
#include <set>

#include "text.hpp"

namespace tolvo::task {
namespace {

// Trimmed of Unicode white space and ASCII lower-cased: how assignee and author words compare.
std::string folded(std::string_view s) { return text::ascii_lower(text::trim(s)); }

bool is_loop_status(const Task& t) { return t.status == TaskStatus::Open || t.status == TaskStatus::Doing; }

}  // namespace

// An undated task gets "9999", which sorts after any timestamp of an earlier year, so within its
// priority it comes last.
QueueKey queue_key(const Task& t) {
    return QueueKey{t.priority, t.created.empty() ? std::string("9999") : t.created, t.id};
}

// The defaulted comparison goes through the fields of QueueKey in the order they are declared, so
// reordering those fields would change the queue.
bool before(const QueueKey& a, const QueueKey& b) { return a < b; }

void sort_queue(std::vector<Task>& tasks) {
    // The order of `queue_key`, compared in place: building keys would copy two texts per
    // comparison.
    const auto created = [](const Task& t) -> std::string_view {
        // Both arms are views, one of a literal and one of the task's own text. A std::string in
        // either arm would make a temporary, and the returned view would dangle.
        return t.created.empty() ? std::string_view("9999") : std::string_view(t.created);
    };
    // Indices are sorted and the tasks moved once: a task is large to move around.
    std::vector<std::size_t> order(tasks.size());
    // After the sort, order[i] is the old index of the task that belongs at position i. No task
    // moves while the sort is still reading them.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t ia, std::size_t ib) {
        const Task& a = tasks[ia];
        const Task& b = tasks[ib];
        if (a.priority != b.priority) return a.priority < b.priority;
        if (const int c = created(a).compare(created(b)); c != 0) return c < 0;
        return a.id < b.id;
    });
    // Applied in place, cycle by cycle, so no second list is ever held.
    std::vector<bool> placed(tasks.size(), false);
    // Each cycle is walked once. With order {2, 0, 1}, task 0 is held, slot 0 takes task 2, slot 2
    // takes task 1, and slot 1, whose source is the start, takes the held task.
    for (std::size_t start = 0; start < tasks.size(); ++start) {
        // A slot filled by an earlier cycle must not be walked again, or its task would be moved a
        // second time. A task already in position needs no move.
        if (placed[start] || order[start] == start) continue;
        Task held = std::move(tasks[start]);
        std::size_t k = start;
        while (true) {
            placed[k] = true;
            const std::size_t from = order[k];
            // The start slot was emptied first, so the slot that wants its task closes the cycle
            // with the held copy.
            if (from == start) {
                tasks[k] = std::move(held);
                break;
            }
            tasks[k] = std::move(tasks[from]);
            k = from;
        }
    }
}

bool is_settled(const Task& t) { return t.status == TaskStatus::Done || t.status == TaskStatus::Wontfix; }

std::optional<std::string> held_message(std::string_view word, const Task& t) {
    if (t.status == TaskStatus::Blocked) return fmt::format("{} {} is blocked — needs a human", word, t.id);
    if (t.status == TaskStatus::Paused) return fmt::format("{} {} is paused — needs a human answer", word, t.id);
    return std::nullopt;
}

// The map keys are views into the tasks' own strings and the values point at the tasks, so
// changing an id or parent, or moving the tasks, invalidates the index. With a duplicate id, find
// keeps the first task, while children still lists each duplicate. Roots are grouped under the
// empty parent.
TaskIndex::TaskIndex(std::span<const Task> tasks) {
    for (const Task& t : tasks) {
        by_id_.try_emplace(t.id, &t);
        children_[t.parent].push_back(&t);
    }
}

const Task* TaskIndex::find(std::string_view id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
}

// The span looks into a vector the index owns, so it must not outlive the index. An unknown id
// gives an empty span.
std::span<const Task* const> TaskIndex::children(std::string_view id) const {
    const auto it = children_.find(id);
    if (it == children_.end()) return {};
    return it->second;
}

// The first unsettled dependency in `after` order decides the answer, even when a later one is
// blocked or paused. Children are looked at only once no dependency holds the task back.
std::optional<std::string> blocker(const Task& t, const TaskIndex& index) {
    for (const std::string& dep : t.after) {
        const Task* d = index.find(dep);
        // A dependency that is not in the list does not hold the task back.
        if (d == nullptr || is_settled(*d)) continue;
        if (auto held = held_message("dependency", *d)) return held;
        return fmt::format("waiting on {}", d->id);
    }
    // Roots have an empty parent, so looking up an empty id would return all of them as children.
    if (t.id.empty()) return std::nullopt;
    const auto kids = index.children(t.id);
    std::vector<const Task*> children(kids.begin(), kids.end());
    // The index gives children in list order. Sorting a copy of the pointers makes the message
    // name the unsettled child that comes first in the queue.
    std::stable_sort(children.begin(), children.end(),
                     [](const Task* a, const Task* b) { return before(queue_key(*a), queue_key(*b)); });
    for (const Task* child : children) {
        if (is_settled(*child)) continue;
        if (auto held = held_message("child", *child)) return held;
        return fmt::format("waiting on subtask {}", child->id);
    }
    return std::nullopt;
}

// The temporary index lives until the call returns, and the result owns its text, so nothing
// refers to the index afterwards.
std::optional<std::string> blocker(const Task& t, std::span<const Task> tasks) { return blocker(t, TaskIndex(tasks)); }

bool is_loop_work(const Task& t) {
    if (!is_loop_status(t)) return false;
    const std::string who = folded(t.assignee);
    return who.empty() || who == "tolvo" || who == "morv";
}

// No task is both a proposal and loop work, because is_loop_work does not accept the assignee
// "human".
bool is_proposal(const Task& t) {
    if (!is_loop_status(t)) return false;
    const std::string author = folded(t.author);
    return folded(t.assignee) == "human" && (author == "tolvo" || author == "morv");
}

std::optional<std::uint32_t> depth(std::string_view id, std::span<const Task> tasks) {
    std::map<std::string, std::string, std::less<>> parents;
    // When an id occurs twice, the last task's parent counts here, whereas TaskIndex::find returns
    // the first.
    for (const Task& t : tasks) parents.insert_or_assign(t.id, t.parent);
    auto cur = parents.find(id);
    if (cur == parents.end()) return std::nullopt;
    // The starting id counts as passed from the outset, so a task that is its own parent ends as a
    // cycle.
    std::set<std::string, std::less<>> passed{std::string(id)};
    std::uint32_t count = 1;
    // Each step up to a listed parent adds one: for c under b under root a, the count goes 1, 2, 3
    // and is returned at a's empty parent.
    while (true) {
        const std::string& parent = cur->second;
        if (parent.empty()) return count;
        if (!passed.insert(parent).second) return std::nullopt;
        cur = parents.find(parent);
        if (cur == parents.end()) return std::nullopt;
        ++count;
    }
}

}  // namespace tolvo::task
