#pragma once
// The queue rules: queue order, readiness, the loop's and the person's share, and depth.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "task.hpp"

namespace tolvo::task {

/// The sort key of the queue: priority, then `created` ("9999" when empty), then id.
struct QueueKey {
    std::uint8_t priority = 3;
    std::string created;
    std::string id;

    /// Byte-wise lexicographic order over (priority, created, id).
    auto operator<=>(const QueueKey&) const = default;
};

/// The queue key of a task.
QueueKey queue_key(const Task& t);

/// True when `a` comes before `b` in queue order.
bool before(const QueueKey& a, const QueueKey& b);

/// Sorts stably in queue order.
void sort_queue(std::vector<Task>& tasks);

/// True when the status is done or wontfix.
bool is_settled(const Task& t);

/// "{word} {id} is blocked — needs a human" for a blocked task, "… is paused — needs a human
/// answer" for a paused one, nullopt otherwise. `word` is "dependency" or "child".
std::optional<std::string> held_message(std::string_view word, const Task& t);

/// Why `t` must still wait (an unsettled `after` task, then an unsettled child), or nullopt
/// when it is ready. The task's own status plays no part.
std::optional<std::string> blocker(const Task& t, std::span<const Task> tasks);

/// A task list indexed by id and by parent, for questions asked of every task of a list
/// (each answer then costs what the task's own edges cost, not the list's length). The
/// tasks must outlive the index.
class TaskIndex {
public:
    explicit TaskIndex(std::span<const Task> tasks);
    /// The first task in list order with this id, or nullptr.
    const Task* find(std::string_view id) const;
    /// The tasks whose `parent` is `id`, in list order.
    std::span<const Task* const> children(std::string_view id) const;

private:
    std::map<std::string_view, const Task*> by_id_;
    std::map<std::string_view, std::vector<const Task*>> children_;
};

/// `blocker` over an index of the whole list; the same answer.
std::optional<std::string> blocker(const Task& t, const TaskIndex& index);

/// True when the loop may work the task: open or doing, assignee empty, tolvo or morv
/// (trimmed, ASCII case-insensitive).
bool is_loop_work(const Task& t);

/// True for a runner-filed task handed to a person: open or doing, assignee human, author
/// tolvo or morv (trimmed, ASCII case-insensitive).
bool is_proposal(const Task& t);

/// The depth of `id` in the parent tree (1 for a root); nullopt when the id is not in the
/// list, a parent is missing or the chain cycles.
std::optional<std::uint32_t> depth(std::string_view id, std::span<const Task> tasks);

}  // namespace tolvo::task
