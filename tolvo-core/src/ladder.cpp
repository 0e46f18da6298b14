/*
 * Picks the model a run uses and moves it up a list of rungs when turns bring no progress. Free
 * functions turn names into indexes: start_rung gives the Ladder constructor its first index, and
 * ceiling_index bounds both that start and each later step. After that index_ only rises, through
 * record_turn or step_aside, which share one unproductive count. normalize is not called here, so
 * a caller that wants free models removed runs it before building a Ladder.
 */
#include "ladder.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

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
    // Searched after the default rungs may have gone in, so the start is judged against the final
    // list. With rungs {ollama:x, opus} and start sonnet, the list becomes {opus} and the start
    // opus.
    bool on_ladder = std::find(rungs.begin(), rungs.end(), config.start) != rungs.end();
    if (is_free(config.start) || !on_ladder) config.start = rungs.front();
    if (is_free(config.ceiling)) config.ceiling.clear();
    if (is_free(config.floor)) config.floor.clear();
    return config;
}

std::size_t index_of(const std::vector<std::string>& rungs, std::string_view name) {
    std::string_view want = text::trim(name);
    for (std::size_t i = 0; i < rungs.size(); ++i) {
        if (rungs[i] == want) return i;
    }
    return rungs.empty() ? 0 : rungs.size() - 1;
}

std::size_t ceiling_index(const LadderConfig& config) {
    std::string_view ceiling = text::trim(config.ceiling);
    if (!ceiling.empty()) return index_of(config.rungs, ceiling);
    return config.rungs.empty() ? 0 : config.rungs.size() - 1;
}

std::size_t start_rung(const LadderConfig& config, std::string_view effort) {
    std::size_t index = index_of(config.rungs, config.start);
    std::string e = text::ascii_lower(text::trim(effort));
    if (e == "small") {
        index = 0;
    } else if (e == "large") {
        // This may step past the last rung; the final min brings it back.
        index += 1;
    }
    std::string_view floor = text::trim(config.floor);
    if (!floor.empty()) {
        // index_of would not do here: it maps an unknown name to the top rung, so a floor off the
        // ladder would push every start to the top.
        auto at = std::find(config.rungs.begin(), config.rungs.end(), floor);
        if (at != config.rungs.end()) {
            index = std::max(index, static_cast<std::size_t>(at - config.rungs.begin()));
        }
    }
    // The ceiling is applied last, so it wins over a higher floor.
    return std::min(index, ceiling_index(config));
}

Ladder::Ladder(LadderConfig config, std::string_view effort, std::string_view pin)
    : config_(std::move(config)), pin_(text::trim(pin)) {
    if (pin_.empty()) index_ = start_rung(config_, effort);
}

std::string Ladder::current() const {
    if (pinned()) return pin_;
    if (config_.rungs.empty()) return "sonnet";
    return config_.rungs[std::min(index_, config_.rungs.size() - 1)];
}

bool Ladder::at_top() const { return pinned() || index_ >= ceiling_index(config_); }

std::optional<std::string> Ladder::record_turn(bool progress) {
    if (progress) {
        unproductive_ = 0;
        return current();
    }
    // Stops at the maximum, since wrapping to 0 at the top rung would look like fresh patience.
    if (unproductive_ < std::numeric_limits<std::uint32_t>::max()) ++unproductive_;
    // With patience 2 the first unproductive turn stays and the second climbs; patience 0 acts
    // like 1, because the count is already raised.
    if (unproductive_ < config_.patience) return current();
    if (at_top()) return std::nullopt;
    ++index_;
    ++climbs_;
    unproductive_ = 0;
    return current();
}

std::optional<std::string> Ladder::step_aside() {
    if (at_top()) return std::nullopt;
    ++index_;
    unproductive_ = 0;
    return current();
}

std::string Ladder::describe() const {
    if (pinned()) return "model " + pin_ + " (pinned — the ladder is off)";
    // Without rungs ceiling_index is 0, so the size bound keeps first() from taking one element of
    // an empty span.
    const std::size_t shown = std::min(config_.rungs.size(), ceiling_index(config_) + 1);
    const std::string rungs = text::join(std::span(config_.rungs).first(shown), " → ");
    return "model " + current() + " (ladder " + rungs + ", patience " + std::to_string(config_.patience) + ")";
}

}  // namespace tolvo::ladder
