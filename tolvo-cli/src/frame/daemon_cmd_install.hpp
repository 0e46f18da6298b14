#pragma once
// `tolvo daemon --install`: the launchd agent that keeps the daemon running across logins on
// macOS. Where there is no launchd it refuses and writes nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "frame/console.hpp"

namespace tolvo::frame {

/// The launchd job that runs `{exe} daemon` at login, keeps it alive and appends its output
/// to `log`, with a PATH under `home_dir` (the HOME variable); the three values are escaped
/// for XML.
std::string launchd_job(const std::filesystem::path& exe, const std::filesystem::path& log, std::string_view home_dir);

/// `--install`. Without launchd: Error naming macOS and pointing to a service manager or cron.
/// With it: needs `home_dir` ("HOME is unset") and `exe` (context "resolving the tolvo binary
/// path"), writes `{HOME}/Library/LaunchAgents/com.halvorn.tolvo.plist` whole and prints how to
/// load it, unload it and where it logs; never runs launchctl. Throws the write's OS error.
void install_daemon(const std::filesystem::path& tolvo_home, Console io, bool launchd,
                    const std::optional<std::string>& home_dir, const std::filesystem::path& exe);

}  // namespace tolvo::frame
