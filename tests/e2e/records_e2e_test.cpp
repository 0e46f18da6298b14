// The record commands run as a person runs them: runs, log, watch, transcript, gc, cancel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/fsutil.hpp"
#include "git_fixture.hpp"
#include "records/record.hpp"
#include "support/record_series.hpp"
#include "records/record_liveness.hpp"
#include "records/transcript.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

constexpr std::uint32_t kNoSuchPid = 2147483647;  // above any pid_max

struct RecordsHome : testing::TolvoHome {
    RecordsHome() { fs::create_directories(home / "runs"); }

    RunResult run(const std::vector<std::string>& args, const std::optional<fs::path>& cwd = std::nullopt) const {
        testing::RunOptions o;
        o.cwd = cwd;
        o.timeout = std::chrono::milliseconds(60000);
        return tolvo(args, o);
    }

    fs::path dir(const std::string& id) const { return home / "runs" / id; }

    RunRecord add_run(const std::string& id, const std::string& created_at,
                      const std::string& status = "passed") const {
        RunRecord rec;
        rec.id = id;
        rec.repo = "web";
        rec.mode = "prompt";
        rec.prompt = "make the front page load faster on slow phones please";
        rec.gate = "npm test";
        rec.branch = "tolvo";
        rec.model = "sonnet";
        rec.status = record::Status::parse(status);
        rec.created_at = created_at;
        fs::create_directories(dir(id));
        rec.save(dir(id));
        return rec;
    }
};

const std::string kA = "00000000000000aa";
const std::string kB = "00000000000000bb";
const std::string kC = "00000000000000cc";

TEST(RecordsE2E, RunsListsNewestFirst) {
    RecordsHome h;
    RunResult none = h.run({"runs"});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.out, "no runs yet\n");

    h.add_run(kA, "2026-01-01T00:00:00Z");
    RunRecord b = h.add_run(kB, "2026-01-02T00:00:00Z", "exhausted");
    b.task = "0007";
    b.iteration = 3;
    b.repo = "a-very-long-repo-name";
    testing::set_turns(b, {"haiku", "haiku", "sonnet"});
    b.save(h.dir(kB));
    testing::write(h.dir(kC) / "run.json", "{not a record");

    RunResult r = h.run({"runs"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "00000000000000bb  exhausted  a-very-long-repo-name it3 haiku → sonnet       #0007 make the front page "
              "load faster on…\n"
              "00000000000000aa  passed     web          it0 sonnet               make the front page load faster on "
              "slow …\n");

    RunResult one = h.run({"runs", "--limit", "1"});
    EXPECT_EQ(one.out.substr(0, 16), kB);
    EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 1);
    EXPECT_EQ(h.run({"runs", "--limit", "0"}).out, "no runs yet\n");
}

TEST(RecordsE2E, ARunOfAnotherVersionIsListedAsWrittenAndLeftAlone) {
    RecordsHome h;
    RunRecord other = h.add_run(kA, "2026-01-01T00:00:00Z", "paused-by-x");
    other.pid = kNoSuchPid;
    other.task = "0003";
    other.task_kind = "bug";
    other.task_effort = "small";
    other.save(h.dir(kA));
    testing::write(h.dir(kA) / "web" / "work.c", "int x;\n");
    const std::string before = testing::read(h.dir(kA) / "run.json");

    RunResult runs = h.run({"runs"});
    EXPECT_EQ(runs.code, 0) << runs.err;
    EXPECT_EQ(runs.out.rfind(kA + "  paused-by-x web", 0), 0u) << runs.out;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"usage"}, {"metrics"}, {"gc", "--keep", "0"}}) {
        RunResult r = h.run(args);
        EXPECT_EQ(r.code, 0) << args.front() << ": " << r.err;
    }
    // Counted among bug/small's runs, never as a success.
    EXPECT_NE(h.run({"metrics"}).out.find("bug        small       1       0%"), std::string::npos)
        << h.run({"metrics"}).out;
    // Neither reaped nor stripped: another version's run may still need what it left.
    EXPECT_EQ(testing::read(h.dir(kA) / "run.json"), before);
    EXPECT_TRUE(fs::exists(h.dir(kA) / "web" / "work.c"));
}

