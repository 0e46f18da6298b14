#pragma once
// How a command meets the person: where it writes, and how it ends when it has nothing more
// to say than its exit status.
#include <iosfwd>
#include <string_view>

namespace tolvo::frame {

/// Where a command writes: its results to `out`, the warnings and notes the person must see
/// to `err`. Every command's handler takes one, so that a flow runs in a test without the
/// binary; the dispatcher hands over standard output and standard error.
struct Console {
    std::ostream& out;
    std::ostream& err;
    /// `out` is a terminal: text someone else wrote (a model, a task file) is shown there,
    /// never obeyed. A pipe or a file gets the bytes as they are.
    bool out_is_terminal = false;
    bool err_is_terminal = false;

    /// Writes `text` and a line break to `out` and flushes it, so the line is out before
    /// whatever slow step follows.
    void line(std::string_view text) const;

    /// Writes `text` that someone else wrote (a model, a task file, a server) to `out` and
    /// flushes it: a terminal gets it with its control characters made harmless
    /// (transcript::terminal_safe), to show and never obey; a pipe or a file gets the bytes.
    void show(std::string_view text) const;
};

/// The exit status of a command a stop event interrupted: 128 + SIGINT, as a shell reports
/// an interrupted program.
inline constexpr int kInterruptedStatus = 130;

/// Thrown by a command that has printed all it had to say and still must not end with
/// status 0 (an interrupted run: its summary line is out, the status is 130). The entry ends
/// the process with `status` and prints no error line.
struct QuietExit {
    int status = 1;
};

}  // namespace tolvo::frame
