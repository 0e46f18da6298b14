#pragma once
// Reading a claude child's output: every event of its standard output kept in the run's
// transcript (up to its cap, and each turn's final result event past it), the readable ones
// rendered into the run log, and the few values the turn's outcome needs taken from them; the
// last lines of its standard error kept for a failed exit. Memory stays bounded whatever the
// child prints: one line at a time, each cut at its bound.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/transcript_write.hpp"
#include "run/outcome.hpp"

namespace tolvo::run {

/// The stream reader of one attempt: fed the child's standard output line by line.
class StreamReader {
public:
    /// Appends to `transcript` (up to `transcript_cap`), logs into `run_dir`'s log.txt, fills
    /// `outcome`.
    StreamReader(std::filesystem::path transcript, std::filesystem::path run_dir, TurnOutcome& outcome,
                 std::uint64_t transcript_cap = transcript::kTranscriptCap);

    /// One line of standard output (a trailing "\r" is dropped). A blank line is skipped; any
    /// other line is appended with "\n" to the transcript (a failed write is ignored), its
    /// rendering logged, its `"type":"tool_use"` occurrences counted, and, when it is a
    /// rate-limit or result event, its values taken (a result's permission denials counted as
    /// refused calls, its `api_error_status` kept), as is an assistant event's
    /// "model_not_found" error. A line cut at its bound (`cut` bytes
    /// skipped) is counted the same, but kept in the transcript as a `transcript::cut_event`
    /// of its first part, noted in the log and not read as an event. A line past 128 KiB that
    /// holds more than 100,000 JSON values is copied but not read either: what a turn needs is
    /// never in one, and its values would cost fifty times its size. Never fails.
    void line(std::string_view line, std::uint64_t cut = 0);

    /// The end of the stream: the last result event that the transcript's cap kept out is
    /// written past the cap now, so every turn's final result event is in the transcript.
    void finish();

private:
    std::filesystem::path transcript_;
    std::filesystem::path run_dir_;
    TurnOutcome& out_;
    std::uint64_t cap_;
    std::string held_result_;
};

/// Reads a whole standard-output text through a StreamReader (lines end at "\n") to its end.
void read_stream(std::string_view stdout_text, const std::filesystem::path& transcript,
                 const std::filesystem::path& run_dir, TurnOutcome& outcome);

/// The last lines of a stream, at most `cap` of them and, but for the newest, at most
/// `max_bytes` together: the oldest are dropped first.
class LineTail {
public:
    explicit LineTail(std::size_t cap = 200, std::size_t max_bytes = std::size_t{1} << 20)
        : cap_(cap), max_bytes_(max_bytes) {}
    /// Keeps `line` (a trailing "\r" dropped), empty ones too.
    void push(std::string_view line);
    std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }

private:
    std::size_t cap_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::deque<std::string> lines_;
};

/// The lines of a whole standard-error text through a LineTail of 200.
std::vector<std::string> collect_lines(std::string_view stderr_text);

}  // namespace tolvo::run