TEST(RecordsE2E, LogPrintsTheLogAndChecksIds) {
    RecordsHome h;
    RunResult none = h.run({"log"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "error: no runs yet\n");

    h.add_run(kA, "2026-01-01T00:00:00Z");
    testing::write(h.dir(kA) / "log.txt", "[10:00:00] started\n[10:00:01] \x1b[31mred\x1b[0m no newline");
    RunResult newest = h.run({"log"});
    EXPECT_EQ(newest.code, 0) << newest.err;
    // Not a terminal: the bytes unchanged, no line break added.
    EXPECT_EQ(newest.out, "[10:00:00] started\n[10:00:01] \x1b[31mred\x1b[0m no newline");

    RunResult bad = h.run({"log", "0123456789abcde"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "error: not a run id\n");

    RunResult missing = h.run({"log", "0123456789abcdef"});
    EXPECT_EQ(missing.code, 0) << missing.err;
    EXPECT_EQ(missing.out, "");
}

TEST(RecordsE2E, LogAndTranscriptOfManyPiecesAreTheWholeFilesText) {
    RecordsHome h;
    h.add_run(kA, "2026-01-01T00:00:00Z");
    // Characters of several bytes and a control character at the end of every 128 KiB piece
    // the log is read in. (What the harness captures is made valid UTF-8, so only valid text
    // is compared here; the terminal test shows stray bytes.)
    std::string log;
    for (std::size_t i = 1; i <= 3; ++i) {
        while (log.size() + 40 < i * 131072) log += "[10:00:00] gate: 2 of 318 tests fail\n";
        log.resize(i * 131072 - 2, '.');
        log += "\xE2\x82\xAC\xF0\x9D\x84\x9E \x1b[31m";
    }
    testing::write(h.dir(kA) / "log.txt", log);
    RunResult shown = h.run({"log", kA});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_TRUE(shown.out == log) << shown.out.size() << " bytes of " << log.size();

    // Turns with results of 30 KB, each turn's last call answered only in the next turn, some
    // of those answers failures.
    std::string text;
    const std::string big(30000, 'r');
    for (int turn = 1; turn <= 20; ++turn) {
        if (turn > 1) {
            text += R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"late)" +
                    std::to_string(turn - 1) + R"(","is_error":)" + (turn % 2 ? "true" : "false") +
                    R"(,"content":"late failure of turn )" + std::to_string(turn - 1) + R"(\nmore"}]}})" + "\n";
        }
        for (int k = 0; k < 3; ++k) {
            const std::string id = std::to_string(turn) + "-" + std::to_string(k);
            text += R"({"type":"assistant","message":{"content":[{"type":"text","text":"Step )" + id +
                    R"( — naïve"},{"type":"tool_use","id":")" + id + R"(","name":"Read","input":{"p":")" + id +
                    R"("}}]}})" + "\n";
            text += R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
                    R"(","is_error":)" + (k == 1 ? "true" : "false") + R"(,"content":")" + big + R"("}]}})" + "\n";
        }
        text += R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"late)" + std::to_string(turn) +
                R"(","name":"Bash","input":{"command":"make test"}}]}})" + "\n";
        text += R"({"type":"result","total_cost_usd":0.125,"result":"turn )" + std::to_string(turn) + R"( done"})" +
                "\n";
    }
    testing::write(h.dir(kA) / "transcript.jsonl", text);
    RunResult rendered = h.run({"transcript", kA});
    EXPECT_EQ(rendered.code, 0) << rendered.err;
    const std::string whole = "run " + kA + "\n\n" + transcript::render_turns(transcript::parse(text));
    EXPECT_EQ(rendered.out, whole);
    EXPECT_NE(whole.find("  ⏺ Bash {\"command\":\"make test\"}\n    ✗ late failure of turn 2\n⇒ turn 2 done"),
              std::string::npos);
}

