/*
 * Drives the status screen in-process against temporary homes and compares the text with literal
 * screens, so a change of wording, spacing or order in the screen fails here. Some tests call
 * frame::status_screen with a fixed noon, others go through print_status, which runs
 * frame::cmd_status and gathers output, error stream and error message. The daemon line depends on
 * two files in the home, daemon.lock and operator.toml, which the tests set up before they ask for
 * a screen. Reading must leave no trace, so the large fixture test takes snapshots of the home and
 * the checkouts first and compares them at the end.
 */
#include "frame/status_cmd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "queue/queue_dryrun.hpp"
#include "status_fixture.hpp"
#include "support/processes.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

// The literal is valid RFC 3339, so the parse has a value to dereference. Passing the same instant
// to the fixture and the screen keeps ages such as `2m` and `1d` constant whenever the tests run.
clock::Timestamp noon() { return *clock::parse_rfc3339("2026-03-10T12:00:00Z"); }

/// The line of `screen` that starts with `prefix`, or "(none)".
std::string line_of(const std::string& screen, const std::string& prefix) {
    std::istringstream in(screen);
    // getline drops the line feed, so expected lines are written without one. The first match
    // wins, and a prefix that also starts an earlier line would return that one.
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) return line;
    }
    return "(none)";
}

/// What `tolvo status` prints to a terminal (`terminal`) or a pipe, and the error it ends with.
struct Printed {
    std::string out;
    std::string err;
    std::string error;
};

