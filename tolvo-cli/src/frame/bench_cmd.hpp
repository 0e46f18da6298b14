#pragma once
// `tolvo bench`: one rung (or every free Ollama model of the newest probe) measured on the
// built-in canaries, each run through the real run engine in a scratch home of its own. Per
// rung it writes one result file into the knowledge repository and one store row per canary.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "config/knowledge_files.hpp"
#include "config/workspace.hpp"
#include "frame/bench_canaries.hpp"
#include "frame/cli.hpp"
#include "frame/console.hpp"
#include "records/record.hpp"

namespace tolvo::frame {

/// The rungs a bench line names, in the order they are benched: RUNG alone (a blank one
/// counts as none), or with `--all-free` the "ollama:" ids of the newest catalogue snapshot's
/// rows that are `free` and have the `tools` capability (none: nothing to bench). Throws
/// Error "name one rung, or --all-free", "no catalogue snapshot yet — run `tolvo ollama probe`
/// first" or "unreadable catalogue snapshot".
std::vector<std::string> bench_rungs(const std::filesystem::path& home, const cli::BenchArgs& args);

/// The result file's name: "<day>-<rung>.json" with every character of the rung other than
/// an ASCII letter or digit, `-` or `.` written `_`.
std::string bench_file_name(std::string_view day, std::string_view rung);

/// Creates `<repos>/<name>` as a git repository on `main` holding the canary's files in one
/// commit "canary {name}" by `bench`; returns its path. Throws "building canary {name}" over
/// the cause ("nothing committed" when the commit step found nothing to commit).
std::filesystem::path build_canary(const std::filesystem::path& repos, const Canary& canary);

/// The result of a canary whose run finished with `rec` (its run directory `run_dir` holds
/// the log the detail may come from). Never fails.
knowledge::CanaryResult canary_result(const Canary& canary, const RunRecord& rec, const std::filesystem::path& run_dir);

/// Runs one canary registered in the scratch workspace `scratch` on `rung` and gives its
/// result; the progress line (the padded name, then the outcome or "error: …") goes to `err`.
/// A run that cannot be carried out becomes a result with status "error". Never fails.
knowledge::CanaryResult run_canary(const Workspace& scratch, const Canary& canary, std::string_view rung,
                                   std::ostream& err);

/// `tolvo bench [RUNG] [--all-free] [--only ONLY]`.
void cmd_bench(Workspace& ws, const cli::BenchArgs& args, Console io);

}  // namespace tolvo::frame
