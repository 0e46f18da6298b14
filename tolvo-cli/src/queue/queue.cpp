// The hold rules of the queue and the task-list services it shares with the commands.
#include "queue/queue.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "error.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"
#include "git/refview.hpp"
#include "config/operator.hpp"
#include "queueorder.hpp"
#include "tasks/taskstore.hpp"
#include "config/workspace.hpp"
#include "records/record.hpp"
#include "runid.hpp"
#include "run/closeout.hpp"

namespace tolvo::queue {
namespace {

// The run branch every run rebuilds.
constexpr std::string_view kRunBranch = "tolvo";

// Goes through the direct children of `t` in index order and reports the first whose branch is
// still pending; a child with an empty branch never holds its parent. A task without an id is not
// looked up at all.
std::string child_branch_waiting(HoldView& view, const Task& t) {
    if (t.id.empty()) return {};
    for (const Task* c : view.index().children(t.id)) {
        if (view.branch_pending(c->branch))
            return fmt::format("child {}'s branch {} is waiting to be merged", c->id, c->branch);
    }
    return {};
}

// Rule 7: a last run recorded less than `retry_after_secs` ago (or in the future) holds.
bool retried_too_recently(const TaskMemory& mem, std::uint64_t retry_after_secs, clock::Timestamp now) {
    // No recorded time, or one that does not parse, means no hold: a damaged stamp cannot block a
    // task for good.
    if (mem.last_at.empty()) return false;
    const auto last = clock::parse_rfc3339(mem.last_at);
    if (!last) return false;
    // The cast drops fractions of a second. With `retry_after_secs` at 600, a run 599.9 s old
    // counts as 599 and holds; at 600 s the task is free.
    const long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    // The sign is tested before the cast: a negative value turned unsigned would be huge and would
    // release the task.
    return elapsed < 0 || static_cast<std::uint64_t>(elapsed) < retry_after_secs;
}

}  // namespace

// Filled once by `HoldView::refs`, then reused for each branch question put to the same view.
struct HoldView::Refs {
    bool usable = false;  // the checkout resolved
    std::optional<git::RefView> view;
    std::string base;  // the default branch's tip, empty when it does not resolve
};

// `ws` is kept by reference, so it must outlive the view just as `tasks` must; `repo` is copied.
HoldView::HoldView(const workspace::Workspace& ws, std::string_view repo, std::span<const Task> tasks)
    : ws_(ws), repo_(repo), index_(tasks) {}

// Defined here because `Refs` is incomplete in the header, and `unique_ptr` needs the full type to
// delete it.
HoldView::~HoldView() = default;

HoldView::Refs& HoldView::refs() {
    if (refs_) return *refs_;
    // Stored before the checkout is looked up, so a failed lookup is remembered too: later calls
    // get the same object with `usable` false and do not try again.
    refs_ = std::make_unique<Refs>();
    std::filesystem::path checkout;
    try {
        checkout = ws_.checkout(repo_);
    } catch (const Error&) {
        return *refs_;
    }
    refs_->usable = true;
    refs_->view.emplace(checkout);
    refs_->base = refs_->view->resolve(git::default_branch(checkout));
    return *refs_;
}

bool HoldView::branch_pending(std::string_view branch) {
    if (branch.empty()) return false;
    Refs& r = refs();
    if (!r.usable) return false;
    const std::string tip = r.view->resolve(branch);
    if (tip.empty()) return false;
    // Without a default branch tip nothing can be shown to be merged, so an existing branch counts
    // as pending.
    if (r.base.empty()) return true;
    return !r.view->is_ancestor(tip, r.base);
}

std::string HoldView::program_misconfigured(std::string_view run_id) const {
    // The id becomes a path component below, so a malformed or empty one is turned away before the
    // disk is touched.
    if (!runid::is_valid(run_id)) return {};
    try {
        const RunRecord rec = RunRecord::load(ws_.home / "runs" / std::string(run_id));
        // The gate's own detail maps to the empty text, which lets `hold_reason` fall through to
        // its general advice about the environment.
        return rec.detail == run::kGateMisconfigured ? std::string() : rec.detail;
    } catch (const std::exception&) {
        return {};
    }
}

// The first rule that matches gives the reason, so the order decides which message a task held on
// several counts shows. The misconfigured rules come before the retry delay because waiting does
// not lift them.
std::string hold_reason(HoldView& view, std::string_view repo, const Task& t, const TaskMemory& mem,
                        const operator_::Operator& op, clock::Timestamp now) {
    if (auto blocked = task::blocker(t, view.index())) return *blocked;
    if (auto child = child_branch_waiting(view, t); !child.empty()) return child;
    // The claude program can end a run misconfigured too (not logged in, a refused key, run
    // as root): its record says what to fix, where the gate's advice would mislead.
    if (mem.last_status == "misconfigured") {
        if (std::string why = view.program_misconfigured(mem.last_run); !why.empty())
            return fmt::format("misconfigured — {}; fix it, then `tolvo task retry {} {}`", why, repo, t.id);
    }
    if (mem.last_status == "misconfigured")
        return fmt::format(
            "misconfigured — the gate fails on the environment, not the code (see `tolvo doctor`); "
            "fix it, then `tolvo task retry {} {}`",
            repo, t.id);
    if (t.attempts >= std::max<std::uint32_t>(op.loop.max_attempts, 1))
        return fmt::format("{} attempts already — leaving it for a human", t.attempts);
    if (mem.attempts != 0 && view.branch_pending(mem.branch))
        return fmt::format("branch {} is waiting to be merged", mem.branch);
    // Asked for every task, whatever its own memory says: one unmerged run branch holds back the
    // whole repository.
    if (view.branch_pending(kRunBranch))
        return fmt::format(
            "branch {} is waiting to be merged — every run rebuilds it, so starting one now "
            "would discard that work",
            kRunBranch);
    if (retried_too_recently(mem, op.loop.retry_after_secs, now))
        return fmt::format("retried too recently (last run {})", mem.last_at);
    return {};
}

std::string hold_reason(const workspace::Workspace& ws, std::string_view repo, const Task& t,
                        std::span<const Task> tasks, const TaskMemory& mem, const operator_::Operator& op,
                        clock::Timestamp now) {
    // The view lives for this one call, so its refs are listed afresh each time; callers with many
    // tasks should share a view.
    HoldView view(ws, repo, tasks);
    return hold_reason(view, repo, t, mem, op, now);
}

NextTask next_task(const workspace::Workspace& ws, const operator_::Operator& op, std::string_view repo,
                   std::span<const Task> tasks, const TaskState& memory, clock::Timestamp now) {
    NextTask out;
    // One view serves the whole walk, so the checkout's refs are listed at most once however many
    // tasks are held.
    HoldView view(ws, repo, tasks);
    for (const Task& t : tasks) {
        if (!task::is_loop_work(t)) continue;
        std::string reason = hold_reason(view, repo, t, memory.entry(t.id), op, now);
        // A held task does not stop the walk. If the first two loop tasks are held and the third
        // is free, `task` is the third and `held` has two lines; tasks after it are not examined.
        if (reason.empty()) {
            out.task = t;
            break;
        }
        out.held.push_back(fmt::format("{}: {}", t.id, reason));
    }
    return out;
}

// Follows the same decisions as `HoldView::branch_pending` but asks git anew on each call, which
// suits a single question about refs that may just have changed.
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
