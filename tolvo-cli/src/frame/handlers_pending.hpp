#pragma once
// The commands whose flows are not built yet: each handler refuses with one line that says so.
// A flow that is built moves its handler into a header and source file of its own.
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// `tolvo status`: the one-screen overview.
void cmd_status(Workspace& ws, const cli::StatusArgs& args, Console io);

}  // namespace tolvo::frame
