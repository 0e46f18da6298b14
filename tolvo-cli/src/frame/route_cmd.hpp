#pragma once
// `tolvo route`: the router's weights, its policy rows, and the decision it would make for a
// run of a repository, without running anything.
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// `tolvo route`: applies each `--set`, then each `--unset`, prints the policy table and, with
/// a repository, the ladder a run would climb and why. Throws the store's error, the `--set`
/// refusals (before the table), and "no task {} in {}" or "unknown mode `{}`" (after it).
void cmd_route(Workspace& ws, const cli::RouteArgs& args, Console io);

}  // namespace tolvo::frame
