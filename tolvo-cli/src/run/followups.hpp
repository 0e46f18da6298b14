#pragma once
// Filing what a run's final message asked for: `NEXT:` lines as proposals for a person (or,
// by the [proposals] policy, for the loop), `SUBTASK:` lines as children of the run's task.
// Nothing here stops a run: every follow-up that cannot be filed is one line of the run's log.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/operator.hpp"
#include "followup.hpp"
#include "task.hpp"

namespace tolvo::record {
struct RunRecord;
}

namespace tolvo::run {

/// Files the `NEXT:` lines of `final_text` in `repo`'s task store, skipping a title whose
/// slug an undone task (wontfix included) already has; hands small enough work of the kinds
/// `policy` lists to the loop. A title run `rec` filed already (a close-out cut short after
/// filing it) is not filed again and counts as filed. Logs each outcome under `run_dir`.
/// Gives the filed ids in order; never fails.
std::vector<std::string> file_proposals(const std::filesystem::path& home, std::string_view repo,
                                        const std::filesystem::path& run_dir, const record::RunRecord& rec,
                                        std::string_view final_text, const operator_::Proposals& policy);

/// Files `subtasks` as children of `parent`, each after the one filed before it, skipping a
/// title whose slug an undone sibling already has. A child run `run_id` filed already (a
/// close-out cut short) is not filed again, counts as filed, and the next waits on it. Logs
/// each outcome under `run_dir`. Gives the filed ids in order; never fails.
std::vector<std::string> file_subtasks(const std::filesystem::path& home, std::string_view repo,
                                       const std::filesystem::path& run_dir, std::string_view run_id,
                                       const Task& parent, const std::vector<followup::FollowUp>& subtasks);

}  // namespace tolvo::run
