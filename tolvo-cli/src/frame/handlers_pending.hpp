#pragma once
// The commands whose flows are not built yet: each handler refuses with one line that says so.
// A flow that is built moves its handler into a header and source file of its own.
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// `tolvo triage`: one triage run.
void cmd_triage(Workspace& ws, const cli::TriageArgs& args, Console io);
/// `tolvo plan`: the attended planning session.
void cmd_plan(Workspace& ws, const cli::PlanArgs& args, Console io);

}  // namespace tolvo::frame
