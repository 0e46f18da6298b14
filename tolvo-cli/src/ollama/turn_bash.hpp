#pragma once
// The Bash tool of an Ollama turn: one command line through the run's command interpreter in
// the work checkout, its output kept as far as a tool result can show it. The command never
// outlives its call: it runs in a process group of its own, is killed at its time limit, and
// whatever it leaves running is killed once its output is drained (at most 2 s more), so a
// `server &` holds neither the turn nor the machine. Tokens and keys stay out of its
// environment.
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "ollama/turn_tools.hpp"

namespace tolvo::ollama_turn {

/// How long a command may run, and how long its output is read once it has ended.
struct BashLimits {
    std::chrono::milliseconds run{std::chrono::seconds(600)};
    std::chrono::milliseconds drain{std::chrono::seconds(2)};
};

/// The variables a command does not get: credentials of the model services and of the run's
/// pushes, and git's repository overrides.
const std::vector<std::string>& bash_env_removed();

/// Runs `command` of `input` as `shell flag command` in `checkout` (standard input from the
/// null device). The result: the standard output, then the standard error when it is not blank
/// (on a line of its own), decoded lossily and clipped; "(no output)" for a blank success;
/// "{output}\n(exit {n|by signal})" for a failure, "{output}\n(killed after {n}s)" at the time
/// limit and "{output}\n(stopped)" on `stop`, each with the error flag. "command is empty",
/// "command holds a NUL character", "cannot start the shell: {}" and "waiting for the shell:
/// {}" run nothing or end without output.
ToolOutcome tool_bash(const std::filesystem::path& checkout, const std::filesystem::path& shell,
                      std::string_view shell_flag, const json::Value& input, std::stop_token stop = {},
                      const BashLimits& limits = {});

}  // namespace tolvo::ollama_turn
