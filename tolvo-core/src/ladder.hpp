#pragma once
// The model ladder's settings: the models a run may climb, cheapest first, where it starts,
// how high it may go and how patient it is. Free (Ollama) models stay off a ladder unless a
// repository opted in to them; `normalize` is that cleaning.
#include <cstdint>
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

}  // namespace tolvo::ladder

namespace tolvo {
using ladder::LadderConfig;
}  // namespace tolvo
