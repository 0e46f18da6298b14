#pragma once
// Proposals nobody acted on: tasks the runner filed for a person that have waited longer than
// `[proposals] stale_days` are closed, so the list a person reads stays worth reading.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "clock.hpp"

namespace tolvo::queue {

/// Sets every proposal of `repo` (`task::is_proposal`) created strictly before `now` less
/// `stale_days` days to wontfix, in list order, with the note "stale: proposed {date} and
/// never promoted or dismissed in {stale_days} days" ({date}: the first ten characters of
/// `created`). Gives the ids closed; a task whose change fails keeps its status and is left
/// out, as is one whose `created` does not parse. Closes nothing when `stale_days` is 0 or the
/// cutoff lies before the earliest time the clock can hold. Never fails.
std::vector<std::string> close_stale_proposals(const std::filesystem::path& home, std::string_view repo,
                                               std::uint64_t stale_days, clock::Timestamp now);

}  // namespace tolvo::queue