TEST(RecordsE2E, WatchOfFinishedRunPrintsTheLogOnce) {
    RecordsHome h;
    h.add_run(kA, "2026-01-01T00:00:00Z");
    testing::write(h.dir(kA) / "log.txt", "[10:00:00] one\n[10:00:01] two\n");
    RunResult r = h.run({"watch", kA});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "[10:00:00] one\n[10:00:01] two\n");
    EXPECT_EQ(h.run({"watch", "xyz"}).err, "error: not a run id\n");
}

TEST(RecordsE2E, WatchFollowsALiveRunUntilItEnds) {
    RecordsHome h;
    RunRecord rec = h.add_run(kA, "2026-01-01T00:00:00Z", "running");
    rec.pid = static_cast<std::uint32_t>(::getpid());  // this test drives the run
    rec.pid_started = record::process_started(*rec.pid);
    rec.save(h.dir(kA));
    testing::write(h.dir(kA) / "log.txt", "[10:00:00] one\n");

    RunResult watched;
    std::thread watcher([&] { watched = h.run({"watch"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    fsutil::append_file(h.dir(kA) / "log.txt", "[10:00:01] tw\xC3");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    fsutil::append_file(h.dir(kA) / "log.txt", "\xA9o\n");
    // The run writes its last line, then its final status; the watch reads once more after
    // seeing the status. (A line written after the status may come too late for it.)
    fsutil::append_file(h.dir(kA) / "log.txt", "[10:00:02] done\n");
    rec.status = RunStatus::Passed;
    rec.save(h.dir(kA));
    watcher.join();
    EXPECT_EQ(watched.code, 0) << watched.err;
    EXPECT_EQ(watched.out, "[10:00:00] one\n[10:00:01] tw\xC3\xA9o\n[10:00:02] done\n");

    // A record left running by a driver that is gone does not keep the watch waiting.
    rec.status = RunStatus::Running;
    rec.pid = kNoSuchPid;
    rec.save(h.dir(kA));
    RunResult dead = h.run({"watch", kA});
    EXPECT_EQ(dead.code, 0) << dead.err;
    EXPECT_EQ(dead.out, "[10:00:00] one\n[10:00:01] tw\xC3\xA9o\n[10:00:02] done\n");
}

TEST(RecordsE2E, TranscriptOfFixtureRun) {
    RecordsHome h;
    h.add_run(kA, "2026-01-01T00:00:00Z");
    testing::write(
        h.dir(kA) / "transcript.jsonl",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"On it."},)"
        R"({"type":"tool_use","id":"1","name":"Bash","input":{"command":"make"}}]}})"
        "\n"
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"1","is_error":true,"content":"boom\nmore"}]}})"
        "\n"
        R"({"type":"result","total_cost_usd":0.25,"result":"fixed"})"
        "\n"
        "garbage\n"
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"again"}]}})"
        "\n"
        R"({"type":"assistant","message":{"content":[{"type":"te)");
    RunResult r = h.run({"transcript"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "run 00000000000000aa\n\n"
              "── turn 1 · $0.2500\n"
              "On it.\n"
              "  ⏺ Bash {\"command\":\"make\"}\n"
              "    ✗ boom\n"
              "⇒ fixed\n"
              "\n"
              "── turn 2 · unfinished\n"
              "again\n"
              "\n"
              "(the transcript ends mid-line — the run was killed)\n");

    h.add_run(kB, "2025-01-01T00:00:00Z");
    RunResult gone = h.run({"transcript", kB});
    EXPECT_EQ(gone.code, 1);
    EXPECT_EQ(gone.err, "error: run 00000000000000bb has no transcript (gone, or from before transcripts)\n");
}

