#pragma once
// The model ladder's settings: the models a run may climb, cheapest first, where it starts,
// how high it may go and how patient it is. Free (Ollama) models stay off a ladder unless a
// repository opted in to them; `normalize` is that cleaning.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::ladder {

/// The ladder settings of one run. A default-constructed value is the default ladder.
struct LadderConfig {
    /// Model ids, cheapest first (Claude aliases or full ids, or `ollama:` ids).
    std::vector<std::string> rungs = default_rungs();
    /// The start model; it need not be one of the rungs.
    std::string start = "sonnet";
    /// The model above which the ladder never climbs; empty means the top rung.
    std::string ceiling;
    /// A model the start rung is never below; empty means none.
    std::string floor;
    /// Unproductive turns at one rung before a climb.
    std::uint32_t patience = 2;

    /// "haiku", "sonnet", "opus".
    static std::vector<std::string> default_rungs() { return {"haiku", "sonnet", "opus"}; }
    /// Rungs haiku, sonnet, opus; start sonnet; no ceiling; no floor; patience 2.
    static LadderConfig defaults() { return LadderConfig{}; }

    bool operator==(const LadderConfig&) const = default;
};

/// True when `id`, trimmed of white space, has a colon and the text before the first colon
/// is exactly "ollama" (a free model served by Ollama).
bool is_free(std::string_view id);

/// `config` without free models. When no rung is free it comes back unchanged (even a free
/// start, ceiling or floor stays). Otherwise free rungs are dropped (order kept; none left
/// gives haiku, sonnet, opus), a start that is free or not exactly one of the rungs becomes
/// the first rung, and a free ceiling or floor is emptied. Never fails.
LadderConfig normalize(LadderConfig config);

/// The index of the first rung exactly equal to `name` trimmed; when none is, the last index
/// (0 without rungs).
std::size_t index_of(const std::vector<std::string>& rungs, std::string_view name);

/// The index of the ceiling rung: `index_of` the trimmed ceiling when it is not empty (a
/// ceiling off the ladder means the top rung), else the last index (0 without rungs).
std::size_t ceiling_index(const LadderConfig& config);

/// The rung a run of `effort` starts on: the start model's index (the top rung when it is off
/// the ladder); effort "small" (trimmed, any ASCII case) gives 0, "large" one rung higher;
/// raised to the floor when the floor is on the ladder; never above the ceiling.
std::size_t start_rung(const LadderConfig& config, std::string_view effort);

/// The ladder state of one run: where it stands, how many turns at this rung bought nothing,
/// and how often it climbed because of them. A pin turns the ladder off.
class Ladder {
public:
    /// The ladder at its start rung for `effort`; a pin that is not blank (kept trimmed)
    /// fixes the ladder on that model.
    Ladder(LadderConfig config, std::string_view effort, std::string_view pin);

    /// The model to use now: the pin when pinned; else the rung at the index (the last rung
    /// when past the end); "sonnet" without rungs.
    std::string current() const;
    /// True when pinned, or when the index is at or above the ceiling rung.
    bool at_top() const;
    /// Counts one turn. Progress resets the unproductive count and gives the current model.
    /// Without progress the count grows; on reaching the patience the ladder climbs one rung
    /// (counted as a climb) and gives the new model, or gives nothing at the top (the count
    /// stays); below the patience it gives the current model.
    std::optional<std::string> record_turn(bool progress);
    /// Moves one rung up because the current rung cannot serve the run (not counted as a
    /// climb) and gives the new model; nothing, and no change, at the top.
    std::optional<std::string> step_aside();
    /// "model {} (pinned — the ladder is off)", or "model {} (ladder {}, patience {})" with
    /// the rungs up to the ceiling joined by " → ".
    std::string describe() const;

    const LadderConfig& config() const { return config_; }
    const std::string& pin() const { return pin_; }
    bool pinned() const { return !pin_.empty(); }
    std::size_t index() const { return index_; }
    std::uint32_t unproductive() const { return unproductive_; }
    /// Climbs made because of unproductive turns: the run's escalation count.
    std::uint32_t climbs() const { return climbs_; }

private:
    LadderConfig config_;
    std::string pin_;
    std::size_t index_ = 0;
    std::uint32_t unproductive_ = 0;
    std::uint32_t climbs_ = 0;
};

}  // namespace tolvo::ladder

namespace tolvo {
using ladder::Ladder;
using ladder::LadderConfig;
}  // namespace tolvo
