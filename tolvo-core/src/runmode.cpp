/*
 * Converts between run modes and their words. The two directions are not exact inverses: "scout"
 * parses to Triage, which is written back as "triage".
 */
#include "runmode.hpp"

namespace tolvo::runmode {

std::optional<RunMode> parse(std::string_view w) {
    if (w == "prompt") return RunMode::Prompt;
    if (w == "task") return RunMode::Task;
    if (w == "triage" || w == "scout") return RunMode::Triage;
    if (w == "fix") return RunMode::Fix;
    if (w == "incident") return RunMode::Incident;
    return std::nullopt;
}

std::string_view word(RunMode mode) {
    switch (mode) {
    case RunMode::Prompt: return "prompt";
    case RunMode::Task: return "task";
    case RunMode::Triage: return "triage";
    case RunMode::Fix: return "fix";
    case RunMode::Incident: return "incident";
    }
    // Reached only by a value that is none of the enumerators.
    return "prompt";
}

}  // namespace tolvo::runmode
