/*
 * Writes numbered run records to disk and fills a record's list of turns.
 */
#include "support/record_series.hpp"

#include <cstdint>

#include <fmt/core.h>

#include "records/record_dir.hpp"

namespace tolvo::testing {

std::filesystem::path save_nth(const std::filesystem::path& home, RunRecord rec, int n) {
    rec.id = fmt::format("{:016x}", n);
    // For n = 75 the id ends in 4b and the time is 00:01:15; times stay valid up to n = 3599, as
    // the hour is fixed.
    rec.created_at = fmt::format("2026-01-01T00:{:02}:{:02}Z", n / 60, n % 60);
    std::filesystem::path dir = record::run_dir(home, rec.id);
    std::filesystem::create_directories(dir);
    rec.save(dir);
    return dir;
}

void set_turns(RunRecord& rec, const std::vector<std::string>& models) {
    rec.turns.clear();
    for (const auto& m : models) {
        Turn t;
        t.n = static_cast<std::uint32_t>(rec.turns.size() + 1);
        t.model = m;
        rec.turns.push_back(t);
    }
}

}  // namespace tolvo::testing
