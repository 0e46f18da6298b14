#pragma once
// tolvo on a terminal: a pseudo-terminal for the tests that check what a person's terminal
// gets (its width, colours, text made harmless).
#include <map>
#include <string>
#include <vector>

namespace tolvo::testing {

struct Shown {
    int code = -1;
    std::string bytes;  ///< standard output and standard error, as the terminal got them
};

/// Runs `tolvo args…` with both output streams on a fresh pseudo-terminal `columns` wide
/// (0: one that reports no width), in raw mode so the bytes arrive as written. The environment
/// holds PATH, the sanitizer options and `env`.
Shown on_terminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  unsigned short columns);

}  // namespace tolvo::testing
