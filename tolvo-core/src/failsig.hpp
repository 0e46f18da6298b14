#pragma once
// The failure signature of a gate output: its failure lines with what changes from run to
// run (the work checkout's path, numbers) masked, so that an unchanged failure compares equal
// and a turn that bought nothing is seen as such.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::failsig {

/// The next failure line of `output` at or after byte `pos` (advanced past it), masked: the
/// line trimmed, every occurrence of `work` (when not empty) replaced by "<run>", every run of
/// ASCII digits by "#". A failure line holds, lower-cased, one of "error", "failed",
/// "panicked", "fatal", "cannot", "timeout", "timed out", "denied", "refused",
/// "unauthorized". None at the end.
std::optional<std::string> next_failure_line(std::string_view output, std::size_t& pos, std::string_view work);

/// Every failure line of `output`, masked as above, joined with "\n"; empty when none.
std::string failure_signature(std::string_view work, std::string_view output);

}  // namespace tolvo::failsig
