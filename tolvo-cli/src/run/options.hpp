#pragma once
// The settings of one run: which prompt, which gate, which models, how much money and time
// it may spend, what it may do to remotes and review requests, and in which mode. Built by
// `build_options` (options_build.hpp) for the run command and the queue, and handed whole to
// the run driver, which reads operator.toml no more; the repository name travels beside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <vector>

#include "config/operator.hpp"
#include "config/remote.hpp"
#include "ladder.hpp"
#include "runmode.hpp"
#include "task.hpp"

namespace tolvo::record {
struct RunRecord;
}

namespace tolvo::run {

/// The loop pass's gate slots: every gate of a run holds one permit while it runs.
using GateSlots = std::counting_semaphore<>;

/// One run's settings. A default-constructed value has the defaults of `make` except that
/// its `claude_bin` is "claude" whatever the environment says and its `stop` never comes.
struct RunOptions {
    /// The prompt of a prompt run, the evidence of an incident, the focus of a triage; a task
    /// run builds its prompt from the task and a fix run from its gate's output.
    std::string prompt;
    /// The gate command line.
    std::string gate;
    /// A model pinned for the whole run; blank leaves the model to the task's pin or the ladder.
    std::string model;
    LadderConfig ladder;
    /// The program started for Claude turns.
    std::string claude_bin = "claude";
    /// Checkouts cloned beside the work checkout, in order.
    std::vector<std::string> siblings;
    /// The task of a task run.
    std::optional<Task> task;
    /// Remote URL a passed run's branch is also pushed to; none means no push to a remote.
    std::optional<std::string> push_remote;
    /// Remote URL the base is synced from before the work checkout is made; none means no sync.
    std::optional<std::string> sync_remote;
    /// A run id chosen by the caller; none means the driver makes one.
    std::optional<std::string> run_id;
    /// Spending cap over the run's model turns, in US dollars.
    double budget_usd = 5.0;
    /// Time limit of one model turn.
    std::uint64_t turn_timeout_secs = 3600;
    /// Time limit of one gate run.
    std::uint64_t gate_timeout_secs = 1800;
    /// The loop pass's gate semaphore, shared with it; none lets the gate run at once.
    std::shared_ptr<GateSlots> gate_slots;
    std::uint32_t max_iterations = 12;
    /// Confine the model's commands with the claude program's OS sandbox.
    bool sandbox = false;
    /// Open a review request when the run passes and pushes.
    bool pr = false;
    /// Land a passed run's branch on the default branch without a person.
    bool auto_merge = false;
    /// The hosting service of the remote; none means it is detected from the URL.
    std::optional<remote::Forge> forge;
    RunMode mode = RunMode::Prompt;
    /// The repository opted in to free models: the router may start the run on one.
    bool ollama = false;
    /// The free models the router weighs (`[ollama] models`); empty: its own defaults.
    std::vector<std::string> free_models;
    /// What becomes of the run's `NEXT:` proposals (`[proposals]`).
    operator_::Proposals proposals;
    /// The caller's stop: a stop request ends the turn or gate in flight, and the run closes
    /// cancelled as after `tolvo cancel`. `make` gives the process's work stop (a stop event
    /// while work stops are on); a default-constructed value is never stopped.
    std::stop_token stop;
    /// What the caller keeps of the finished run (the loop memory of its task, the run's
    /// notification): called by the close-out with the final record before the task hears of
    /// the outcome, so that a close-out cut short is finished with it. None: nothing kept.
    std::function<void(const record::RunRecord&)> remember;

    /// The defaults, with `claude_bin` taken from TOLVO_CLAUDE_BIN when that is set, valid
    /// UTF-8 and not blank (the value unchanged, untrimmed), and `stop` the process's work
    /// stop (signals::work_stop_token). Reads the environment once. Never fails.
    static RunOptions make();
};

/// The claude program a TOLVO_CLAUDE_BIN value names: the value unchanged when it is valid
/// UTF-8 and not blank, else "claude".
std::string claude_bin_from(const char* value);

}  // namespace tolvo::run

namespace tolvo {
using run::RunOptions;
}  // namespace tolvo
