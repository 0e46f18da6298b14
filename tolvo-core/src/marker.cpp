/*
 * Maps the opening marker of a message to a lower-case outcome word by comparing prefixes.
 */
#include "marker.hpp"

#include <array>
#include <utility>

#include "text.hpp"

namespace tolvo::marker {

std::string final_marker(std::string_view message) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMarkers{{
        {"BLOCKED:", "blocked"},
        {"WONTFIX:", "wontfix"},
        {"NEEDS:", "needs"},
    }};
    const std::string_view rest = text::trim_start(message);
    for (const auto& [marker, word] : kMarkers) {
        // The colon belongs to the marker: "Blocked: no key" gives "blocked", "Blocked by a key"
        // gives nothing.
        if (rest.size() >= marker.size() && text::ascii_iequals(rest.substr(0, marker.size()), marker)) {
            return std::string(word);
        }
    }
    return {};
}

}  // namespace tolvo::marker
