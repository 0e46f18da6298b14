#pragma once
// The texts a run hands its model: the system preamble every turn carries, and the prompts
// the iteration loop writes itself (a failing gate's output, an incident's evidence).
#include <string>
#include <string_view>

namespace tolvo::prompt {

/// The system preamble: the unattended-run rules and the reply protocol (BLOCKED:, WONTFIX:,
/// NEEDS:, NEXT:, SUBTASK:). With `git_on_path` false the paragraph that asks for commits is
/// replaced by the one that asks to leave the change in the working tree.
std::string system_preamble(bool git_on_path);

/// "The gate command `{gate}` is failing. Fix it. Output:\n\n{output}"
std::string gate_failing(std::string_view gate, std::string_view output);

/// The first prompt of an incident run, with `evidence` between its <evidence> markers.
std::string incident(std::string_view evidence);

/// `text` as one POSIX shell word: in single quotes, each single quote inside written as
/// '\''; nothing else escaped. The one quoting of a text put into a shell line (the hooks
/// tolvo writes, a command shown to the person).
std::string shell_quote(std::string_view text);

}  // namespace tolvo::prompt
