/*
 * Runs the loop command with its waits and its stop signal supplied by the test, so that passes,
 * waits and interruptions play out without real time going by. Each test writes operator.toml,
 * files tasks and runs the loop, then compares the printed text, the seconds asked of each wait
 * and the runs left behind. The wait callback is where a test steps in between two passes: it may
 * rewrite the configuration, and its result decides whether the loop goes on.
 */
#include "frame/loop_cmd.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "config/operator.hpp"
#include "queue_fixture.hpp"
#include "support/fake_claude.hpp"
#include "support/logcapture.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

/// The loop command over a QueueHome, its waits answered by `on_wait` (given the 0-based
/// number of the wait) and noted.
struct LoopRun : testing::QueueHome {
    std::vector<std::uint64_t> waits;
    // False ends the loop, so unless a test replaces this, the first wait is also the last.
    std::function<bool(std::size_t)> on_wait = [](std::size_t) { return false; };
    std::stop_source stop;

    using QueueHome::QueueHome;

    std::string loop(const cli::LoopArgs& args) {
        std::ostringstream out;
        std::ostringstream err;
        frame::LoopWaits w;
        w.wait = [this](std::uint64_t seconds) {
            waits.push_back(seconds);
            return on_wait(waits.size() - 1);
        };
        w.stop = stop.get_token();
        frame::loop(ws, args, frame::Console{out, err}, w);
        EXPECT_EQ(err.str(), "");
        return out.str();
    }

    std::string error(const cli::LoopArgs& args) {
        return testing::message_of([&] { loop(args); });
    }
};

cli::LoopArgs args(std::vector<std::string> repos = {}) {
    cli::LoopArgs a;
    a.repos = std::move(repos);
    return a;
}

TEST(LoopCommand, StartChecks) {
    LoopRun h({"web"});
    // The expected message comes from loading the same home directly, so this check follows the
    // loader's wording.
    const std::string no_config = testing::message_of([&] { operator_::load(h.home); });
    EXPECT_EQ(h.error(args()), no_config);

    h.configure("[repos.web]\nloop = false\n");
    EXPECT_EQ(h.error(args()),
              "no repository has `loop = true` in operator.toml — name one on the command line, or turn it on there");
    EXPECT_EQ(h.error(args({"web", "nosuch"})), "no such repository `nosuch`");
    // A registered name whose checkout has lost its `.git` is refused just like an unknown one.
    fs::remove_all(h.checkout("web") / ".git");
    EXPECT_EQ(h.error(args({"web"})), "no such repository `web`");
    EXPECT_TRUE(fs::is_empty(h.home / "runs"));
    EXPECT_TRUE(h.waits.empty());
}

TEST(LoopCommand, ADryRunReportsAndStartsNothing) {
    LoopRun h({"web"});
    h.configure("[repos.web]\nloop = false\ngate = \"true\"\n");  // named, so worked anyway
    h.file("web", "Fix it");
    // Naming a repository twice must still list it once.
    cli::LoopArgs a = args({"web", "web"});
    a.dry_run = true;
    a.once = true;
    EXPECT_EQ(h.loop(a), "web:\n  work #0001 — Fix it (model: sonnet)\n\n");
    EXPECT_TRUE(fs::is_empty(h.home / "runs"));
}

TEST(LoopCommand, PassesFollowTheCapTheWaitAndTheReloadedConfiguration) {
    LoopRun h({"web"});
    h.configure("[loop]\ninterval_secs = 5\n[repos.web]\nloop = true\ngate = \"true\"\n");
    for (const char* title : {"One", "Two", "Three", "Four", "Five"}) h.file("web", title);
    h.on_wait = [&h](std::size_t n) {
        // Broken while the loop waits, then repaired with a longer interval.
        if (n == 0) testing::write(h.home / "operator.toml", "[loop\n");
        if (n == 1) {
            testing::write(h.home / "operator.toml",
                           "[loop]\ninterval_secs = 900\n[repos.web]\nloop = true\ngate = \"true\"\n");
        }
        return n < 5;  // a loop that ran away ends as a Ctrl-C ends it
    };
    testing::LogCapture log("tolvo_cli::main");
    cli::LoopArgs a = args();
    a.max = 4;
    EXPECT_EQ(h.loop(a), "4 run(s)\n");
    // An interval of 5 is waited as 60 seconds. The file breaks during wait 0, so the pass after
    // it keeps the old settings and wait 1 is 60 again; the repair during wait 1 makes wait 2 last
    // 900. The fourth run reaches the cap, so no fourth wait follows.
    EXPECT_EQ(h.waits, (std::vector<std::uint64_t>{60, 60, 900}));
    EXPECT_EQ(h.runs().size(), 4u);
    EXPECT_EQ(log.text().rfind("warning operator.toml reload failed, keeping the running config: ", 0), 0u)
        << log.text();
    EXPECT_EQ(log.text().find('\n'), log.text().size() - 1);  // one warning
}

TEST(LoopCommand, AStopEndsTheLoopAfterItsPassOrWait) {
    LoopRun h({"web"});
    h.configure("[loop]\ninterval_secs = 900\n[repos.web]\nloop = true\ngate = \"true\"\n");
    cli::LoopArgs once = args();
    once.once = true;
    once.no_triage = true;
    EXPECT_EQ(h.loop(once), "0 run(s)\n");  // nothing to do, and no wait after the one pass
    EXPECT_TRUE(h.waits.empty());

    h.file("web", "Fix it");
    cli::LoopArgs a = args();
    a.no_triage = true;
    // An interrupted loop prints a line break before its count, which the finished `once` run
    // above does not.
    EXPECT_EQ(h.loop(a), "\n1 run(s)\n");  // Ctrl-C while it waited
    EXPECT_EQ(h.waits, std::vector<std::uint64_t>{900});

    h.file("web", "Fix it again");
    h.stop.request_stop();  // Ctrl-C before the pass could start anything
    // The token is already set, so the new task stays unstarted and the run and wait counts below
    // remain those of the previous loop.
    EXPECT_EQ(h.loop(a), "\n0 run(s)\n");
    EXPECT_EQ(h.runs().size(), 1u);
    EXPECT_EQ(h.waits.size(), 1u);
}

}  // namespace
}  // namespace tolvo
