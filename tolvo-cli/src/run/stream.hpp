#pragma once
// Reading a claude child's output: every event of its standard output kept in the run's
// transcript, the readable ones rendered into the run log, and the few values the turn's
// outcome needs taken from them; the last lines of its standard error kept for a failed exit.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/outcome.hpp"

namespace tolvo::run {

/// The stream reader of one attempt: fed the child's standard output line by line.
class StreamReader {
public:
    /// Appends to `transcript`, logs into `run_dir`'s log.txt, fills `outcome`.
    StreamReader(std::filesystem::path transcript, std::filesystem::path run_dir, TurnOutcome& outcome);

    /// One line of standard output (a trailing "\r" is dropped). A blank line is skipped; any
    /// other line is appended with "\n" to the transcript (a failed write is ignored), its
    /// rendering logged, its `"type":"tool_use"` occurrences counted, and, when it is a
    /// rate-limit or result event, its values taken. Never fails.
    void line(std::string_view line);

private:
    std::filesystem::path transcript_;
    std::filesystem::path run_dir_;
    TurnOutcome& out_;
};

/// Reads a whole standard-output text through a StreamReader (lines end at "\n").
void read_stream(std::string_view stdout_text, const std::filesystem::path& transcript,
                 const std::filesystem::path& run_dir, TurnOutcome& outcome);

/// The last lines of a stream, at most `cap` of them, oldest dropped first.
class LineTail {
public:
    explicit LineTail(std::size_t cap = 200) : cap_(cap) {}
    /// Keeps `line` (a trailing "\r" dropped), empty ones too.
    void push(std::string_view line);
    std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }

private:
    std::size_t cap_;
    std::deque<std::string> lines_;
};

/// The lines of a whole standard-error text through a LineTail of 200.
std::vector<std::string> collect_lines(std::string_view stderr_text);

}  // namespace tolvo::run
