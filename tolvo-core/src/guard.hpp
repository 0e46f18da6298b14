#pragma once
// The guard of a run: the Python deny script every tool call of the model is judged by, and
// the Claude Code settings file that installs it as the model's pre-tool-use hook. Both are
// texts generated whole for each run; nothing here touches a file.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::guard {

/// A run's guard as a command: the Python 3 interpreter and the run's deny script.
struct GuardCommand {
    std::filesystem::path program;
    std::filesystem::path script;

    bool operator==(const GuardCommand&) const = default;
};

/// The homes the script protects beside the registered checkouts.
struct Homes {
    /// The operator's home as absolute paths (as resolved, and its canonical form when that
    /// differs); its files and directories other than `runs` are not the run's.
    std::vector<std::string> operator_home;
    /// The person's home directory (HOME); empty when unknown. Its credential files are not
    /// the run's.
    std::string user_home;
};

/// `text` as a single-quoted Python string literal: backslash, single quote and every
/// character below U+0020 escaped (line feed as \n, tab as \t, carriage return as \r, the
/// rest as \xNN); invalid UTF-8 replaced by U+FFFD so the script always compiles.
std::string py_literal(std::string_view text);

/// The whole `tolvo-deny.py` of a run that protects `branch` (the default branch), the
/// protected `roots` (registry root and registered checkouts, in order) and `homes`.
std::string deny_script(std::string_view branch, const std::vector<std::string>& roots, const Homes& homes);

/// The hook command of the settings file: the interpreter and the script, each in double
/// quotes, separated by one space.
std::string hook_command(const GuardCommand& guard);

/// The paths of the operator's home that the sandbox denies beside the fixed ones: its
/// files and directories other than `runs`, under each of `homes.operator_home`.
std::vector<std::string> operator_paths(const Homes& homes);

/// The text of `.claude/settings.local.json`: compact JSON with keys in ascending order,
/// the pre-tool-use hook running `command` and, when `sandbox` is on, the sandbox block
/// denying sandboxed commands the credential variables (`credentials.envVars`), the fixed
/// credential paths, the protected `roots` and `extra_paths` (`credentials.files`).
std::string settings_json(std::string_view command, bool sandbox, const std::vector<std::string>& roots,
                          const std::vector<std::string>& extra_paths = {});

}  // namespace tolvo::guard
