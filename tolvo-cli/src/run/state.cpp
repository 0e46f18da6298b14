#include "run/state.hpp"

#include <utility>

namespace tolvo::run {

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

}  // namespace tolvo::run
