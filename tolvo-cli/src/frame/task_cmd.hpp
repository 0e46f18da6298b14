#pragma once
// `tolvo task`: the person's hand on a repository's work list. Every subcommand runs inside
// one frame (the repository must be registered with a git checkout; operator.toml is loaded
// when it can be) and prints its results on the frame's output stream.
#include <iosfwd>

#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::taskcmd {

/// Runs one `tolvo task` line: the repository check ("no such repository `{repo}`"), the
/// optional operator.toml, then the subcommand. Throws the subcommand's Error.
void run(workspace::Workspace& ws, const cli::TaskCommand& cmd, std::ostream& out, std::ostream& err);

}  // namespace tolvo::taskcmd

namespace tolvo::frame {

/// `tolvo task …`: the work list.
void task_command(Workspace& ws, const cli::TaskCommand& cmd, Console io);

}  // namespace tolvo::frame