TEST(RecordsE2E, TranscriptFindsTheRunThroughACommitTrailer) {
    RecordsHome h;
    h.add_run(kA, "2026-01-01T00:00:00Z");
    testing::write(h.dir(kA) / "transcript.jsonl", R"({"type":"result","result":"ok"})"
                                                   "\n");
    const fs::path repo = h.tmp.path() / "repo";
    testing::init_repo(repo);
    testing::commit_file(repo, "a.txt", "a\n", "by a person");
    const std::string person = testing::rev(repo, "HEAD");

    RunResult no_trailer = h.run({"transcript", "HEAD"}, repo);
    EXPECT_EQ(no_trailer.code, 1);
    EXPECT_EQ(no_trailer.err, "error: commit `HEAD` has no Tolvo-Run trailer — it was not made by a run\n");

    testing::commit_file(repo, "b.txt", "b\n", "fix the thing\n\nTolvo-Run: " + kA + "\nTolvo-Task: 0007");
    RunResult found = h.run({"transcript", "HEAD"}, repo);
    EXPECT_EQ(found.code, 0) << found.err;
    EXPECT_EQ(found.out, "run 00000000000000aa\n\n── turn 1\n⇒ ok\n\n");
    EXPECT_EQ(h.run({"transcript", person}, repo).code, 1);

    RunResult word = h.run({"transcript", "no-such-rev"}, repo);
    EXPECT_EQ(word.code, 1);
    EXPECT_EQ(word.err, "error: `no-such-rev` is neither a run nor a commit here: `no-such-rev` is not a commit in " +
                            fs::canonical(repo).string() + "\n");
}

TEST(RecordsE2E, CancelWritesTheFlag) {
    RecordsHome h;
    for (const char* bad : {"0123456789abcde", "0123456789ABCDEF"}) {
        RunResult r = h.run({"cancel", bad});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: not a run id\n");
    }
    RunResult none = h.run({"cancel", kA});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "error: no such run\n");

    h.add_run(kA, "2026-01-01T00:00:00Z", "running");
    for (int i = 0; i < 2; ++i) {
        RunResult r = h.run({"cancel", kA});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "cancel requested — 00000000000000aa stops after its current turn\n");
        EXPECT_EQ(testing::read(h.dir(kA) / "cancel"), "");
        testing::write(h.dir(kA) / "cancel", "junk");
    }
    // A link planted where the flag goes is replaced, its target left alone.
    testing::write(h.tmp.path() / "precious.txt", "keep me\n");
    fs::remove(h.dir(kA) / "cancel");
    fs::create_symlink(h.tmp.path() / "precious.txt", h.dir(kA) / "cancel");
    RunResult linked = h.run({"cancel", kA});
    EXPECT_EQ(linked.code, 0) << linked.err;
    EXPECT_EQ(testing::read(h.tmp.path() / "precious.txt"), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(h.dir(kA) / "cancel"));
    EXPECT_EQ(testing::read(h.dir(kA) / "cancel"), "");

    h.add_run(kB, "2026-01-02T00:00:00Z", "running");
    fs::create_directories(h.dir(kB) / "cancel");  // the flag cannot be written
    RunResult blocked = h.run({"cancel", kB});
    EXPECT_EQ(blocked.code, 1);
    EXPECT_EQ(blocked.out, "");
    EXPECT_EQ(blocked.err,
              "error: writing the cancel flag: " + (h.dir(kB) / "cancel").string() + " is not a regular file\n");
}

