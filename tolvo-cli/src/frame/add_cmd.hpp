#pragma once
// Registering a repository (`tolvo add`) and listing the registered ones (`tolvo list`).
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// `tolvo add`: registers a repository.
void cmd_add(Workspace& ws, const cli::AddArgs& args, Console io);
/// `tolvo list`: the registered repositories with their origins.
void cmd_list(Workspace& ws, const cli::ListArgs& args, Console io);

}  // namespace tolvo::frame
