#pragma once
// How a command meets the person: where it writes, and how it ends when it has nothing more
// to say than its exit status.
namespace tolvo::frame {

/// Thrown by a command that has printed all it had to say and still must not end with
/// status 0 (an interrupted run: its summary line is out, the status is 130). The entry ends
/// the process with `status` and prints no error line.
struct QuietExit {
    int status = 1;
};

}  // namespace tolvo::frame
