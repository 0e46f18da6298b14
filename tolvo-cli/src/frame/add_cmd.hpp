#pragma once
// Registering a repository (`tolvo add`) and listing the registered ones (`tolvo list`).
#include "config/workspace.hpp"
#include "frame/cli.hpp"

namespace tolvo::frame {

/// `tolvo add`: registers a repository.
void cmd_add(Workspace& ws, const cli::AddArgs& args);
/// `tolvo list`: the registered repositories with their origins.
void cmd_list(Workspace& ws, const cli::ListArgs& args);

}  // namespace tolvo::frame
