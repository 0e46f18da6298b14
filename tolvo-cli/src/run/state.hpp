#pragma once
// The mutable state of one run. The run driver builds it once the run is locked, routed and
// recorded, lends it to the iteration loop one step at a time, and reads it back for the
// close-out. Tasks a step starts get copies of what they need, never the state itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/workspace.hpp"
#include "git/oid.hpp"
#include "guard.hpp"
#include "ladder.hpp"
#include "records/record.hpp"
#include "run/options.hpp"
#include "task.hpp"

namespace tolvo::run {

/// A run's guard as a command: the Python interpreter found when the checkout was prepared,
/// and the run's deny script.
using GuardCommand = guard::GuardCommand;

/// One run's state, from the hand-over to the loop until the driver returns.
struct RunState {
    /// `work_dir` is `run_dir` joined with `repo`; every counter starts at zero, every
    /// optional absent, `task` is the options' task.
    RunState(RunOptions options, std::string repo, workspace::Workspace workspace, RunRecord record,
             std::filesystem::path run_dir, Ladder ladder);

    /// The run's options, with the routed ladder.
    RunOptions options;
    /// The repository's registered name.
    std::string repo;
    /// The run's record as last saved or about to be saved (`run::checkpoint`).
    RunRecord record;
    /// <home>/runs/<id>: every save and log line of the run goes here.
    std::filesystem::path run_dir;
    /// The work checkout: the run directory joined with the repository name.
    std::filesystem::path work_dir;
    Ladder ladder;
    /// A copy of the run's task, marked doing by the driver; none without a task.
    std::optional<Task> task;
    /// The model's final message.
    std::string final_text;
    /// Money spent on the run's model turns, in US dollars.
    double cost_usd = 0.0;
    /// Iterations started.
    std::uint32_t iterations = 0;
    /// Commits over the base.
    std::uint32_t commits = 0;
    /// The run branch was published.
    bool pushed = false;
    /// The last recorded gate run: none yet, passed (true) or failed (false).
    std::optional<bool> last_gate;
    workspace::Workspace workspace;
    /// Output of the last recorded gate run.
    std::string gate_output;
    /// The commit (40 lower-case hex digits) the work checkout started at; set by the
    /// checkout preparation.
    std::optional<std::string> base;
    /// The run's guard; set by the checkout preparation.
    std::optional<GuardCommand> guard;
    /// A prompt the next iteration sends again (after a step aside).
    std::optional<std::string> pending_prompt;
    /// The run branch's tip in the registered checkout when the run was prepared: the
    /// compare-and-swap value of the publish.
    std::optional<git::Oid> expected_tip;
    /// A model-call failure ended the run; its status becomes failed.
    bool stopped = false;
    /// Why the run ended misconfigured when it was not its gate (no claude program); empty
    /// otherwise.
    std::string misconfigured;
};

/// Copies the state's iteration and commit counts and its cost into the record and saves
/// `run.json`, so that `tolvo runs`, `tolvo watch` and the reaper see the run's progress; a
/// failed save is logged as "checkpoint not saved: {error}" and the run goes on. Never fails.
void checkpoint(RunState& state) noexcept;

}  // namespace tolvo::run

namespace tolvo {
using run::RunState;
}  // namespace tolvo
