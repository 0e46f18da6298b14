#pragma once
// Writing a run's `transcript.jsonl`: one line per event, up to a cap past which only the
// events the run's records are read from (each turn's final result event) are still kept.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvo::transcript {

/// The most a run's transcript grows to (64 MiB), but for the result events kept past it.
inline constexpr std::uint64_t kTranscriptCap = std::uint64_t{64} << 20;

/// The line that ends a transcript at `cap`: an event of tolvo's own, so readers of the
/// transcript pass over it, whose `text` begins "… truncated".
std::string truncated_event(std::uint64_t cap);

/// The line that stands for an event line cut at its bound: an event of tolvo's own with the
/// line's whole size in `bytes` and its first part, as received, in `kept`.
std::string cut_event(std::string_view kept, std::uint64_t bytes);

/// Appends `line` and "\n" to `transcript` (created when missing) unless that would take it
/// past `cap`; the first line that would is replaced by `truncated_event`. False when the cap
/// kept the line out. A file that cannot be written loses the line silently (true).
bool append(const std::filesystem::path& transcript, std::string_view line, std::uint64_t cap = kTranscriptCap);

/// Appends `line` and "\n" whatever the cap: a line the records are read from. A file that
/// cannot be written loses the line silently.
void append_past_cap(const std::filesystem::path& transcript, std::string_view line);

}  // namespace tolvo::transcript
