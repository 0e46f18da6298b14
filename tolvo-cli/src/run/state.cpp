/*
 * Builds the state of a run and writes its progress counters through to the run's record on disk.
 */
#include "run/state.hpp"

#include <utility>

#include <fmt/core.h>

#include "error.hpp"
#include "records/record_dir.hpp"

namespace tolvo::run {

// Members are initialised in the order the struct declares them, so `repo` and `run_dir` must stay
// declared before `work_dir`, and `options` before `task`, which read them.
RunState::RunState(RunOptions options_, std::string repo_, workspace::Workspace workspace_, RunRecord record_,
                   std::filesystem::path run_dir_, Ladder ladder_)
    : options(std::move(options_)),
      repo(std::move(repo_)),
      record(std::move(record_)),
      run_dir(std::move(run_dir_)),
      work_dir(run_dir / repo),
      ladder(std::move(ladder_)),
      task(options.task),
      workspace(std::move(workspace_)) {}

void checkpoint(RunState& state) noexcept {
    try {
        // The state's counters are the source: a value set directly in these three record fields
        // is overwritten here.
        state.record.iteration = state.iterations;
        state.record.commits = state.commits;
        state.record.cost_usd = state.cost_usd;
        state.record.save(state.run_dir);
    } catch (const std::exception& e) {
        record::log(state.run_dir, fmt::format("checkpoint not saved: {}", to_error(e).message()));
    } catch (...) {
        record::log(state.run_dir, "checkpoint not saved: unknown error");
    }
}

}  // namespace tolvo::run
