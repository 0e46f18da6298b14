#pragma once
// `tolvo run`: one registered repository worked to completion in the foreground.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"
#include "records/record.hpp"
#include "run/options.hpp"
#include "run/options_build.hpp"

namespace tolvo::frame {

/// The run options of `tolvo run` with `args`: the mode (`--mode`, else task mode when
/// `--task` names a task, else prompt mode) and its input checked, the task found (the task
/// list's warnings written to `warnings` as "warning: {}" lines), the gate chosen as a queued
/// run's is (`--gate`, the task's, the repository's configured one, the inferred one; where
/// it came from into `gate_source` when given), and the settings taken from the flags,
/// operator.toml (when it loads) and the repository's remote, with the iteration cap and the
/// budget clamped. Throws Error "unknown mode `{}`", the refusal of `--task` beside another
/// mode, the input messages, "no task `{}` in {}" or the no-gate message.
RunOptions run_options(const workspace::Workspace& ws, const cli::RunArgs& args, std::ostream& warnings,
                       run::GateSource* gate_source = nullptr);

/// "starting run against {repo} (gate: {gate})", with ", inferred" after the gate when it was
/// inferred from the repository's manifests.
std::string start_line(std::string_view repo, const std::string& gate, run::GateSource source);

/// "{id} — {status} · {commits} commits[ pushed {branch}] · {models joined by " → "}".
std::string summary_line(const RunRecord& rec);

/// How the person reviews the run: the request's address; for a branch pushed to the remote,
/// the fetch-and-switch line; for one only published into `checkout` (the registered
/// checkout, "<your checkout>" when empty), the switch line; nothing for an unpublished run.
std::optional<std::string> review_hint(const RunRecord& rec, const std::string& checkout);

/// `tolvo run`: one run to completion, then the loop memory (task mode), the notification,
/// the summary line and the review hint. Succeeds whatever the run's status, except that a
/// stop event (Ctrl-C, SIGTERM, SIGHUP), which ends the turn or gate in flight and closes the
/// run cancelled, ends the command with QuietExit 130 once the summary line is out.
void cmd_run(Workspace& ws, const cli::RunArgs& args, Console io);

}  // namespace tolvo::frame
