#include "queue/queue_stale.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "clock.hpp"
#include "error.hpp"
#include "queueorder.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo::queue {

namespace {

/// `now` less `days` days; none when that lies before the earliest time a Timestamp holds.
std::optional<clock::Timestamp> cutoff(clock::Timestamp now, std::uint64_t days) {
    using std::chrono::seconds;
    const std::int64_t now_secs = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
    const std::int64_t min_secs =
        std::chrono::duration_cast<seconds>(clock::Timestamp::min().time_since_epoch()).count() + 1;
    const auto room = static_cast<std::uint64_t>(now_secs - min_secs) / clock::kSecondsPerDay;
    if (days > room) return std::nullopt;
    return now - seconds(static_cast<std::int64_t>(days) * clock::kSecondsPerDay);
}

bool is_stale(const Task& t, clock::Timestamp before) {
    if (!task::is_proposal(t)) return false;
    const std::optional<clock::Timestamp> created = clock::parse_rfc3339(t.created);
    return created && *created < before;
}

}  // namespace

std::vector<std::string> close_stale_proposals(const std::filesystem::path& home, std::string_view repo,
                                               std::uint64_t stale_days, clock::Timestamp now) {
    std::vector<std::string> closed;
    if (stale_days == 0) return closed;
    const std::optional<clock::Timestamp> before = cutoff(now, stale_days);
    if (!before) return closed;
    try {
        // A first look without the lock: most days nothing is stale, and taking the lock
        // would create the task folder of a repository that has none.
        TaskList list = taskstore::list_tasks(home, repo);
        if (std::none_of(list.tasks.begin(), list.tasks.end(), [&](const Task& t) { return is_stale(t, *before); }))
            return closed;
        // Read again under the lock, so a proposal a person promoted meanwhile stays promoted.
        fsutil::Lock lock = taskstore::lock_tasks(home, repo);
        list = taskstore::list_tasks(home, repo);
        for (Task& t : list.tasks) {
            if (!is_stale(t, *before)) continue;
            const std::string note = fmt::format("stale: proposed {} and never promoted or dismissed in {} days",
                                                 t.created.substr(0, 10), stale_days);
            try {
                taskstore::set_status(home, repo, t, "wontfix", note, now);
                closed.push_back(t.id);
            } catch (const Error&) {
                // It keeps its status and is tried again on the next day's round.
            }
        }
    } catch (const Error&) {
        // The task folder cannot be locked: nothing closes today.
    }
    return closed;
}

}  // namespace tolvo::queue
