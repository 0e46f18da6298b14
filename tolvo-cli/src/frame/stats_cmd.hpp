#pragma once
// `tolvo usage` and `tolvo metrics`: what the run records add up to.
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// `tolvo usage`: consumption per task.
void cmd_usage(Workspace& ws, const cli::UsageArgs& args, Console io);
/// `tolvo metrics`: rates per kind and effort.
void cmd_metrics(Workspace& ws, const cli::MetricsArgs& args, Console io);

}  // namespace tolvo::frame
