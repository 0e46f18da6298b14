#include "queue/queue_pass.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "queue/queue_step.hpp"
#include "queue/queue_triage.hpp"
#include "records/record_reap.hpp"
#include "tasks/taskstore_todo.hpp"

namespace tolvo::queue {

namespace {

/// No load is measured: admission is bounded by `parallel` alone unless `cpu_high_water` is
/// negative (or not a number), which keeps a pass to one worker at a time.
constexpr double kLoadPerCore = 0.0;

/// ["0001", "0002"]: the ids of an intake line.
std::string id_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", ids[i]);
    return out + "]";
}

/// A semaphore's permits, never more than it can count.
template <class Semaphore>
std::ptrdiff_t permits(std::uint64_t n) {
    return static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(Semaphore::max())));
}

/// A run-cap permit of one cycle: given back unless a run was started under it.
class Permit {
public:
    explicit Permit(RunCap* cap) : cap_(cap) {}
    ~Permit() {
        if (cap_ != nullptr) cap_->release();
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    /// A run was started: the permit is gone for the rest of the pass.
    void consume() { cap_ = nullptr; }

private:
    RunCap* cap_;
};

/// One cycle's step: a task run, else, when allowed, a triage of the dry queue. True when
/// a run was started; false when the worker is to stop.
bool cycle(const std::string& repo, const PassShare& share) {
    std::optional<RunRecord> ran;
    try {
        ran = work_one(share.ws, share.op, repo, share.gate_slots, share.stop);
    } catch (const std::exception& e) {
        log::warn(log::target::queue, "loop {}: {}", repo, to_error(e).message());
        return false;
    }
    if (ran) return true;
    if (!share.triage || !share.op.loop.triage_when_idle || share.stop.stop_requested()) return false;
    try {
        return triage_if_idle(share.ws, share.op, repo, share.gate_slots, share.stop).has_value();
    } catch (const std::exception&) {
        // A triage that could not start ends the worker's cycles; the next pass tries again.
        log::caught(log::target::queue, log::Level::Debug, "loop {}: triage not started", repo);
        return false;
    }
}

/// What a finished worker left for the pass.
struct Finished {
    std::size_t index = 0;               ///< of its repository in the pass's list
    std::optional<WorkerResult> result;  ///< none: it threw
    std::string failure;
};

/// The workers in flight, each on a thread of its own, handed back in the order they finish.
class WorkerSet {
public:
    /// Starts `worker` for `repo`, the pass's `index`th repository. Throws when no thread can
    /// be started (nothing is then in flight for it).
    void start(std::size_t index, const std::string& repo, const Worker& worker, const PassShare& share) {
        std::jthread& thread = running_[index];
        try {
            thread = std::jthread([this, index, &repo, &worker, &share] { finish(index, repo, worker, share); });
        } catch (...) {
            running_.erase(index);
            throw;
        }
    }

    std::size_t in_flight() const { return running_.size(); }

    /// Waits for the next worker to finish and joins its thread. Only with one in flight.
    Finished next() {
        Finished f;
        {
            std::unique_lock lock(m_);
            changed_.wait(lock, [&] { return !finished_.empty(); });
            f = std::move(finished_.front());
            finished_.pop_front();
        }
        running_.erase(f.index);  // joins the thread, which has done all but return
        return f;
    }

private:
    void finish(std::size_t index, const std::string& repo, const Worker& worker, const PassShare& share) {
        Finished f;
        f.index = index;
        try {
            f.result = worker(repo, share);
        } catch (const std::exception& e) {
            f.failure = fmt::format("the worker of {} threw: {}", repo, to_error(e).message());
        } catch (...) {
            f.failure = fmt::format("the worker of {} threw", repo);
        }
        std::lock_guard lock(m_);
        finished_.push_back(std::move(f));
        changed_.notify_all();
    }

    std::mutex m_;
    std::condition_variable changed_;
    std::deque<Finished> finished_;
    // Last, so that its threads are joined before what they use goes.
    std::map<std::size_t, std::jthread> running_;
};

}  // namespace

