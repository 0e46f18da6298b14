/*
 * Supplies a run's starting options, taking the claude program's name from the environment and the
 * stop token from the process; an unusable name falls back to "claude".
 */
#include "run/options.hpp"

#include <cstdlib>

#include "base/signals.hpp"
#include "text.hpp"

namespace tolvo::run {

std::string claude_bin_from(const char* value) {
    if (value == nullptr) return "claude";
    std::string_view v(value);
    if (!text::is_utf8(v) || text::trim(v).empty()) return "claude";
    return std::string(v);
}

RunOptions RunOptions::make() {
    RunOptions o;
    o.claude_bin = claude_bin_from(std::getenv("TOLVO_CLAUDE_BIN"));
    o.stop = signals::work_stop_token();
    return o;
}

}  // namespace tolvo::run
