#pragma once
// Processes that a command leaves running where stopping its process group does not reach
// them, in the shapes a model's shell command or a gate takes: `setsid cmd &`, `setsid -f`, a
// double fork, `nohup … & disown`, a program that daemonizes itself, one that ignores TERM,
// and one that starts without any of its parent's environment. Each writes its pid to
// `<dir>/<name>.pid`, so a test can tell afterwards whether it still runs.
#include <filesystem>
#include <string>
#include <vector>

namespace tolvo::testing {

/// One shape of escape: its name (its pid file's stem) and the shell text that starts it.
struct Escape {
    std::string name;
    std::string script;  ///< sh text; `$D` is the directory of the pid files
};

/// Every shape.
const std::vector<Escape>& escapes();

/// A sh script that starts every shape with its pid file in `dir`, each in the background
/// with its output on /dev/null, and returns once every pid file has been written.
std::string escape_script(const std::filesystem::path& dir);

/// The shapes whose pid file names a process that still runs (one that has ended but not
/// been reaped yet does not count), as "name (pid)"; a missing pid file is "name (no pid)".
std::vector<std::string> running_escapes(const std::filesystem::path& dir);

/// Kills whatever process the pid files name (when a test failed and left them running).
void kill_escapes(const std::filesystem::path& dir);

}  // namespace tolvo::testing
