#pragma once

namespace tolvo::frame {

/// The whole process: SIGPIPE ignored, logging installed, the line parsed, the command
/// dispatched. Returns the exit status: 0 success, help or version; 1 a failed command
/// (after "error: {chain}" on standard error); 2 a usage error. Never calls exit().
int entry(int argc, char** argv);

}  // namespace tolvo::frame
