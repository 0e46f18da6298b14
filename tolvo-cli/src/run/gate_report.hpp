#pragma once
// What a person reads of a run's gates: a line when one starts (gates of real projects take
// minutes), and for one that fails its cause where they look: the last lines of its output in
// log.txt and on the terminal under the verdict, the whole captured tail in the run directory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "run/gate.hpp"

namespace tolvo::run {

/// How many lines of a failing gate's output log.txt and the terminal show.
inline constexpr std::size_t kGateTailLines = 20;

/// The last `n` lines of `output` ("\r\n" read as "\n"), each made fit for a terminal and a
/// log file: escape sequences and other control characters but tabs removed.
std::vector<std::string> last_lines(std::string_view output, std::size_t n);

/// `verdict`, then the last `kGateTailLines` lines of `output` beneath it, each on a line of
/// its own indented by four spaces, so that no line of the output reads as a log entry.
std::string failed_gate_entry(std::string_view verdict, std::string_view output);

/// The file that keeps the output of the gate run after `turns` model turns: `gate-<turns>.txt`
/// in `run_dir`.
std::filesystem::path gate_output_path(const std::filesystem::path& run_dir, std::uint32_t turns);

/// Writes `output` whole to `gate_output_path` (replacing the file, never writing through a
/// link planted there); a failure is a line of the run's log. Never fails.
void keep_gate_output(const std::filesystem::path& run_dir, std::uint32_t turns, std::string_view output) noexcept;

/// Logs `failed_gate_entry(verdict, output)` to the run's log and keeps the output
/// (`keep_gate_output`). Never fails.
void report_failed_gate(const std::filesystem::path& run_dir, std::string_view verdict, std::string_view output,
                        std::uint32_t turns) noexcept;

/// `run_gate(gate)` announced by "gate: running …" in the run's log when there is a gate to
/// start (a blank one starts nothing and says nothing).
GateResult run_announced_gate(const GateRun& gate, const std::filesystem::path& run_dir);

}  // namespace tolvo::run
