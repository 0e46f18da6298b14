#pragma once
// The mode of a run: what the run is for. Its word is its only external form (the run
// record's `mode`, the statistics bucket of a run without a task, the `[models]` start key).
#include <optional>
#include <string_view>

namespace tolvo {

enum class RunMode { Prompt, Task, Triage, Fix, Incident };

namespace runmode {

/// The mode of `word`: prompt, task, triage (also scout), fix or incident, compared exactly;
/// nothing for any other text (callers report "unknown mode `{}`").
std::optional<RunMode> parse(std::string_view word);

/// The mode's word: "prompt", "task", "triage", "fix" or "incident".
std::string_view word(RunMode mode);

}  // namespace runmode
}  // namespace tolvo
