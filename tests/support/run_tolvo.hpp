#pragma once
// Runs the built `tolvo` (path in env TOLVO_BIN) the way a person would, for end-to-end tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/child.hpp"

namespace tolvo::testing {

struct RunOptions {
    /// Variables the program sees. The environment starts empty except for PATH (this
    /// process's, unless set here) and the sanitizer options, so nothing of the machine's
    /// TOLVO_*, GIT_* or HOME leaks in.
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> cwd;
    std::optional<std::string> stdin_bytes;  ///< nullopt: /dev/null
    std::chrono::milliseconds timeout{120000};
    /// Called with the program's pid once it has started (it leads a process group of its own).
    std::function<void(long long pid)> on_start;
};

struct RunResult {
    int code = -1;     ///< the exit status; -1 when it did not exit normally
    std::string out;   ///< standard output
    std::string err;   ///< standard error
    child::Exit exit;  ///< the whole account of how it ended
};

/// The path of the built program from TOLVO_BIN; fails the calling test when unset.
std::filesystem::path tolvo_bin();

/// The directory of test stand-ins from TOLVO_TEST_FAKES (empty when unset).
std::filesystem::path fakes_dir();

/// Runs `tolvo args…` and returns its exit status and output.
RunResult run_tolvo(const std::vector<std::string>& args, const RunOptions& options = {});

/// Runs any program the same way (argv[0] looked up on the PATH given in `options.env`).
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace tolvo::testing
