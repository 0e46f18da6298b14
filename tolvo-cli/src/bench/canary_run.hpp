#pragma once
// A canary's repository and its run through the real run engine, and what the run came to.
#include <filesystem>
#include <string_view>

#include "bench/canaries.hpp"
#include "config/knowledge_files.hpp"
#include "config/workspace.hpp"
#include "records/record.hpp"

namespace tolvo::bench {

/// Creates `<repos>/<name>` as a git repository on `main` holding the canary's files in one
/// commit "canary {name}" by `bench`; returns its path. Throws "building canary {name}" over
/// the cause ("nothing committed" when the commit step found nothing to commit).
std::filesystem::path build_canary(const std::filesystem::path& repos, const Canary& canary);

/// The result of a canary whose run finished with `rec` (its run directory `run_dir` holds
/// the log the detail may come from). Never fails.
knowledge::CanaryResult canary_result(const Canary& canary, const RunRecord& rec, const std::filesystem::path& run_dir);

/// Runs one canary registered in the scratch workspace `scratch` on `rung` and gives its
/// result. A run that cannot be carried out becomes a result with status "error" and the
/// failure as its error. Never fails.
knowledge::CanaryResult run_canary(const Workspace& scratch, const Canary& canary, std::string_view rung);

}  // namespace tolvo::bench
