#pragma once
// `tolvo bench`: one rung (or every free Ollama model of the newest probe) measured on the
// built-in canaries, each run through the real run engine in a scratch home of its own
// (bench/). Per rung it writes one result file into the knowledge repository and one store
// row per canary; this flow picks the rungs and says how each canary went.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "bench/canaries.hpp"
#include "config/knowledge_files.hpp"
#include "config/workspace.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"

namespace tolvo::frame {

/// The rungs a bench line names, in the order they are benched: RUNG alone (a blank one
/// counts as none), or with `--all-free` the "ollama:" ids of the newest catalogue snapshot's
/// rows that are `free` and have the `tools` capability (none: nothing to bench). Throws
/// Error "name one rung, or --all-free", "no catalogue snapshot yet — run `tolvo ollama probe`
/// first" or "unreadable catalogue snapshot".
std::vector<std::string> bench_rungs(const std::filesystem::path& home, const cli::BenchArgs& args);

/// Runs one canary registered in the scratch workspace `scratch` on `rung` (bench::run_canary)
/// and gives its result; the progress line (the padded name, then the outcome or "error: …")
/// goes to `err` once the run has ended. Never fails.
knowledge::CanaryResult run_canary(const Workspace& scratch, const bench::Canary& canary, std::string_view rung,
                                   std::ostream& err);

/// `tolvo bench [RUNG] [--all-free] [--only ONLY]`.
void cmd_bench(Workspace& ws, const cli::BenchArgs& args, Console io);

}  // namespace tolvo::frame
