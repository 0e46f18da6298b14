#pragma once
// `tolvo loop`: works the looped repositories' queues in the foreground, pass after pass,
// until it is stopped, `--once` is given or `--max` runs are done; `--dry-run` tells what a
// pass would do.
#include <cstdint>
#include <functional>
#include <stop_token>

#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// What the loop waits on.
struct LoopWaits {
    /// Waits `seconds` between two passes; false when a stop event cut the wait short.
    std::function<bool(std::uint64_t seconds)> wait;
    /// The stop the passes obey: once stopped, a pass starts nothing more, the runs in flight
    /// close cancelled, and the loop ends after that pass.
    std::stop_token stop;
};

/// The loop command's flow with its waits given: loads operator.toml (its error ends the
/// command), checks the named repositories ("no such repository `{}`") or that some
/// repository is looped ("no repository has `loop = true` in operator.toml — name one on the
/// command line, or turn it on there"); prints the dry run's report and ends; else runs
/// passes (cap: `--max` less the runs so far; triage unless `--no-triage`), ending with
/// "{n} run(s)" after `--once` or `--max` runs, or with an empty line and "{n} run(s)" after
/// a stop; between passes waits max(`[loop] interval_secs`, 60) seconds, then reads
/// operator.toml again, keeping the running one with the warning "operator.toml reload
/// failed, keeping the running config: {}" when it does not load.
void loop(Workspace& ws, const cli::LoopArgs& args, Console io, const LoopWaits& waits);

/// `tolvo loop`: `loop` under the console's stop events, which it receives from the start: a
/// Ctrl-C ends the wait, or the pass in flight with its model turns and gates (claude and the
/// gate run in process groups of their own, which a terminal's Ctrl-C does not reach); a
/// second one ends everything within two seconds.
void cmd_loop(Workspace& ws, const cli::LoopArgs& args, Console io);

}  // namespace tolvo::frame
