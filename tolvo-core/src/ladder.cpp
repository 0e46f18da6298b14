#include "ladder.hpp"

#include <algorithm>

#include "text.hpp"

namespace tolvo::ladder {

bool is_free(std::string_view id) {
    std::string_view t = text::trim(id);
    auto colon = t.find(':');
    return colon != std::string_view::npos && t.substr(0, colon) == "ollama";
}

LadderConfig normalize(LadderConfig config) {
    auto& rungs = config.rungs;
    if (std::none_of(rungs.begin(), rungs.end(), [](const std::string& r) { return is_free(r); })) {
        return config;
    }
    std::erase_if(rungs, [](const std::string& r) { return is_free(r); });
    if (rungs.empty()) rungs = LadderConfig::default_rungs();
    bool on_ladder = std::find(rungs.begin(), rungs.end(), config.start) != rungs.end();
    if (is_free(config.start) || !on_ladder) config.start = rungs.front();
    if (is_free(config.ceiling)) config.ceiling.clear();
    if (is_free(config.floor)) config.floor.clear();
    return config;
}

}  // namespace tolvo::ladder
