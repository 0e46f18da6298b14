#pragma once
// `tolvo run`: one registered repository worked to completion in the foreground.
#include <iosfwd>

#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "run/options.hpp"

namespace tolvo::main {

/// The run options of `tolvo run` with `args`: the mode and its input checked, the task
/// found (the task list's warnings written to `warnings` as "warning: {}" lines), the gate
/// chosen, and the settings taken from the flags, operator.toml (when it loads) and the
/// repository's remote, with the iteration cap and the budget clamped. Throws Error "unknown
/// mode `{}`", the input messages, "no task `{}` in {}" or the no-gate message.
RunOptions run_options(const workspace::Workspace& ws, const cli::RunArgs& args, std::ostream& warnings);

/// `tolvo run`: one run to completion.
void cmd_run(Workspace& ws, const cli::RunArgs& args);

}  // namespace tolvo::main
