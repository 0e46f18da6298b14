// The hold rules of the queue and the task-list services it shares with the commands.
#include "queue/queue.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "error.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"
#include "config/operator.hpp"
#include "queueorder.hpp"
#include "tasks/taskstore.hpp"
#include "config/workspace.hpp"

namespace tolvo::queue {
namespace {

// The run branch every run rebuilds.
constexpr std::string_view kRunBranch = "tolvo";

std::string child_branch_waiting(const workspace::Workspace& ws, std::string_view repo, const Task& t,
                                 std::span<const Task> tasks) {
    if (t.id.empty()) return {};
    for (const Task& c : tasks) {
        if (c.parent != t.id) continue;
        if (branch_pending(ws, repo, c.branch))
            return fmt::format("child {}'s branch {} is waiting to be merged", c.id, c.branch);
    }
    return {};
}

// Rule 7: a last run recorded less than `retry_after_secs` ago (or in the future) holds.
bool retried_too_recently(const TaskMemory& mem, std::uint64_t retry_after_secs, clock::Timestamp now) {
    if (mem.last_at.empty()) return false;
    const auto last = clock::parse_rfc3339(mem.last_at);
    if (!last) return false;
    const long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    return elapsed < 0 || static_cast<std::uint64_t>(elapsed) < retry_after_secs;
}

}  // namespace

std::string hold_reason(const workspace::Workspace& ws, std::string_view repo, const Task& t,
                        std::span<const Task> tasks, const TaskMemory& mem,
                        const operator_::Operator& op, clock::Timestamp now) {
    if (auto blocked = task::blocker(t, tasks)) return *blocked;
    if (auto child = child_branch_waiting(ws, repo, t, tasks); !child.empty()) return child;
    if (mem.last_status == "misconfigured")
        return fmt::format(
            "misconfigured — the gate fails on the environment, not the code (see `tolvo doctor`); "
            "fix it, then `tolvo task retry {} {}`",
            repo, t.id);
    if (t.attempts >= std::max<std::uint32_t>(op.loop.max_attempts, 1))
        return fmt::format("{} attempts already — leaving it for a human", t.attempts);
    if (mem.attempts != 0 && branch_pending(ws, repo, mem.branch))
        return fmt::format("branch {} is waiting to be merged", mem.branch);
    if (branch_pending(ws, repo, kRunBranch))
        return fmt::format(
            "branch {} is waiting to be merged — every run rebuilds it, so starting one now "
            "would discard that work",
            kRunBranch);
    if (retried_too_recently(mem, op.loop.retry_after_secs, now))
        return fmt::format("retried too recently (last run {})", mem.last_at);
    return {};
}

bool branch_pending(const workspace::Workspace& ws, std::string_view repo, std::string_view branch) {
    if (branch.empty()) return false;
    std::filesystem::path checkout;
    try {
        checkout = ws.checkout(repo);
    } catch (const Error&) {
        return false;
    }
    const std::string tip = git::rev_parse(checkout, branch);
    if (tip.empty()) return false;
    const std::string base = git::rev_parse(checkout, git::default_branch(checkout));
    if (base.empty()) return true;
    return !git::is_ancestor(checkout, tip, base);
}

}  // namespace tolvo::queue
