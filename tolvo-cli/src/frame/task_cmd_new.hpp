#pragma once
// `tolvo task new`: filing a task, a track's template and the check of its diagram fences.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frame/cli.hpp"
#include "frame/task_cmd_frame.hpp"

namespace tolvo::taskcmd {

void task_new(Frame& f, const cli::TaskNewArgs& args);

/// The body a track filed without one gets: Goal, Acceptance criteria, Out of scope,
/// Design (with a d2 and a mermaid fence) and Plan.
std::string_view track_template();

/// A fenced block of a markdown body.
struct Fence {
    std::string language;        ///< "d2", "mermaid", or empty for any other word or none
    std::size_t first_line = 0;  ///< 1-based number of the opening line
    std::string content;         ///< the lines in between joined with "\n", no final newline

    bool operator==(const Fence&) const = default;
};

/// The closed fences of `body` whose language is d2 or mermaid, in order. An opening line
/// is one that, after leading white space, begins with "```"; its language is the first word
/// after the backquotes, ASCII-lowercased. A fence left open at the end is dropped.
std::vector<Fence> collect_fences(std::string_view body);

}  // namespace tolvo::taskcmd

namespace tolvo::frame {

/// Runs `d2 --check` over each d2 fence of `body` and returns the warning lines, in fence
/// order: one per fence when `d2` is not on PATH, one per fence that does not parse, and
/// one when d2 cannot be started. Never fails.
std::vector<std::string> check_d2_fences(std::string_view body);

}  // namespace tolvo::frame
