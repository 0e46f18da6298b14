#include "marker.hpp"

#include <array>
#include <utility>

#include "text.hpp"

namespace tolvo::run {

std::string final_marker(std::string_view message) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMarkers{{
        {"BLOCKED:", "blocked"},
        {"WONTFIX:", "wontfix"},
        {"NEEDS:", "needs"},
    }};
    const std::string_view rest = text::trim_start(message);
    for (const auto& [marker, word] : kMarkers) {
        if (rest.size() < marker.size()) continue;
        std::string head(rest.substr(0, marker.size()));
        for (char& c : head) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        if (head == marker) return std::string(word);
    }
    return {};
}

}  // namespace tolvo::run
