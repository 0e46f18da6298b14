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

/// The first executable file named `program` in the directories of PATH; nullopt otherwise.
std::optional<std::filesystem::path> which(std::string_view program);

/// The argument vector that runs `command_line` through the command interpreter:
/// `sh -c <line>` when sh is on PATH, else `/bin/sh -c <line>`.
std::vector<std::string> shell(std::string_view command_line);

/// `~/x` expanded against HOME; other paths unchanged.
std::filesystem::path expand_tilde(std::string_view path);

}  // namespace tolvo::lib

namespace tolvo::run {
/// A new run id: exactly 16 lower-case hexadecimal digits.
std::string new_run_id();
}  // namespace tolvo::run
