#pragma once
// Run records written straight to a home, for the tests that read many of them back.
#include <filesystem>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace tolvo::testing {

/// Saves `rec` as the `n`th of a series under `home`: id `n` in hex and a creation time `n`
/// seconds into 2026, so each is newer than the one before. Returns its run directory.
std::filesystem::path save_nth(const std::filesystem::path& home, RunRecord rec, int n);

/// Replaces the record's turns with one turn per model, numbered from 1.
void set_turns(RunRecord& rec, const std::vector<std::string>& models);

}  // namespace tolvo::testing
