#pragma once
// Small helpers every subsystem shares.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::lib {

/// Free text on one line: white space runs collapsed to one blank, trimmed, and cut to
/// `max` code points with "…" as the last of them when longer.
std::string clip(std::string_view s, std::size_t max);

/// The first regular file (symbolic links followed) named `program`, or `program` + ".exe",
/// in the directories of PATH, as that joined path; nullopt when PATH is unset or none has it.
/// Empty PATH entries are skipped rather than read as the working directory.
std::optional<std::filesystem::path> which(std::string_view program);

/// The command interpreter: a program and its one flag, the command text following it.
struct Interpreter {
    std::filesystem::path program;
    std::string flag;
};

/// The `sh` found on PATH with "-c"; without one, "/bin/sh" with "-c". Chosen on every call.
Interpreter shell();

/// The argument vector that runs `command_line` through shell(): {program, "-c", line}.
std::vector<std::string> shell(std::string_view command_line);

/// `~/x` expanded against HOME; other paths unchanged.
std::filesystem::path expand_tilde(std::string_view path);

}  // namespace tolvo::lib

namespace tolvo::run {
/// A new run id: exactly 16 lower-case hexadecimal digits.
std::string new_run_id();
}  // namespace tolvo::run
