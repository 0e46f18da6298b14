#pragma once
// `tolvo plan`: the one attended command. It hands the terminal to an interactive `claude`
// session in the repository's checkout, where the person and the model agree on a spec and
// file it as a tree of tasks with `tolvo task new`; then it reports what was filed and keeps a
// report line of the session.
#include <string>
#include <string_view>

#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

namespace plan {

/// The session's program: `claude_bin`, except that its default "claude" gives way to
/// `env_value` (TOLVO_CLAUDE_BIN's, null when unset) when that is not blank.
std::string program(std::string_view claude_bin, const char* env_value);

/// The session's model: `model_flag` trimmed when it is not blank; else `[models] plan` of
/// operator.toml, trimmed, a missing or broken file counting as all defaults ("fable"). May
/// be empty. Never fails.
std::string model(const Workspace& ws, std::string_view model_flag);

/// The whole session (the handler's flow). Throws Error "--assignee must be `tolvo` (the loop
/// works them) or `human` (drafts)", the registry's "no such repository `{}` — register it
/// with `tolvo add {}`", "{repo}'s checkout is missing at {path}" (no `.git` there) or
/// "spawning {program}" over the cause when the program cannot be started or waited for;
/// after that nothing fails: a report line that cannot be written is a warning, and a session
/// that ended badly is told on `io.err` after the receipt. While the session runs, the
/// terminal's interrupt and quit keys reach the model's program alone: a Ctrl-C meant for it
/// must not end this command and lose the receipt of what it filed.
void run_session(Workspace& ws, const cli::PlanArgs& args, Console io);

}  // namespace plan

/// `tolvo plan`: `plan::run_session`.
void cmd_plan(Workspace& ws, const cli::PlanArgs& args, Console io);

}  // namespace tolvo::frame
