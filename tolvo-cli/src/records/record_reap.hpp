#pragma once
// Reaping runs whose driver died, and stripping old finished run directories.
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "records/record.hpp"
#include "records/record_dir.hpp"

namespace tolvo::record {

/// The detail a reaped record gets.
inline constexpr std::string_view kStaleDetail = "stale: the driving process is gone (crash or reboot mid-run)";

/// Marks every "running" record of `runs_dir` whose driver is gone as failed (killing its
/// model child first when that is provably the recorded process) and saves it. Returns the
/// records reaped, as saved, in directory order; records too large to read go into
/// `oversized` when one is given. Never fails.
std::vector<RunRecord> reap_stale(const std::filesystem::path& runs_dir, Oversized* oversized = nullptr);
/// Leaves the newest `keep` runs and every running run whole; strips the other run
/// directories down to run.json, log.txt and transcript.jsonl without following symlinks.
/// Returns how many runs lost at least one entry; records too large to read go into
/// `oversized` when one is given. Never fails.
std::size_t strip_finished(const std::filesystem::path& runs_dir, std::size_t keep, Oversized* oversized = nullptr);

}  // namespace tolvo::record
