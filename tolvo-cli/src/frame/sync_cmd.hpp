#pragma once
// `tolvo sync`: brings each registered checkout up from its remote.
#include "config/workspace.hpp"
#include "frame/cli.hpp"

namespace tolvo::frame {

/// `tolvo sync`: fast-forwards from the remotes.
void cmd_sync(Workspace& ws, const cli::SyncArgs& args);

}  // namespace tolvo::frame
