#pragma once
// The record commands: `runs`, `log`, `watch`, `transcript`, `gc` and `cancel`.
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// `tolvo runs`: recent runs.
void cmd_runs(Workspace& ws, const cli::RunsArgs& args, Console io);
/// `tolvo log`: a run's log.
void cmd_log(Workspace& ws, const cli::LogArgs& args, Console io);
/// `tolvo watch`: follows a run's log.
void cmd_watch(Workspace& ws, const cli::WatchArgs& args, Console io);
/// `tolvo transcript`: what the model said and did.
void cmd_transcript(Workspace& ws, const cli::TranscriptArgs& args, Console io);
/// `tolvo gc`: reaps and strips run directories.
void cmd_gc(Workspace& ws, const cli::GcArgs& args, Console io);
/// `tolvo cancel`: asks a run to stop.
void cmd_cancel(Workspace& ws, const cli::CancelArgs& args, Console io);

}  // namespace tolvo::frame
