#pragma once
// `tolvo task`: the person's hand on a repository's work list. Every subcommand runs inside
// one frame (the repository must be registered with a git checkout; operator.toml is loaded
// when it can be) and prints its results on the frame's output stream.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/cli.hpp"
#include "config/operator.hpp"
#include "task.hpp"

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::taskcmd {

/// What every subcommand works with.
struct Frame {
    workspace::Workspace& ws;
    std::string repo;
    std::optional<operator_::Operator> op;  ///< absent when operator.toml does not load
    std::ostream& out;                      ///< results
    std::ostream& err;                      ///< warnings the person must see
};

/// Runs one `tolvo task` line: the repository check ("no such repository `{repo}`"), the
/// optional operator.toml, then the subcommand. Throws the subcommand's Error.
void run(workspace::Workspace& ws, const cli::TaskCommand& cmd, std::ostream& out, std::ostream& err);

void task_new(Frame& f, const cli::TaskNewArgs& args);
void task_list(Frame& f, const cli::TaskListArgs& args);
void task_show(Frame& f, const cli::TaskShowArgs& args);
void task_edit(Frame& f, const cli::TaskEditArgs& args);
void task_close(Frame& f, const cli::TaskCloseArgs& args);
void task_retry(Frame& f, const cli::TaskRetryArgs& args);
void task_resume(Frame& f, const cli::TaskResumeArgs& args);
void task_tree(Frame& f, const cli::TaskTreeArgs& args);
void task_board(Frame& f, const cli::TaskBoardArgs& args);
void task_repair(Frame& f, const cli::TaskRepairArgs& args);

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

/// Parses an edited priority: optional "+", decimal digits, at most 255; 0 becomes 1 and
/// above 4 becomes 4. Throws Error "priority must be a number 1-4".
std::uint8_t parse_priority(std::string_view text);

/// The line of one task in `tolvo task list`: id, priority, status, kind, effort and
/// attempts in padded columns, the indent of `depth`, the clipped title and the hold text.
std::string list_line(const Task& t, std::size_t depth, std::string_view hold);

/// The text tree of `tasks` (list order): every task, roots first, children indented.
std::string tree_text(std::span<const Task> tasks);

}  // namespace tolvo::taskcmd

namespace tolvo::main {

/// Runs `d2 --check` over each d2 fence of `body` and returns the warning lines, in fence
/// order: one per fence when `d2` is not on PATH, one per fence that does not parse, and
/// one when d2 cannot be started. Never fails.
std::vector<std::string> check_d2_fences(std::string_view body);

}  // namespace tolvo::main
