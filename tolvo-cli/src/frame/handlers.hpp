#pragma once
// One handler per command. The dispatcher calls exactly one of them with the workspace it
// built; a handler writes its results to standard output and throws tolvo::Error on failure.
#include "frame/cli.hpp"

namespace tolvo::workspace {
struct Workspace;
}
namespace tolvo {
using workspace::Workspace;
}

namespace tolvo::main {

/// `tolvo add`: registers a repository.
void cmd_add(Workspace& ws, const cli::AddArgs& args);
/// `tolvo list`: the registered repositories with their origins.
void cmd_list(Workspace& ws, const cli::ListArgs& args);
/// `tolvo forget`: hands a repository back.
void cmd_forget(Workspace& ws, const cli::ForgetArgs& args);
/// `tolvo adopt`: migrates a bare-origin workspace to local checkouts.
void cmd_adopt(Workspace& ws, const cli::AdoptArgs& args);
/// `tolvo config`: reads or edits a `[repos.<name>]` stanza.
void cmd_config(Workspace& ws, const cli::ConfigArgs& args);
/// `tolvo status`: the one-screen overview.
void cmd_status(Workspace& ws, const cli::StatusArgs& args);
/// `tolvo sync`: fast-forwards from the remotes.
void cmd_sync(Workspace& ws, const cli::SyncArgs& args);
/// `tolvo run`: one run to completion.
void cmd_run(Workspace& ws, const cli::RunArgs& args);
/// `tolvo task …`: the work list.
void task_command(Workspace& ws, const cli::TaskCommand& cmd);
/// `tolvo loop`: works the queues pass after pass.
void cmd_loop(Workspace& ws, const cli::LoopArgs& args);
/// `tolvo triage`: one triage run.
void cmd_triage(Workspace& ws, const cli::TriageArgs& args);
/// `tolvo plan`: the attended planning session.
void cmd_plan(Workspace& ws, const cli::PlanArgs& args);
/// `tolvo merge`: lands a reviewed branch.
void cmd_merge(Workspace& ws, const cli::MergeArgs& args);
/// `tolvo runs`: recent runs.
void cmd_runs(Workspace& ws, const cli::RunsArgs& args);
/// `tolvo log`: a run's log.
void cmd_log(Workspace& ws, const cli::LogArgs& args);
/// `tolvo transcript`: what the model said and did.
void cmd_transcript(Workspace& ws, const cli::TranscriptArgs& args);
/// `tolvo watch`: follows a run's log.
void cmd_watch(Workspace& ws, const cli::WatchArgs& args);
/// `tolvo daemon`: the scheduled operator.
void cmd_daemon(Workspace& ws, const cli::DaemonArgs& args);
/// `tolvo doctor`: checks every repository's setup.
void cmd_doctor(Workspace& ws, const cli::DoctorArgs& args);
/// `tolvo gc`: reaps and strips run directories.
void cmd_gc(Workspace& ws, const cli::GcArgs& args);
/// `tolvo cancel`: asks a run to stop.
void cmd_cancel(Workspace& ws, const cli::CancelArgs& args);
/// `tolvo usage`: consumption per task.
void cmd_usage(Workspace& ws, const cli::UsageArgs& args);
/// `tolvo metrics`: rates per kind and effort.
void cmd_metrics(Workspace& ws, const cli::MetricsArgs& args);
/// `tolvo bench`: canary tasks on one rung.
void cmd_bench(Workspace& ws, const cli::BenchArgs& args);
/// `tolvo route`: the router's decision, and policy edits.
void cmd_route(Workspace& ws, const cli::RouteArgs& args);
/// `tolvo db …`: the model store.
void cmd_db(Workspace& ws, const cli::DbCommand& cmd);
/// `tolvo learn`: the per-model report.
void cmd_learn(Workspace& ws, const cli::LearnArgs& args);
/// `tolvo ollama …`: the Ollama commands.
void cmd_ollama(Workspace& ws, const cli::OllamaCommand& cmd);

}  // namespace tolvo::main
