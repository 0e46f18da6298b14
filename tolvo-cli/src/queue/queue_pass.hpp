#pragma once
// The loop pass: one sweep of the unattended queue. It reaps runs whose driver is gone,
// chooses the repositories, and works each with a repository worker of its own (TODO.md
// intake, then up to `max_tasks_per_pass` steps, a dry queue triaged when allowed), several
// side by side within the `[loop]` limits, under the pass's gate slots and optional run cap.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <vector>

#include "base/signals.hpp"
#include "config/operator.hpp"
#include "config/workspace.hpp"
#include "run/options.hpp"

namespace tolvo::queue {

/// The runs a pass may still start in all: each started run takes a permit for good.
using RunCap = std::counting_semaphore<>;

/// The settings of one pass. The pass works on these copies (its snapshot of the workspace
/// and of operator.toml) and shares them read-only with its workers.
struct LoopPass {
    /// How many runs the pass may still start; none: no cap.
    std::optional<std::uint32_t> run_cap;
    Workspace workspace;
    operator_::Operator op;
    /// The repositories to work; empty: every one whose stanza says `loop = true`.
    std::vector<std::string> filter;
    /// Whether a worker whose queue ran dry may triage it.
    bool triage = false;
    /// Once stopped, the pass starts nothing more (no worker, no run) and the runs in flight
    /// end as their stop says. The process's work stop by default: a stop event ends a pass of
    /// `tolvo loop`, while the daemon, which turns work stops off, lets its pass finish.
    std::stop_token stop = signals::work_stop_token();
};

/// What a pass shares with each of its workers.
struct PassShare {
    const Workspace& ws;
    const operator_::Operator& op;
    RunCap* run_cap = nullptr;  ///< none: no cap
    std::shared_ptr<run::GateSlots> gate_slots;
    bool triage = false;
    std::stop_token stop;
};

/// What a worker did: the runs it started (task and triage runs) and whether it stopped
/// because the run cap was used up.
struct WorkerResult {
    std::uint32_t runs = 0;
    bool cap_exhausted = false;

    bool operator==(const WorkerResult&) const = default;
};

/// The repositories a pass works. With `names`: those registered with an existing checkout,
/// in the order given, each once (their `loop` switch does not matter). Without: every
/// stanza of `op` with `loop = true` whose checkout exists, in name order. Never fails.
std::vector<std::string> pass_repos(const Workspace& ws, const operator_::Operator& op,
                                    const std::vector<std::string>& names);

/// Files and retires `repo`'s tasks after the `[auto]` items of the TODO.md on its default
/// branch, logging "loop {repo}: TODO.md filed [\"…\"], retired [\"…\"]" when it did either,
/// or the warning "loop {repo}: reading TODO.md: {error}". Never fails.
void intake_todo(const Workspace& ws, const std::string& repo);

/// One repository's share of a pass: the TODO.md intake, then up to max(`max_tasks_per_pass`,
/// 1) cycles, each taking a run-cap permit without waiting (none left: the line "loop: the
/// day's run cap is reached — stopping this pass" and the cap flag), then a step
/// (`work_one`); a step that ran nothing triages the queue when the pass and
/// `triage_when_idle` allow. A started run keeps its permit; a cycle that started nothing
/// gives it back and ends the worker, as do a failed step (warning "loop {repo}: {error}")
/// and a stopped pass. Never fails.
WorkerResult work_repo(const std::string& repo, const PassShare& share);

/// The worker a pass runs for each of its repositories.
using Worker = std::function<WorkerResult(const std::string& repo, const PassShare& share)>;

/// One pass: reaps the stale runs (logging "loop: checked for stale runs, found {n} to reap"
/// and "loop: reaped stale run {id}" when there were any), makes the gate slots (max(`[loop]
/// gate_slots`, 1) permits) and the run cap, and runs `worker` for each repository of
/// `pass_repos` on a thread of its own: the first always, each further one while fewer than
/// `[loop] parallel` are in flight and `cpu_high_water` is at least the load per core (taken
/// as 0.0), a finished worker's place filled at once. A worker that found the cap used up
/// closes admission; one that throws costs only its own runs (warning "loop: a repo worker
/// did not finish cleanly: {why}"). Gives the runs the workers started. Never fails.
std::uint32_t loop_pass(const LoopPass& pass, const Worker& worker = work_repo);

/// How long a loop waits between passes: max(`interval_secs`, 60) seconds.
std::uint64_t pass_interval_secs(std::uint64_t interval_secs);

}  // namespace tolvo::queue
