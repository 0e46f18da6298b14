#pragma once
// `tolvo daemon`: the scheduled operator's command flow.
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// `tolvo daemon`: the scheduled operator.
void cmd_daemon(Workspace& ws, const cli::DaemonArgs& args, Console io);

}  // namespace tolvo::frame
