// The track-spec check: a track's body is the spec every descendant's run receives, and it
// is expected to carry four sections.
#include "track.hpp"

#include "text.hpp"

namespace tolvo::track {
namespace {

using text::ascii_lower;

}  // namespace

std::vector<std::string> headings(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view line : text::lines(text)) {
        line = text::trim(line);
        if (line.starts_with('#')) {
            line.remove_prefix(line.find_first_not_of('#') == std::string_view::npos ? line.size()
                                                                                     : line.find_first_not_of('#'));
            out.push_back(ascii_lower(text::trim(line)));
        }
    }
    return out;
}

std::vector<std::string> missing_sections(std::string_view body) {
    const std::vector<std::string> found = headings(body);
    std::vector<std::string> missing;
    for (std::string_view section : TRACK_SECTIONS) {
        const std::string want = ascii_lower(section);
        bool present = false;
        for (const auto& h : found) present = present || h.starts_with(want);
        if (!present) missing.emplace_back(section);
    }
    return missing;
}

}  // namespace tolvo::track