// An error does not escape from here: message_of turns it into text, and the streams are read
// after the call, so output written before a failure would still reach the caller. That is what
// lets a test demand an empty `out` beside an error.
Printed print_status(Workspace& ws, std::vector<std::string> repos, bool terminal = false) {
    std::ostringstream out;
    std::ostringstream err;
    Printed p;
    cli::StatusArgs args;
    args.repos = std::move(repos);
    p.error = testing::message_of([&] { frame::cmd_status(ws, args, frame::Console{out, err, terminal, false}); });
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(StatusCommand, TheFixtureScreenWithEverythingInIt) {
    // The parent process is used because it outlives the test and has a pid other than the test's
    // own.
    testing::StatusHome h(noon(), static_cast<std::uint32_t>(::getppid()));
    // The lock is taken before the snapshot on the next line. Whatever taking it does to
    // daemon.lock is then part of the state before, and the comparison at the end sees just what
    // the screen changed.
    const testing::LockHolder daemon(h.home / "daemon.lock");
    const auto home_before = testing::tree_snapshot(h.home);
    std::map<std::string, std::map<std::string, std::string>> checkouts_before;
    for (const auto& name : h.ws.names()) {
        // A registered repository may have no directory, so those without one are left out here
        // and also out of the final comparison, which walks this map.
        if (fs::exists(h.checkout(name))) checkouts_before[name] = testing::tree_snapshot(h.checkout(name));
    }

    const std::string screen = frame::status_screen(h.ws, {}, noon());

    const std::string expected =
        fmt::format("daemon     running (pid {}) — every 300s, loop on\n", daemon.pid()) +
        "runs       2 today · 1 in flight · 1 stale — `tolvo gc` clears them\n"
        "\n"
        "in flight\n"
        "  0000000000000001  web          task      turn 3   sonnet     2m  #0002 Fix the login redirect\n"
        "  0000000000000002  api-gateway  prompt    turn 1   opus       1d  Look into the flaky deploy step …"
        "  (stale — its process is gone)\n"
        "\n"
        "repo         loop  open  waiting  last          next\n"
        "api-gateway  on       4        -  stale 1d      0001 held — waiting on 0002 (+2 more held)\n"
        "docs         off      2        1  exhausted 3h  nothing assigned to the tolvo\n"
        "gone         off      0        -  -             -\n"
        "site         off    0+3        -  abandoned ?   TODO.md: Document every flag of the command line … "
        "(not yet filed, +2 more)\n"
        "web          on     5+2        2  running 2m    0002 Fix the login redirect (+1 held)\n"
        "\n"
        "tuning candidates\n"
        "  bug/small escalates in ≥50% of its runs — `tolvo metrics` for details, `[models] start` or the task's "
        "effort/model to tune\n"
        "\n"
        "review\n"
        "  api-gateway: 1 proposal await your review — tolvo task list api-gateway\n"
        "  api-gateway: 3 questions await your answer — tolvo task show api-gateway <id>, then tolvo task resume "
        "api-gateway <id>\n"
        "  api-gateway: 2 stuck (blocked, intake-held, or given up) — `tolvo task list api-gateway --all`, then "
        "`tolvo task retry api-gateway <id>`\n"
        "  web: 2 proposals await your review — tolvo task list web\n"
        "  web: 1 question awaits your answer — tolvo task show web <id>, then tolvo task resume web <id>\n"
        "  web: 3 stuck (blocked, intake-held, or given up) — `tolvo task list web --all`, then `tolvo task retry "
        "web <id>`\n";
    EXPECT_EQ(screen, expected);

    // "next" is what the loop would take: the dry run works the same task and skips the same ones.
    const std::string dry = queue::dry_run(h.ws, h.op, {"web", "api-gateway"}, false);
    EXPECT_NE(dry.find("web:\n  skip 0001: 3 attempts already — leaving it for a human\n"
                       "  work #0002 — Fix the login redirect"),
              std::string::npos)
        << dry;
    EXPECT_NE(dry.find("api-gateway:\n  skip 0001: waiting on 0002\n"), std::string::npos) << dry;
    EXPECT_NE(dry.find("api-gateway:\n  skip 0001: waiting on 0002\n  skip 0002: misconfigured"), std::string::npos);
    // The search starts at the api-gateway heading, so the `work #0002` printed for web before it
    // does not count. The checks above have shown that the heading exists; without it the search
    // would start at npos and find nothing whatever the text says.
    EXPECT_EQ(dry.find("work #", dry.find("api-gateway:")), std::string::npos) << dry;

    // Only read: no store, no memory file, no knowledge directory, no task reconciled (the
    // running task of the stale run stays as it was), no stale lock cleared.
    EXPECT_EQ(testing::tree_snapshot(h.home), home_before);
    for (const auto& [name, before] : checkouts_before) EXPECT_EQ(testing::tree_snapshot(h.checkout(name)), before);
}

TEST(StatusCommand, WithoutRepositoriesOnlyTheConfigurationLineAndTheHint) {
    const std::string hint = "no repositories yet — add one with `tolvo add <name> --from <path-or-url>`\n";
    struct Case {
        std::optional<std::string> toml;
        std::string expected;
    };
    // A syntax error and an unknown key end in the same warning, while a missing file gets a line
    // of its own. The last case is a file that parses, where the hint stands alone.
    const Case cases[] = {
        {std::nullopt, "no operator.toml yet — `tolvo daemon --init`\n" + hint},
        {"[loop\n",
         "⚠ operator.toml does not parse — a running daemon keeps its last good copy; `tolvo daemon --once` says "
         "why\n" +
             hint},
        {"[loop]\nno_such_key = 1\n",
         "⚠ operator.toml does not parse — a running daemon keeps its last good copy; `tolvo daemon --once` says "
         "why\n" +
             hint},
        {"[loop]\nenabled = true\n", hint},
    };
    for (const auto& c : cases) {
        // A fresh home for each case keeps the operator.toml of one case from reaching the next,
        // which matters for the first case, where there must be none.
        testing::QueueHome h(std::vector<std::string>{});
        if (c.toml) testing::write(h.home / "operator.toml", *c.toml);
        const Printed p = print_status(h.ws, {});
        EXPECT_EQ(p.out, c.expected) << c.toml.value_or("(none)");
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.error, "(no error)");
    }
}

TEST(StatusCommand, ANamedRepositoryMustBeRegisteredWithACheckout) {
    testing::QueueHome h({"docs", "gone", "web"});
    // The directory goes but the registration stays, so `gone` is a known name without a checkout.
    fs::remove_all(h.checkout("gone"));
    fs::remove_all(h.checkout("docs") / ".git");  // a directory, but no repository
    struct Case {
        std::vector<std::string> names;
        std::string error;
    };
    // Names are checked in the order given and the first bad one is reported: `web, nosuch, gone`
    // complains of `nosuch`. The valid `web` before it prints no row, so all names must pass
    // before output begins.
    const Case cases[] = {
        {{"nosuch"}, "no such repository `nosuch`"},
        {{"web", "nosuch", "gone"}, "no such repository `nosuch`"},
        {{"gone"}, "no such repository `gone`"},
        {{"docs"}, "no such repository `docs`"},
    };
    for (const auto& c : cases) {
        const Printed p = print_status(h.ws, c.names);
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.out, "");  // nothing but the error
        EXPECT_EQ(p.err, "");
    }

    // Named ones come in the order given; without names a gone checkout still has its row.
    h.file("web", "Fix it");
    std::string screen = print_status(h.ws, {"web", "web"}).out;
    // A name given twice gets two rows. The first column is as wide as its longest entry, here the
    // heading `repo` with 4 characters, so `web` is padded by one and followed by two spaces.
    EXPECT_NE(screen.find("\nweb   off      1        -  -     0001 Fix it\nweb   off"), std::string::npos) << screen;
    screen = print_status(h.ws, {}).out;
    EXPECT_EQ(line_of(screen, "gone"), "gone  off      0        -  -     -") << screen;
}

