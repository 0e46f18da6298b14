#pragma once
// The one way into a command: resolve the home, make sure <home>/runs exists, load the
// registry, then hand the parsed command to its handler.
#include <filesystem>
#include <optional>
#include <string_view>

#include "frame/cli.hpp"

namespace tolvo::frame {

/// The home directory from the values of TOLVO_HOME and HOME (nullopt = unset): TOLVO_HOME
/// trimmed when it is valid UTF-8 and not blank (never "~/"-expanded), else HOME joined with
/// ".tolvo" (untrimmed; an empty HOME gives the relative ".tolvo"). Throws Error with the
/// context "HOME is unset" over the cause of HOME's failed lookup when neither is usable.
std::filesystem::path home_from(std::optional<std::string_view> tolvo_home, std::optional<std::string_view> home);

/// home_from() applied to this process's environment.
std::filesystem::path resolve_home();

/// Runs the command: resolves the home, creates <home>/runs (failure: the OS error text
/// alone), loads repos.toml ("reading {}"/"parsing {}" errors), then calls the command's
/// handler. Prints nothing itself; throws the command's error unchanged.
void dispatch(const cli::Cli& cli);

}  // namespace tolvo::frame
