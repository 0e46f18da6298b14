#pragma once
// The one builder of a run's options: from the workspace, the loaded operator.toml, the
// repository, the task and the caller's choices, the whole RunOptions of one run, so that
// the run engine never reads operator.toml itself. `tolvo run` fills in its flags; the queue
// leaves its choices to the configuration (the rules of an unattended run).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/options.hpp"
#include "runmode.hpp"
#include "task.hpp"

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::run {

/// What a run is, and what its caller decides. Each choice left empty goes to the repository's
/// configuration.
struct RunInputs {
    RunMode mode = RunMode::Prompt;
    /// Handed through unchanged (a prompt, an incident's evidence, a triage's focus).
    std::string prompt;
    std::optional<Task> task;
    /// The gate override: used as given unless it is blank (see `choose_gate`).
    std::string gate;
    /// A model pinned for the whole run; blank leaves it to the task's pin or the ladder.
    std::string model;
    /// The model the task's previous run ended on (the queue's loop memory): when not blank,
    /// the floor of the resolved ladder.
    std::string ladder_floor;
    /// None: TOLVO_CLAUDE_BIN, else "claude".
    std::optional<std::string> claude_bin;
    /// Empty: the stanza's `siblings`.
    std::vector<std::string> siblings;
    /// Whether to push to the remote, the caller's to decide (a review request needs the push,
    /// so `pr` turns it on); none: `[remote] push`.
    std::optional<bool> push;
    /// Asks for a review request besides the stanza's `pr`.
    bool pr = false;
    /// None: by the task's effort (`route::effort_weight`).
    std::optional<double> budget_usd;
    /// None: 12.
    std::optional<std::uint32_t> max_iterations;
    /// None: `[daemon] turn_timeout_secs` (3600 without operator.toml).
    std::optional<std::uint64_t> turn_timeout_secs;
    /// None: the stanza's `gate_timeout_secs`, else 1800.
    std::optional<std::uint64_t> gate_timeout_secs;
    /// None: the stanza's `merge` or `merge_kinds` decide, never for a triage run.
    std::optional<bool> auto_merge;
    bool sandbox = false;
    std::optional<std::string> run_id;
    std::shared_ptr<GateSlots> gate_slots;
};

/// What the router is told of a run by the configuration.
struct RouteConfig {
    LadderConfig ladder;                   ///< `operator_::resolved_ladder`; the default ladder without operator.toml
    bool ollama = false;                   ///< the repository's stanza opts in to free models
    std::vector<std::string> free_models;  ///< `[ollama] models`
};

/// The RouteConfig of a run of `repo` in `mode` (`op` null: no operator.toml). Never fails.
RouteConfig route_config(const operator_::Operator* op, std::string_view repo, RunMode mode);

/// Where a run's gate came from.
enum class GateSource { Override, Task, Repository, Inferred, None };

struct GateChoice {
    std::string gate;  ///< empty with `GateSource::None`
    GateSource source = GateSource::None;
};

/// The gate of a run, the first that is not blank of: the override as given; the task's
/// `gate`, trimmed; the stanza's `gate`, trimmed; the gate
/// inferred from the manifests on the repository's default branch (`infer_gate`). None of
/// them gives an empty gate. `op` may be null (no operator.toml). Never fails.
GateChoice choose_gate(const workspace::Workspace& ws, const operator_::Operator* op, std::string_view repo,
                       const RunInputs& in);

/// The whole RunOptions of a run of `repo` (`op` null: no operator.toml): `RunOptions::make`
/// with
/// - the mode, prompt, task, model pin, sandbox, run id and gate slots of `in`;
/// - the gate of `choose_gate` (possibly empty: the caller refuses a run without one);
/// - the ladder `operator_::resolved_ladder` gives (the default ladder without
///   operator.toml), its floor `in.ladder_floor` when that is not blank;
/// - the siblings, claude program, budget, iteration cap and time limits of `in`, else of the
///   configuration;
/// - the repository's remote URL (`remote::remote_url`) as the push remote when a push is
///   wanted and as the sync remote when `[remote] sync` (never without operator.toml), the
///   forge of that URL, `pr` from `in.pr` or the stanza, auto-merge;
/// - the stanza's Ollama opt-in, `[ollama] models` and the `[proposals]` policy, so that
///   nothing of the run reads operator.toml again.
/// Never fails: every lookup that fails leaves its field to its fallback.
RunOptions build_options(const workspace::Workspace& ws, const operator_::Operator* op, std::string_view repo,
                         RunInputs in);

}  // namespace tolvo::run
