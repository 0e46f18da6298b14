// The files of the home that `tolvo` writes, as it meets them when a FIFO or a directory
// stands in their place: it never waits on one, the message names the file, and a run's own
// result stands (its record says how it ended, its lock is let go, the next run starts). The
// lock files of the home are refused the same way, the message naming each.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "records/record.hpp"
#include "support/fake_claude.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::has;

enum class Planted { Fifo, Directory };

const char* odd_name(Planted odd) { return odd == Planted::Fifo ? "a FIFO" : "a directory"; }

/// Puts `odd` at `file`, whatever was there before.
void plant_odd(const fs::path& file, Planted odd) {
    fs::create_directories(file.parent_path());
    fs::remove_all(file);
    if (odd == Planted::Fifo) ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0) << file;
    else fs::create_directories(file);
}

/// The same from a shell running in a run's work checkout, `rel` being relative to it.
std::string plant_script(const std::string& rel, Planted odd) {
    return "rm -rf '" + rel + "' && " + (odd == Planted::Fifo ? "mkfifo '" : "mkdir '") + rel + "'";
}

class HomeWritesE2e : public testing::TolvoWebTest {
protected:
    fs::path scenario = tmp.path() / "scenario.json";

    /// The claude stand-in does `leave` (when not empty) and answers.
    void claude_does(const std::string& leave) const { testing::write(scenario, testing::one_call_scenario(leave)); }

    testing::RunResult run_web(const std::string& claude) const {
        testing::RunOptions o;
        o.env = {{"TOLVO_FAKE_CLAUDE", scenario.string()}, {"SPDLOG_LEVEL", "debug"}};
        o.timeout = 90s;  // a run that waits on a FIFO is cut off here and fails its case
        return tolvo({"run", "web", "x", "--gate", "true", "--claude-bin", claude}, o);
    }

    /// The newest run directory.
    fs::path newest_run() const {
        const std::vector<RunRecord> all = [&] {
            std::vector<RunRecord> out;
            for (const auto& e : fs::directory_iterator(home / "runs")) {
                if (fs::exists(e.path() / "run.json")) out.push_back(RunRecord::load(e.path()));
            }
            return out;
        }();
        const RunRecord* newest = nullptr;
        for (const RunRecord& r : all)
            if (newest == nullptr || r.created_at > newest->created_at) newest = &r;
        return newest == nullptr ? fs::path() : home / "runs" / newest->id;
    }
};

TEST_F(HomeWritesE2e, AFifoOrADirectoryWhereARunWritesNeverHoldsTheRunOrItsRepository) {
    // Where the odd thing goes: a path of the home planted before the run, or a path of the
    // run's own directory planted by the turn (as a model's command could). `shown` is the
    // text that names the file and where it shows: the run's log, or the command's output.
    struct Case {
        std::string file;  ///< relative to the home, or (by the turn) to the run directory
        bool by_turn;
        Planted odd;
        bool in_log;        ///< the naming line is in log.txt (else on standard output)
        std::string shown;  ///< with {path} for the file's whole path
    };
    const std::string not_regular = "{path} is not a regular file";
    const std::vector<Case> cases = {
        {"reports/web.jsonl", false, Planted::Fifo, true, "report line could not be written: " + not_regular},
        {"reports/web.jsonl", false, Planted::Directory, true, "report line could not be written: " + not_regular},
        {"log.txt", true, Planted::Fifo, false, "run log entry not kept in {dir}: " + not_regular},
        {"log.txt", true, Planted::Directory, false, "run log entry not kept in {dir}: " + not_regular},
        {"transcript.jsonl", true, Planted::Fifo, false, "a line not kept in {path}: " + not_regular},
        {"transcript.jsonl", true, Planted::Directory, false, "a line not kept in {path}: " + not_regular},
        // Replaced whole by a rename: a FIFO there is never opened, only replaced.
        {"run.json", true, Planted::Fifo, true, ""},
        {"tolvo.db", false, Planted::Fifo, true, "opening {path}: "},
        {"tolvo.db", false, Planted::Directory, true, "opening {path}: "},
    };
    const std::string claude = (testing::fakes_dir() / "claude").string();
    for (const Case& c : cases) {
        const std::string label = c.file + " as " + odd_name(c.odd);
        fs::remove_all(home / "runs");
        fs::create_directories(home / "runs");
        if (c.by_turn) {
            claude_does(plant_script("../" + c.file, c.odd));
        } else {
            claude_does("");
            plant_odd(home / c.file, c.odd);
        }
        const testing::RunResult r = run_web(claude);
        EXPECT_EQ(r.code, 0) << label << "\n" << r.out << r.err;
        const fs::path dir = newest_run();
        ASSERT_FALSE(dir.empty()) << label;
        const RunRecord rec = RunRecord::load(dir);
        EXPECT_EQ(rec.status, RunStatus::Passed) << label;
        EXPECT_FALSE(fs::exists(home / "locks" / "web.lock")) << label;
        if (!c.shown.empty()) {
            const fs::path path = c.by_turn ? dir / c.file : home / c.file;
            std::string shown = c.shown;
            for (const auto& [key, value] :
                 {std::pair<std::string, std::string>{"{path}", path.string()}, {"{dir}", dir.string()}}) {
                for (std::size_t at; (at = shown.find(key)) != std::string::npos;) shown.replace(at, key.size(), value);
            }
            const std::string where = c.in_log ? testing::read(dir / "log.txt") : r.out;
            EXPECT_TRUE(has(where, shown)) << label << ": no \"" << shown << "\" in\n" << where;
        }
        // The repository is free: the next run starts (and ends at once without its claude).
        const testing::RunResult next = run_web("/nonexistent/tolvo-test-claude");
        EXPECT_EQ(next.code, 0) << label << ": " << next.err;
        EXPECT_FALSE(has(next.err, "already in progress")) << label;
        if (!c.by_turn) fs::remove_all(home / c.file);
    }
}

