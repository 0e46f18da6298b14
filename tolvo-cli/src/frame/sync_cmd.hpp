#pragma once
// `tolvo sync`: brings each registered checkout up from its remote.
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// `tolvo sync`: fast-forwards from the remotes.
void cmd_sync(Workspace& ws, const cli::SyncArgs& args, Console io);

}  // namespace tolvo::frame