TEST(StatusCommand, TheDaemonLineFollowsTheLockAndTheConfiguration) {
    const std::string other = std::to_string(::getppid());
    const std::string not_running =
        "daemon     not running — `tolvo daemon` under a service manager, `tolvo daemon --once` from cron, or "
        "`tolvo loop` by hand";
    struct Case {
        std::optional<std::string> lock;
        bool held;  ///< some process holds the lock's flock
        std::optional<std::string> toml;
        std::string expected;
    };
    // The lock decides whether a daemon runs, and the file's text merely supplies the pid. Blanks
    // and a plus sign around the number are accepted, and text that is no number gives `pid ?`. A
    // missing, empty or unparsable operator.toml falls back to 600s with the loop off.
    const Case cases[] = {
        {std::nullopt, false, "", not_running},
        {other + "\n", true, std::nullopt, "daemon     running (pid " + other + ") — every 600s, loop off"},
        {" +" + other + " \n", true, "[daemon]\ninterval_secs = 30\n[loop]\nenabled = true\n",
         "daemon     running (pid " + other + ") — every 30s, loop on"},
        {other + "\n", true, "[loop\n", "daemon     running (pid " + other + ") — every 600s, loop off"},
        {"daemon\n", true, "", "daemon     running (pid ?) — every 600s, loop off"},  // its pid not written yet
        // Nobody holds it: no daemon, whatever the file names, a live process's pid included.
        {other + "\n", false, "", not_running},
        {std::to_string(::getpid()) + "\n", false, "", not_running},
        {std::to_string(INT_MAX) + "\n", false, "", not_running},
        {"0\n", false, "", not_running},
        {"daemon\n", false, "", not_running},
        {"", false, "", not_running},
    };
    testing::QueueHome h({"web"});
    for (const auto& c : cases) {
        fs::remove(h.home / "daemon.lock");
        fs::remove(h.home / "operator.toml");
        // Declared inside the loop, so the holder of one case is gone before the next case removes
        // and rebuilds the lock file.
        std::optional<testing::LockHolder> holder;
        if (c.held) holder.emplace(h.home / "daemon.lock");
        // Written after the lock is taken, so the file holds the text of this case and not
        // something the holder put there.
        if (c.lock) testing::write(h.home / "daemon.lock", *c.lock);
        if (c.toml) testing::write(h.home / "operator.toml", *c.toml);
        const std::string screen = frame::status_screen(h.ws, {}, noon());
        EXPECT_EQ(line_of(screen, "daemon"), c.expected) << c.lock.value_or("(no lock)") << " held " << c.held;
        if (c.lock) {
            EXPECT_EQ(testing::read(h.home / "daemon.lock"), *c.lock);  // never cleared
        }
    }
}

TEST(StatusCommand, TextFromFilesIsShownNotObeyedOnATerminal) {
    testing::QueueHome h({"web"});
    h.file("web", "Fix \x1b[31mred\x1b[0m");
    RunRecord rec = testing::status_run("0000000000000001", "web", "prompt", "running", "2026-03-10T11:00:00Z");
    rec.prompt = "wipe \x1b[2J now";
    // The pid of this process is alive, so the run counts as in flight and its prompt is printed
    // with the screen.
    rec.pid = static_cast<std::uint32_t>(::getpid());
    testing::save_run(h.home, rec);

    const Printed piped = print_status(h.ws, {}, false);
    // A pipe gets the bytes exactly as stored, escape characters included.
    EXPECT_NE(piped.out.find("0001 Fix \x1b[31mred\x1b[0m"), std::string::npos) << piped.out;
    EXPECT_NE(piped.out.find("wipe \x1b[2J now"), std::string::npos) << piped.out;

    const Printed shown = print_status(h.ws, {}, true);
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. One stands in place of each
    // escape byte, and the rest of the sequence, such as `[31m`, stays as harmless visible text.
    EXPECT_NE(shown.out.find("0001 Fix \xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("wipe \xEF\xBF\xBD[2J now"), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace tolvo
