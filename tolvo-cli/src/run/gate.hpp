#pragma once
// The gate: a repository's cheap build-and-test command, named by the person or inferred
// from the manifests committed on its default branch, and run in a run's work checkout under
// a time limit, its outcome reduced to a pass flag and the tail of its output.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::run {

struct RunState;

/// True when the tree of `rev` in the repository at `repo` holds `path`. Any failure (no
/// repository, a revision that does not resolve) counts as absent. Never fails.
bool exists_on_branch(const std::filesystem::path& repo, std::string_view rev, std::string_view path);

/// The gate inferred from the manifests on the tip of `repo`'s default branch
/// (pyproject.toml with or without uv.lock, Cargo.toml, go.mod, package.json, in that
/// order); the empty text when none is there or the repository cannot be examined.
/// Uncommitted files do not count. Never fails.
std::string infer_gate(const workspace::Workspace& ws, std::string_view repo);

/// The outcome of one gate run.
struct GateResult {
    bool passed = false;
    std::string output;    ///< at most 8000 characters
    bool stopped = false;  ///< a stop request ended it (or its wait for a slot): no verdict

    bool operator==(const GateResult&) const = default;
};

/// One gate run's inputs.
struct GateRun {
    std::string gate;                   ///< the command, given whole to the shell
    std::filesystem::path work;         ///< the work checkout it runs in
    std::uint64_t timeout_secs = 1800;  ///< the configured limit; 30 seconds at least
    /// The loop pass's gate slots: one permit is held while the gate runs; none: no wait.
    std::counting_semaphore<>* slots = nullptr;
    /// A stop request ends the gate (its whole process group) or its wait for a slot.
    std::stop_token stop;
};

/// `text` itself when it has at most 8000 characters (code points), else its last 8000.
std::string tail_output(std::string_view text);

/// The effective time limit of a gate: max(`configured`, 30) seconds.
std::uint64_t gate_limit_secs(std::uint64_t configured);

/// Runs the gate through the shell in the work checkout with standard input empty, its own
/// process group, and an environment without the git token, the forge and Ollama keys and
/// git's repository variables. A blank gate passes with "(no gate configured)" and starts
/// nothing. The output is standard output, "\n", standard error (lossily decoded), trimmed
/// and cut by `tail_output`; it passes exactly on exit status 0. Only the end of each stream
/// is held (a gate may print without end), and a line past `child::kMaxLine` keeps its first
/// part with `child::cut_note`. Whatever the gate left running in its process group ends
/// with it. Never fails: a gate that
/// cannot be started or waited for gives "the gate could not be run: {error}", one past its
/// limit is killed with its whole process group and gives "the gate was killed after {limit}s
/// — it must stay cheap", and one that a stop request ends is `stopped` with "the gate was
/// stopped".
GateResult run_gate(const GateRun& run);

/// The gate of the run in `state`: its options' gate, time limit, gate slots and stop, in its
/// work checkout.
GateRun gate_run(const RunState& state);

/// `run_gate` of `gate_run(state)`.
GateResult run_gate(const RunState& state);

/// `run_gate` under an explicit limit instead of the configured one with its floor.
GateResult run_gate_within(const GateRun& run, std::chrono::milliseconds limit);

}  // namespace tolvo::run
