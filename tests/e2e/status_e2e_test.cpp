// `tolvo status` as a person runs it: the empty home, a named repository it does not know, and
// a home with something of everything, which it shows without changing a byte of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "clock.hpp"
#include "frame/status_cmd.hpp"
#include "status_fixture.hpp"
#include "support/processes.hpp"
#include "support/run_tolvo.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

/// `tolvo args…` against `home`, with HOME at `tmp`.
testing::RunResult tolvo(const fs::path& home, const fs::path& tmp, const std::vector<std::string>& args) {
    testing::RunOptions o;
    o.env["TOLVO_HOME"] = home.string();
    o.env["HOME"] = tmp.string();
    o.env["GIT_CONFIG_NOSYSTEM"] = "1";
    return testing::run_tolvo(args, o);
}

/// The body of the section `name:` of a dry run's report (up to its empty line).
std::string section(const std::string& report, const std::string& name) {
    const auto start = report.find(name + ":\n");
    if (start == std::string::npos) return "(no section " + name + ")";
    return report.substr(start, report.find("\n\n", start) - start);
}

TEST(StatusE2E, AnEmptyHomeAndAnUnknownName) {
    testing::TempDir tmp;
    const fs::path home = tmp / "home";
    testing::RunResult r = tolvo(home, tmp.path(), {"status"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "no operator.toml yet — `tolvo daemon --init`\n"
              "no repositories yet — add one with `tolvo add <name> --from <path-or-url>`\n");
    EXPECT_EQ(r.err, "");

    r = tolvo(home, tmp.path(), {"status", "nosuch"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: no such repository `nosuch`\n");
}

TEST(StatusE2E, TheScreenChangesNothingAndNamesWhatTheLoopWouldTake) {
    testing::StatusHome h(clock::now(), static_cast<std::uint32_t>(::getppid()));
    std::map<fs::path, std::map<std::string, std::string>> before;
    before[h.home] = testing::tree_snapshot(h.home);
    for (const auto& name : h.ws.names()) {
        if (fs::exists(h.checkout(name))) before[h.checkout(name)] = testing::tree_snapshot(h.checkout(name));
    }

    const testing::RunResult r = tolvo(h.home, h.tmp.path(), {"status"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The program prints exactly the screen, and nothing else reaches standard output.
    EXPECT_EQ(r.out, frame::status_screen(h.ws, {}));
    EXPECT_NE(r.out.find("\nweb          on     5+2        2  running 2m    0002 Fix the login redirect (+1 held)\n"),
              std::string::npos)
        << r.out;

    for (const auto& [dir, files] : before) EXPECT_EQ(testing::tree_snapshot(dir), files) << dir;
    EXPECT_FALSE(fs::exists(h.home / "tolvo.db"));

    // What `next` names is what `tolvo loop` would take; a repository with only held tasks
    // has nothing for the loop either.
    const testing::RunResult dry = tolvo(h.home, h.tmp.path(), {"loop", "--dry-run", "--no-triage"});
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_NE(section(dry.out, "web").find("  work #0002 — Fix the login redirect"), std::string::npos) << dry.out;
    EXPECT_EQ(section(dry.out, "api-gateway").find("work #"), std::string::npos) << dry.out;
    EXPECT_NE(section(dry.out, "api-gateway").find("  skip 0001: waiting on 0002"), std::string::npos) << dry.out;
}

// The reused-pid case: a lock nobody holds that names a live process is no daemon.
TEST(StatusE2E, TheDaemonLineFollowsTheLock) {
    testing::QueueHome h({"web"});
    const std::string not_running =
        "daemon     not running — `tolvo daemon` under a service manager, `tolvo daemon --once` from cron, or "
        "`tolvo loop` by hand\n";
    const std::pair<std::string, std::string> cases[] = {
        {std::to_string(::getpid()) + "\n", not_running},
        {std::to_string(INT_MAX) + "\n", not_running},
        {"0\n", not_running},
        {"junk\n", not_running},
    };
    for (const auto& [lock, line] : cases) {
        testing::write(h.home / "daemon.lock", lock);
        const testing::RunResult r = tolvo(h.home, h.tmp.path(), {"status"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("\n" + line), std::string::npos) << lock << r.out;
        EXPECT_EQ(testing::read(h.home / "daemon.lock"), lock);
    }
    const testing::LockHolder daemon(h.home / "daemon.lock");
    const testing::RunResult r = tolvo(h.home, h.tmp.path(), {"status"});
    EXPECT_NE(r.out.find("\ndaemon     running (pid " + std::to_string(daemon.pid()) + ") — every 600s, loop off\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace tolvo
