/*
 * Runs the liveness probes, the sweep that marks dead runs as failed and the strip that deletes
 * bulky files of finished runs, all against real processes and a temporary runs directory. The
 * reap and strip tests build records in memory, save them under that directory, make the call and
 * then look at the disk again. The calls are given only a path, so a record has to be saved before
 * it can count. This test process plays the live driver, while short-lived children play the model
 * processes that a reap may kill.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "records/record.hpp"
#include "records/record_liveness.hpp"
#include "records/record_reap.hpp"
#include "support/logcapture.hpp"
#include "support/testenv.hpp"

// POSIX leaves this declaration to the program. Sleeper passes it on so that its child runs with
// the test's own environment.
extern char** environ;

namespace fs = std::filesystem;
using tolvo::RunRecord;
using tolvo::testing::TempDir;
namespace record = tolvo::record;

namespace {

// Names a process that is sure to be alive for as long as the tests run.
const std::uint32_t kSelf = static_cast<std::uint32_t>(::getpid());

// RunRecord::create enters the current process as the driver, so both pid fields are cleared here.
// A record left as it comes out has no driver and counts as dead when its status is running; a
// test that wants a driver names one itself.
RunRecord make_record(const std::string& id, const std::string& status, const std::string& created_at) {
    RunRecord rec = RunRecord::create(id, "r", tolvo::RunMode::Prompt, "p", "g", "sonnet");
    rec.status = record::Status::parse(status);
    rec.created_at = created_at;
    rec.pid.reset();
    rec.pid_started.reset();
    return rec;
}

// The directory is made first because RunRecord::save fails when it is missing. The place follows
// from rec.id, so a record under a foreign directory name cannot be written through this helper.
void save(const fs::path& runs, const RunRecord& rec) {
    fs::create_directories(runs / rec.id);
    rec.save(runs / rec.id);
}

// A process of our own to stand in for a model child; reaped by the test.
class Sleeper {
public:
    // posix_spawnp wants an array of non-const char pointers but does not change the strings,
    // hence the const_cast. The array ends with a null pointer, which marks the end of the
    // arguments.
    Sleeper() {
        const char* argv[] = {"sleep", "60", nullptr};
        EXPECT_EQ(::posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    }
    // Ends the child when a test has not waited for it, and collects it so that no zombie is left.
    // The test for a positive pid matters: kill with -1 would signal every process the user may
    // signal.
    ~Sleeper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    // Waits for the process; the signal that ended it (0 when it did not end by a signal).
    int wait_signal() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Once waited for, the number may be given to another process. Setting it to -1 keeps the
        // destructor from killing that one.
        pid_ = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    // True while the process has not ended (it is our child, so it stays a zombie until waited).
    bool running() const {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child has not ended. Probing with signal 0 would
        // not do, because that succeeds for a zombie as well.
        return ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
};

TEST(Liveness, Probes) {
    EXPECT_TRUE(record::pid_alive(kSelf));
    // Zero needs its own refusal: kill would take it as the caller's process group, and the probe
    // would succeed.
    EXPECT_FALSE(record::pid_alive(0));
    EXPECT_FALSE(record::pid_alive(4294967295u));  // would be kill(-1): never probed
    auto started = record::process_started(kSelf);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(started->empty());
    EXPECT_EQ(record::process_started(kSelf), started);  // the same text every time
    EXPECT_FALSE(record::process_started(0).has_value());

    // Without a recorded start time the pid alone decides. With one, the texts have to match too,
    // so a live pid with another start counts as a number that has been reused.
    EXPECT_TRUE(record::driver_alive(kSelf, std::nullopt));
    EXPECT_TRUE(record::driver_alive(kSelf, started));
    EXPECT_FALSE(record::driver_alive(kSelf, std::string("Thu Jan  1 00:00:00 1970")));
    EXPECT_FALSE(record::driver_alive(0, std::nullopt));
}

// Start times are compared as text. If the text followed TZ or LC_ALL, a live driver would look
// dead to a process with other settings. The zone used is 14 hours ahead of UTC and the locale has
// other names for days and months, so either influence would show.
TEST(Liveness, StartTimeDoesNotDependOnCallersLocaleOrZone) {
    auto before = record::process_started(kSelf);
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    auto after = record::process_started(kSelf);
    ::unsetenv("TZ");
    ::unsetenv("LC_ALL");
    EXPECT_EQ(before, after);
}

// Each record stands for one case. Reaped are a (no driver), d (live pid, wrong start time) and f
// (a pid out of range); left alone are b (pid and start match), c (live pid, start unknown), e
// (already finished) and the one with an unknown status word.
TEST(Reap, MarksDeadRunsFailedAndLeavesLiveOnes) {
    TempDir tmp;
    tolvo::testing::scrub_env(tmp.path());
    const fs::path runs = tmp / "runs";
    const auto started = record::process_started(kSelf);

    RunRecord no_pid = make_record("000000000000000a", "running", "2026-01-01T00:00:01Z");
    RunRecord live = make_record("000000000000000b", "running", "2026-01-01T00:00:02Z");
    live.pid = kSelf;
    live.pid_started = started;
    RunRecord live_unknown_start = make_record("000000000000000c", "running", "2026-01-01T00:00:03Z");
    live_unknown_start.pid = kSelf;
    RunRecord reused = make_record("000000000000000d", "running", "2026-01-01T00:00:04Z");
    reused.pid = kSelf;
    reused.pid_started = "Thu Jan  1 00:00:00 1970";
    RunRecord finished = make_record("000000000000000e", "passed", "2026-01-01T00:00:05Z");
    RunRecord huge_pid = make_record("000000000000000f", "running", "2026-01-01T00:00:06Z");
    huge_pid.pid = 4294967295u;
    // A status word of another version is not running, whatever its process does.
    RunRecord unknown = make_record("0000000000000011", "paused-by-x", "2026-01-01T00:00:07Z");
    for (const auto* r : {&no_pid, &live, &live_unknown_start, &reused, &finished, &huge_pid, &unknown}) {
        save(runs, *r);
    }
    // This name is not made of 16 hex digits, so it cannot be a run.
    fs::create_directories(runs / "not-a-run");
    fs::create_directories(runs / "0000000000000010");  // no record: passed over

    auto reaped = record::reap_stale(runs);
    std::vector<std::string> ids;
    for (const auto& r : reaped) ids.push_back(r.id);
    // Sorting keeps the check free of the order in which the directories were visited.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"000000000000000a", "000000000000000d", "000000000000000f"}));

    RunRecord after = RunRecord::load(runs / "000000000000000a");
    EXPECT_EQ(after.status, tolvo::RunStatus::Failed);
    EXPECT_EQ(after.detail, "stale: the driving process is gone (crash or reboot mid-run)");
    ASSERT_TRUE(after.ended_at.has_value());
    EXPECT_EQ(after.ended_at->back(), 'Z');
    for (const char* id : {"000000000000000b", "000000000000000c"}) {
        EXPECT_EQ(RunRecord::load(runs / id).status, tolvo::RunStatus::Running) << id;
    }
    // Comparing the whole record shows that no field of a finished run was touched, not just its
    // status.
    EXPECT_EQ(RunRecord::load(runs / "000000000000000e"), finished);
    const std::string unknown_text = tolvo::testing::read(runs / unknown.id / "run.json");
    // A second sweep finds nothing, since a, d and f now read failed. The text comparison after it
    // shows that the record with the unknown status is not even rewritten.
    EXPECT_TRUE(record::reap_stale(runs).empty());
    EXPECT_EQ(tolvo::testing::read(runs / unknown.id / "run.json"), unknown_text);
    // A runs directory that does not exist gives an empty result, not an exception.
    EXPECT_TRUE(record::reap_stale(tmp / "missing").empty());
}

TEST(Reap, ARecordThatCannotBeMarkedStaysRunningAndIsLogged) {
    TempDir tmp;
    tolvo::testing::scrub_env(tmp.path());
    const fs::path runs = tmp / "runs";
    const RunRecord dead = make_record("000000000000000a", "running", "2026-01-01T00:00:01Z");
    save(runs, dead);
    // A directory where the record's temporary goes makes the save fail, root or not.
    fs::create_directories(runs / dead.id / "run.json.tmp");
    // This record is cut off in the middle and cannot be parsed. It is only noted at debug level,
    // while the dead run that could not be saved gets a warning; neither stops the sweep.
    fs::create_directories(runs / "000000000000000b");
    tolvo::testing::write(runs / "000000000000000b" / "run.json", "{cut sh");

    tolvo::testing::LogCapture capture("tolvo_cli::record");
    EXPECT_TRUE(record::reap_stale(runs).empty());
    EXPECT_EQ(RunRecord::load(runs / dead.id).status, tolvo::RunStatus::Running);  // the next reap tries again
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("warning dead run 000000000000000a not marked failed: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("debug " + (runs / "000000000000000b").string() + " not looked at for reaping: "),
              std::string::npos)
        << logged;
}

// None of the four records has a driver, so all are stale, and only the decision about the child
// differs. A child without a recorded start is spared, just as a driver without one counts as
// alive: in doubt the process is left alone.
TEST(Reap, KillsTheRecordedModelChildOnlyWhenItIsTheSameProcess) {
    TempDir tmp;
    tolvo::testing::scrub_env(tmp.path());
    const fs::path runs = tmp / "runs";

    Sleeper same;
    Sleeper other_start;
    Sleeper no_start;
    RunRecord a = make_record("000000000000000a", "running", "2026-01-01T00:00:01Z");
    a.claude_pid = same.pid();
    // The start time has to be read while the child lives. Without a value, this case would turn
    // into the one of record c, and the kill would not be tested.
    a.claude_pid_started = record::process_started(same.pid());
    ASSERT_TRUE(a.claude_pid_started.has_value());
    RunRecord b = make_record("000000000000000b", "running", "2026-01-01T00:00:02Z");
    b.claude_pid = other_start.pid();
    b.claude_pid_started = "Thu Jan  1 00:00:00 1970";  // the pid was reused since
    RunRecord c = make_record("000000000000000c", "running", "2026-01-01T00:00:03Z");
    c.claude_pid = no_start.pid();
    RunRecord d = make_record("000000000000000d", "running", "2026-01-01T00:00:04Z");
    d.claude_pid = kSelf;  // never signal ourselves
    d.claude_pid_started = record::process_started(kSelf);
    for (const auto* r : {&a, &b, &c, &d}) save(runs, *r);

    // All four are marked failed, whether or not a child was killed. A signal sent for d would end
    // the test program itself.
    EXPECT_EQ(record::reap_stale(runs).size(), 4u);
    // Waits for the child to end. Had no signal been sent, this would block until the sleep runs
    // out after 60 seconds and then give 0.
    EXPECT_EQ(same.wait_signal(), SIGKILL);
    EXPECT_TRUE(other_start.running());
    EXPECT_TRUE(no_start.running());
}

// Gives a run both kinds of entries: log.txt and transcript.jsonl outlive a strip, while cancel,
// repo and tolvo-deny.py are removed by it.
void fill_run(const fs::path& dir) {
    tolvo::testing::write(dir / "log.txt", "log\n");
    tolvo::testing::write(dir / "transcript.jsonl", "{}\n");
    tolvo::testing::write(dir / "cancel", "");
    tolvo::testing::write(dir / "repo" / "src" / "main.c", "int main;\n");
    tolvo::testing::write(dir / "tolvo-deny.py", "#\n");
}

TEST(Strip, KeepsNewestRunningAndPermanentFiles) {
    TempDir tmp;
    const fs::path runs = tmp / "runs";
    // Newest first: f (running), e, d, c (only kept files), b, a.
    const char* ids[] = {"000000000000000a", "000000000000000b", "000000000000000c",
                         "000000000000000d", "000000000000000e", "000000000000000f"};
    // The creation time grows with i, so ids[5] is the newest. Run c, at i == 2, gets nothing but
    // its run.json.
    for (int i = 0; i < 6; ++i) {
        RunRecord rec = make_record(ids[i], i == 5 ? "running" : "passed",
                                    "2026-01-01T00:00:0" + std::to_string(i) + "Z");
        save(runs, rec);
        if (i != 2) fill_run(runs / ids[i]);
    }
    EXPECT_EQ(record::strip_finished(runs, 10), 0u);
    EXPECT_TRUE(fs::exists(runs / ids[0] / "repo" / "src" / "main.c"));

    // The running f takes one of the two kept places and e the other, which leaves d, c, b and a
    // to be stripped. The result counts runs that lost something, so it is 3 and not 4.
    EXPECT_EQ(record::strip_finished(runs, 2), 3u);  // b, a and d lose entries; c has nothing to lose
    for (const char* id : {"000000000000000a", "000000000000000b", "000000000000000d"}) {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(runs / id)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"log.txt", "run.json", "transcript.jsonl"})) << id;
        EXPECT_EQ(RunRecord::load(runs / id).status, tolvo::RunStatus::Passed);
    }
    EXPECT_TRUE(fs::exists(runs / ids[4] / "repo" / "src" / "main.c"));  // kept whole (second newest)
    EXPECT_TRUE(fs::exists(runs / ids[5] / "cancel"));                   // running: whole

    // Keeping zero runs still spares f, because a running run is passed over whatever the count.
    EXPECT_EQ(record::strip_finished(runs, 0), 1u);  // only e had anything left
    EXPECT_TRUE(fs::exists(runs / ids[5] / "repo"));

    // A status word this version does not know may name a run that goes on: kept whole too.
    RunRecord unknown = make_record("0000000000000001", "paused-by-x", "2025-01-01T00:00:00Z");
    save(runs, unknown);
    fill_run(runs / unknown.id);
    EXPECT_EQ(record::strip_finished(runs, 0), 0u);
    EXPECT_TRUE(fs::exists(runs / unknown.id / "repo" / "src" / "main.c"));
}

TEST(Strip, NeverFollowsSymlinks) {
    TempDir tmp;
    const fs::path runs = tmp / "runs";
    const fs::path outside = tmp / "outside";
    tolvo::testing::write(outside / "precious.txt", "keep me\n");
    tolvo::testing::write(tmp / "precious-file", "keep me too\n");
    RunRecord rec = make_record("000000000000000a", "failed", "2026-01-01T00:00:00Z");
    save(runs, rec);
    fs::create_symlink(outside, runs / rec.id / "linkdir");
    fs::create_directories(runs / rec.id / "work");
    fs::create_symlink(outside, runs / rec.id / "work" / "nested-link");
    fs::create_symlink(tmp / "precious-file", runs / rec.id / "linkfile");
    // A read-only directory inside the work checkout is still removed.
    tolvo::testing::write(runs / rec.id / "work" / "ro" / "f", "x");
    // Without write permission on the directory, a user other than root cannot unlink the file in
    // it, so the strip has to restore the permission first.
    fs::permissions(runs / rec.id / "work" / "ro", fs::perms::owner_read | fs::perms::owner_exec);

    EXPECT_EQ(record::strip_finished(runs, 0), 1u);
    // symlink_status looks at the link itself. A plain exists would follow it and report a
    // leftover link with a deleted target as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(runs / rec.id / "linkdir")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(runs / rec.id / "linkfile")));
    EXPECT_FALSE(fs::exists(runs / rec.id / "work"));
    EXPECT_EQ(tolvo::testing::read(outside / "precious.txt"), "keep me\n");
    EXPECT_EQ(tolvo::testing::read(tmp / "precious-file"), "keep me too\n");
    EXPECT_TRUE(fs::exists(runs / rec.id / "run.json"));
}

TEST(Strip, OnlyTouchesTheDirectoryARecordWasFoundIn) {
    TempDir tmp;
    const fs::path runs = tmp / "runs";
    tolvo::testing::write(tmp / "victim" / "data.txt", "precious\n");
    RunRecord live = make_record("000000000000000b", "running", "2026-01-01T00:00:02Z");
    save(runs, live);
    fill_run(runs / live.id);
    // Hand-edited or copied records whose id points elsewhere: outside the runs directory,
    // and at a running run.
    RunRecord forged = make_record("000000000000000a", "passed", "2026-01-01T00:00:01Z");
    save(runs, forged);
    forged.id = "../../victim";
    // Saved straight into the directory of a, because the save helper would take the directory
    // from the changed id.
    forged.save(runs / "000000000000000a");
    RunRecord copy = make_record(live.id, "passed", "2026-01-01T00:00:03Z");
    fs::create_directories(runs / "000000000000000c");
    // This record claims to have passed but carries the id of the running b. A strip that went by
    // the id would empty the running run.
    copy.save(runs / "000000000000000c");

    EXPECT_EQ(record::strip_finished(runs, 0), 0u);
    EXPECT_EQ(tolvo::testing::read(tmp / "victim" / "data.txt"), "precious\n");
    EXPECT_TRUE(fs::exists(runs / live.id / "repo" / "src" / "main.c"));
}

}  // namespace
