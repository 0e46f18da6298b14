#pragma once
// The track-spec check: which expected sections a track's body lacks, judged by headings.
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::track {

/// The sections a track's spec is expected to have, in order.
inline constexpr std::string_view TRACK_SECTIONS[] = {"Goal", "Acceptance", "Out of scope", "Design"};

/// The headings of a markdown text in order: each line (a trailing "\r" removed) that,
/// trimmed, begins with "#", as the rest after its "#"s, trimmed and ASCII lower-cased.
std::vector<std::string> headings(std::string_view text);

/// The names of TRACK_SECTIONS, in order, that no heading of `body` starts with (ASCII
/// case-insensitive). Empty when nothing is missing.
std::vector<std::string> missing_sections(std::string_view body);

}  // namespace tolvo::track