TEST_F(HomeWritesE2e, AFifoOrADirectoryInPlaceOfTheCancelFlagIsRefusedByName) {
    const testing::RunResult first = tolvo({"run", "web", "x", "--gate", "true", "--claude-bin", "/nonexistent/c"});
    ASSERT_EQ(first.code, 0) << first.err;
    const fs::path dir = newest_run();
    const std::string id = dir.filename().string();
    for (const Planted odd : {Planted::Fifo, Planted::Directory}) {
        plant_odd(dir / "cancel", odd);
        const testing::RunResult r = tolvo({"cancel", id});
        EXPECT_EQ(r.code, 1) << odd_name(odd);
        EXPECT_EQ(r.err, "error: writing the cancel flag: " + (dir / "cancel").string() + " is not a regular file\n")
            << odd_name(odd);
    }
}

TEST_F(HomeWritesE2e, ALockFileThatIsNoRegularFileIsRefusedByItsPath) {
    testing::write(home / "operator.toml", "[repos.web]\ngate = \"true\"\n");
    testing::init_repo(tmp / "fresh");
    const std::string run_lock = (home / "locks" / "web.lock").string();
    const std::string daemon_lock = (home / "daemon.lock").string();
    const std::string registry_lock = (home / "repos.toml.lock").string();
    const std::string operator_lock = (home / "operator.toml.lock").string();
    struct Case {
        fs::path file;
        std::vector<Planted> odds;
        std::vector<std::string> args;
        std::string err;  ///< all of standard error
    };
    const std::vector<Case> cases = {
        {run_lock,
         {Planted::Fifo, Planted::Directory},
         {"run", "web", "x", "--gate", "true", "--claude-bin", "/nonexistent/c"},
         "error: locking web: " + run_lock + " is not a regular file\n"},
        {daemon_lock,
         {Planted::Fifo, Planted::Directory},
         {"daemon", "--once"},
         "error: writing the daemon lock: " + daemon_lock + " is not a regular file\n"},
        {registry_lock,
         {Planted::Fifo, Planted::Directory},
         {"add", "fresh", "--path", (tmp / "fresh").string()},
         "error: locking " + registry_lock + ": not a regular file\n"},
        {operator_lock,
         {Planted::Fifo, Planted::Directory},
         {"config", "web", "--loop"},
         "error: locking " + operator_lock + ": not a regular file\n"},
        // The task store is locked through its directory itself.
        {home / "tasks" / "web",
         {Planted::Fifo},
         {"task", "new", "web", "Fix it"},
         "error: filing a new task: locking " + (home / "tasks" / "web").string() + ": not a directory\n"},
    };
    testing::RunOptions quick;
    quick.timeout = 60s;  // a command that waits on the FIFO is cut off here and fails its case
    for (const Case& c : cases) {
        for (const Planted odd : c.odds) {
            const std::string label = c.file.string() + " as " + odd_name(odd);
            plant_odd(c.file, odd);
            const testing::RunResult r = tolvo(c.args, quick);
            EXPECT_EQ(r.code, 1) << label << "\n" << r.out;
            EXPECT_EQ(r.err, c.err) << label;
            fs::remove_all(c.file);
        }
    }
}

}  // namespace
}  // namespace tolvo
