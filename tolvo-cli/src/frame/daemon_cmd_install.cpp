/*
 * Builds the launchd property list for the daemon and puts it in the user's LaunchAgents
 * directory. install_daemon() settles its refusals first, then derives the log and plist paths,
 * has launchd_job() render the XML, writes the file atomically and prints the commands that load
 * it. Loading the job right away is left to the person.
 */
#include "frame/daemon_cmd_install.hpp"

#include <fmt/core.h>

#include <ostream>

#include "base/fsutil.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"

namespace tolvo::frame {

namespace fs = std::filesystem;

namespace {

// Names both the job and its plist file. The same text stands as a literal in daemon_cmd.cpp,
// which looks for the plist, and in daemon_cmd_stop.cpp, which prints the unload command, so the
// three must change together.
constexpr std::string_view kLabel = "com.halvorn.tolvo";

// Works through the input one character at a time, so an ampersand it adds is not escaped again:
// R&D becomes R&amp;D. Other bytes, UTF-8 sequences included, pass through unchanged.
std::string xml_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string launchd_job(const fs::path& exe, const fs::path& log, std::string_view home_dir) {
    const std::string home(home_dir);
    // launchd starts agents with a minimal PATH, not the login shell's, so tools under the home or
    // Homebrew directories would not be found without this list. With home /Users/x it begins
    // /Users/x/bin:/Users/x/.local/bin.
    const std::string path_value = fmt::format("{0}/bin:{0}/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
                                               home);
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key><string>{label}</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>{exe}</string>\n"
        "    <string>daemon</string>\n"
        "  </array>\n"
        "  <key>RunAtLoad</key><true/>\n"
        "  <key>KeepAlive</key><true/>\n"
        "  <key>StandardOutPath</key><string>{log}</string>\n"
        "  <key>StandardErrorPath</key><string>{log}</string>\n"
        "  <key>EnvironmentVariables</key>\n"
        "  <dict>\n"
        "    <key>PATH</key><string>{path}</string>\n"
        "  </dict>\n"
        "</dict>\n"
        "</plist>\n",
        fmt::arg("label", kLabel), fmt::arg("exe", xml_escaped(exe.string())),
        fmt::arg("log", xml_escaped(log.string())), fmt::arg("path", xml_escaped(path_value)));
}

void install_daemon(const fs::path& tolvo_home, Console io, bool launchd, const std::optional<std::string>& home_dir,
                    const fs::path& exe) {
    // The three refusals come before the first directory or file is made, so a refused install
    // leaves the disk as it was.
    if (!launchd) {
        throw Error(
            "`--install` writes a launchd agent, which only macOS has — here, run `tolvo daemon` under your service "
            "manager (a systemd user unit, say), or `tolvo daemon --once` from cron");
    }
    if (!home_dir) {
        Error e("environment variable not found");
        e.context("HOME is unset");
        throw e;
    }
    if (exe.empty()) {
        Error e("the running program's path could not be found");
        e.context("resolving the tolvo binary path");
        throw e;
    }
    const fs::path log = workspace::daemon_log_path(tolvo_home);
    const fs::path dir = fs::path(*home_dir) / "Library" / "LaunchAgents";
    const fs::path job = dir / fmt::format("{}.plist", kLabel);
    fsutil::create_dirs(dir);
    fsutil::write_atomic(job, launchd_job(exe, log, *home_dir), "plist.tmp");
    // bootout precedes bootstrap because launchd will not bootstrap a label that is already
    // loaded; the semicolon and the discarded error output let the pair work on a first install
    // too.
    io.out << fmt::format("wrote {}\n", job.string()) << "(re)load it:\n"
           << fmt::format("  launchctl bootout gui/$(id -u)/{} 2>/dev/null; \\\n", kLabel)
           << fmt::format("  launchctl bootstrap gui/$(id -u) {}\n", job.string())
           << fmt::format("unload it:  launchctl bootout gui/$(id -u)/{}\n", kLabel)
           << fmt::format("log:        {}\n", log.string()) << std::flush;
}

}  // namespace tolvo::frame
