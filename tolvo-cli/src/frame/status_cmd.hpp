#pragma once
// `tolvo status`: one screen of what the operator is doing and what waits for the person.
// It only reads: it runs beside a daemon, a loop or a run and shows the state it finds.
#include <string>
#include <vector>

#include "clock.hpp"
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// The status screen of `repos` (every registered repository, in name order, when empty) as
/// it stands at `now`, every line ended by a line feed: the configuration warning, the daemon,
/// the runs of today and in flight, one table row per repository with what the loop would
/// take next (the loop's own choice), the task kinds that keep escalating, and what waits for
/// review. Everything is read before anything is returned. Creates, changes and removes
/// nothing: no store, memory file or directory, no task reconciled, no stale lock cleared.
/// Throws Error "no such repository `{}`" for the first named repository that is not
/// registered with a checkout inside a git repository; any other failure (a record, a task
/// file, TODO.md or operator.toml that cannot be read) only reduces what is counted or shown.
std::string status_screen(const Workspace& ws, const std::vector<std::string>& repos,
                          clock::Timestamp now = clock::now());

/// `tolvo status`: prints `status_screen` whole; on a terminal the control characters of
/// text from files (titles, TODO.md items, prompts) are shown, never obeyed.
void cmd_status(Workspace& ws, const cli::StatusArgs& args, Console io);

}  // namespace tolvo::frame