std::vector<std::string> pass_repos(const Workspace& ws, const operator_::Operator& op,
                                    const std::vector<std::string>& names) {
    std::vector<std::string> out;
    if (!names.empty()) {
        std::set<std::string, std::less<>> seen;
        for (const auto& name : names) {
            if (seen.contains(name) || !ws.has_checkout(name)) continue;
            seen.insert(name);
            out.push_back(name);
        }
        return out;
    }
    for (const auto& [name, stanza] : op.repos) {
        if (stanza.loop && ws.has_checkout(name)) out.push_back(name);
    }
    return out;
}

void intake_todo(const Workspace& ws, const std::string& repo) {
    try {
        const taskstore::TodoSync sync = taskstore::sync_todo(ws, repo);
        if (sync.filed.empty() && sync.retired.empty()) return;
        log::info(log::target::queue, "loop {}: TODO.md filed {}, retired {}", repo, id_list(sync.filed),
                  id_list(sync.retired));
    } catch (const std::exception& e) {
        log::warn(log::target::queue, "loop {}: reading TODO.md: {}", repo, to_error(e).message());
    }
}

WorkerResult work_repo(const std::string& repo, const PassShare& share) {
    intake_todo(share.ws, repo);
    WorkerResult out;
    const std::uint32_t cycles = std::max<std::uint32_t>(share.op.loop.max_tasks_per_pass, 1);
    for (std::uint32_t i = 0; i < cycles && !share.stop.stop_requested(); ++i) {
        if (share.run_cap != nullptr && !share.run_cap->try_acquire()) {
            log::info(log::target::queue, "loop: the day's run cap is reached — stopping this pass");
            out.cap_exhausted = true;
            return out;
        }
        Permit permit(share.run_cap);
        if (!cycle(repo, share)) break;
        permit.consume();
        ++out.runs;
    }
    return out;
}

std::uint32_t loop_pass(const LoopPass& pass, const Worker& worker) {
    const std::vector<RunRecord> reaped = record::reap_stale(workspace::runs_dir(pass.workspace.home));
    if (!reaped.empty()) {
        log::info(log::target::queue, "loop: checked for stale runs, found {} to reap", reaped.size());
        for (const auto& rec : reaped) log::info(log::target::queue, "loop: reaped stale run {}", rec.id);
    }

    const operator_::Loop& limits = pass.op.loop;
    std::unique_ptr<RunCap> cap;
    if (pass.run_cap) cap = std::make_unique<RunCap>(permits<RunCap>(*pass.run_cap));
    auto slots = std::make_shared<run::GateSlots>(
        permits<run::GateSlots>(std::max<std::uint64_t>(limits.gate_slots, 1)));
    const PassShare share{pass.workspace, pass.op, cap.get(), slots, pass.triage, pass.stop};
    const std::vector<std::string> repos = pass_repos(pass.workspace, pass.op, pass.filter);

    WorkerSet workers;
    std::size_t next = 0;
    bool closed = false;
    std::uint32_t total = 0;
    for (;;) {
        while (!closed && next < repos.size() && !pass.stop.stop_requested()) {
            const std::size_t busy = workers.in_flight();
            if (busy > 0 && (busy >= limits.parallel || !(limits.cpu_high_water >= kLoadPerCore))) break;
            const std::size_t index = next++;
            try {
                workers.start(index, repos[index], worker, share);
            } catch (const std::exception& e) {
                log::warn(log::target::queue,
                          "loop: a repo worker did not finish cleanly: the worker of {} could not start: {}",
                          repos[index], to_error(e).message());
            }
        }
        if (workers.in_flight() == 0) break;
        const Finished f = workers.next();
        if (!f.result) {
            log::warn(log::target::queue, "loop: a repo worker did not finish cleanly: {}", f.failure);
            continue;
        }
        total += f.result->runs;
        if (f.result->cap_exhausted) closed = true;
    }
    return total;
}

std::uint64_t pass_interval_secs(std::uint64_t interval_secs) { return std::max<std::uint64_t>(interval_secs, 60); }

}  // namespace tolvo::queue