TEST(RecordsE2E, ARecordTooLargeToReadIsNamedOnceByRunsGcAndUsage) {
    RecordsHome h;
    RunRecord kept = h.add_run(kA, "2026-01-01T00:00:00Z");
    kept.usage.list_usd = 0.25;
    kept.save(h.dir(kA));
    // A record of any shape past 16 MiB: it is not read, whatever it holds.
    RunRecord big = h.add_run(kB, "2026-01-02T00:00:00Z", "running");
    big.prompt = std::string(RunRecord::kMaxBytes, 'p');
    big.save(h.dir(kB));
    const std::string warning = "warning: " + (h.dir(kB) / "run.json").string() +
                                " is larger than 16 MiB, so its run is left out — trim it or move its run directory "
                                "out of " +
                                (h.home / "runs").string() + "\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"runs"}, {"gc", "--keep", "0"}, {"usage"}}) {
        const RunResult r = h.run(args);
        EXPECT_EQ(r.code, 0) << args.front() << ": " << r.err;
        EXPECT_EQ(r.err, warning) << args.front();
    }
    EXPECT_EQ(h.run({"runs"}).out.substr(0, 16), kA);
    // A record that is broken but small is still left out without a word.
    fs::remove_all(h.dir(kB));
    testing::write(h.dir(kC) / "run.json", "{not a record");
    EXPECT_EQ(h.run({"runs"}).err, "");
}

TEST(RecordsE2E, GcReapsStripsAndSweeps) {
    RecordsHome h;
    RunResult idle = h.run({"gc"});
    EXPECT_EQ(idle.code, 0) << idle.err;
    EXPECT_EQ(idle.out,
              "0 stale run(s) reaped, 0 finished run(s) stripped to their records (run.json, log.txt and "
              "transcript.jsonl are kept permanently)\nno merged run branches to sweep\n");

    RunRecord dead = h.add_run(kA, "2026-01-01T00:00:00Z", "running");
    dead.pid = kNoSuchPid;
    dead.save(h.dir(kA));
    h.add_run(kB, "2026-01-02T00:00:00Z");
    h.add_run(kC, "2026-01-03T00:00:00Z");
    for (const auto& id : {kA, kB, kC}) {
        testing::write(h.dir(id) / "web" / "build" / "out.o", "object");
        testing::write(h.dir(id) / "log.txt", "log\n");
    }

    // A registered repository with one merged legacy run branch, one checked out in a
    // linked worktree, and one registered repository whose checkout is missing.
    const fs::path repo = h.tmp.path() / "web";
    testing::init_repo(repo);
    testing::commit_file(repo, "a.txt", "a\n");
    testing::git(repo, {"branch", "morv/run-1"});
    testing::git(repo, {"branch", "morv/run-2"});
    testing::git(repo, {"worktree", "add", "-q", (h.tmp.path() / "wt").string(), "morv/run-2"});
    testing::write(h.home / "repos.toml", "root = \"" + h.tmp.path().string() + "\"\n\n[repos.gone]\n\n[repos.web]\n");

    RunResult r = h.run({"gc", "--keep", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "1 stale run(s) reaped, 2 finished run(s) stripped to their records (run.json, log.txt and "
              "transcript.jsonl are kept permanently)\nweb: deleted 1 merged run branch(es)\n");

    RunRecord reaped = RunRecord::load(h.dir(kA));
    EXPECT_EQ(reaped.status, RunStatus::Failed);
    EXPECT_EQ(reaped.detail, "stale: the driving process is gone (crash or reboot mid-run)");
    EXPECT_TRUE(reaped.ended_at.has_value());
    EXPECT_FALSE(fs::exists(h.dir(kA) / "web"));
    EXPECT_FALSE(fs::exists(h.dir(kB) / "web"));
    EXPECT_TRUE(fs::exists(h.dir(kB) / "log.txt"));
    EXPECT_TRUE(fs::exists(h.dir(kC) / "web" / "build" / "out.o"));
    EXPECT_EQ(testing::rev(repo, "refs/heads/morv/run-1"), "");
    EXPECT_NE(testing::rev(repo, "refs/heads/morv/run-2"), "");

    RunResult again = h.run({"gc", "--keep", "0"});
    EXPECT_EQ(again.out,
              "0 stale run(s) reaped, 1 finished run(s) stripped to their records (run.json, log.txt and "
              "transcript.jsonl are kept permanently)\nno merged run branches to sweep\n");
}

}  // namespace
}  // namespace tolvo
