#pragma once
// `tolvo triage`: one unattended triage run of a repository, started by hand. The run
// proposes tasks (its NEXT: lines, filed for a person) and implements nothing.
#include <string>

#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"
#include "records/record.hpp"

namespace tolvo::frame {

/// "{id} — {status} · {commits} commits · {models joined by " → "}".
std::string triage_line(const RunRecord& rec);

/// `tolvo triage`: the repository must have a checkout ("no such repository `{}`");
/// operator.toml, or every section's defaults when it does not load (silently); then the
/// queue's triage of the repository with the focus and the gate override (its `triage` switch
/// and the proposals cap play no part). No gate: the triage's warning alone. A finished run:
/// an empty line and `triage_line`, whatever its status. A stop event (Ctrl-C, SIGTERM,
/// SIGHUP) ends the run's turn or gate in flight and closes it cancelled, and ends the
/// command with QuietExit 130 once its line is out. Throws the run driver's Error.
void cmd_triage(Workspace& ws, const cli::TriageArgs& args, Console io);

}  // namespace tolvo::frame
