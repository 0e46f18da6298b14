// `tolvo run` up to its first turn: the prepared work checkout, the guard, and the gate that
// fix and task runs consult before any model is asked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "records/record.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

// Sets up a home with the `web` checkout and a substitute model program, so that each test can run
// tolvo and then read the run's record, log and work checkout. The tests share one idea: whatever
// decides the run happens before the first turn, so the proof is in the files left behind and in
// the absence of the substitute's mark.
class RunStart : public testing::TolvoWebTest {
protected:
    void SetUp() override {
        // A stand-in for the model program that only notes that it was asked.
        testing::write(claude,
                       "#!/bin/sh\necho called >> \"" + (tmp.path() / "claude-calls").string() + "\"\nexit 1\n");
        // Writing the script does not make it executable. Without the owner's execute bit it could
        // not be started, and a missing mark would then no longer show that nobody had asked it.
        fs::permissions(claude, fs::perms::owner_all);
    }

    // Passes `args` to tolvo and adds the substitute model only when the first word is `run`, so
    // the same helper also serves `task new`. `args` must not be empty, because its front is read.
    // A non-empty `path` becomes the child's whole PATH, not an addition to it.
    RunResult run(const std::vector<std::string>& args, const std::string& path = "") const {
        testing::RunOptions o;
        if (!path.empty()) o.env["PATH"] = path;
        std::vector<std::string> all = args;
        if (all.front() == "run") all.insert(all.end(), {"--claude-bin", claude.string()});
        return tolvo(all, o);
    }

    // The script's `>>` creates the file on its first call, so existence means at least one call.
    // Nothing here deletes it, so the answer covers all runs of a test so far.
    bool model_was_asked() const { return fs::exists(tmp.path() / "claude-calls"); }

    // Initialised when the fixture is constructed, after the base class has made `tmp` and before
    // SetUp writes the script to this path.
    fs::path claude = tmp.path() / "bin" / "claude";
};

// The gate `true` succeeds at once, so a fix run has nothing to do and closes as passed. The work
// checkout is fully prepared all the same, which lets this test check the branch, hook, settings
// and exclude file without any model activity.
TEST_F(RunStart, AFixRunWhoseGateAlreadyPassesSpendsNoTurn) {
    const RunResult r = run({"run", "web", "--mode", "fix", "--gate", "true"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = only_run();
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Passed);
    EXPECT_EQ(rec.detail, "0 commits, 0 iterations");
    const std::string log = testing::read(dir / "log.txt");
    EXPECT_NE(log.find("] cloning web\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] gate already passes — nothing to fix, no turn spent\n"), std::string::npos) << log;
    EXPECT_FALSE(model_was_asked());

    const fs::path work = dir / "web";
    // `symbolic-ref` fails on a detached HEAD, so this also shows that commits made in the work
    // checkout would land on the branch.
    EXPECT_EQ(testing::git(work, {"symbolic-ref", "HEAD"}), "refs/heads/tolvo\n");
    const fs::path hook = work / ".git" / "hooks" / "commit-msg";
    const std::string hook_text = testing::read(hook);
    // Compared whole, since the text carries this run's id. Git hands the hook the message file as
    // `$1`, and `addIfDifferent` keeps a message that already has this exact trailer from getting
    // it twice.
    EXPECT_EQ(hook_text,
              "#!/bin/sh\n# written by tolvo for this run only\nexec git interpret-trailers --in-place --if-exists "
              "addIfDifferent --trailer 'Tolvo-Run: " +
                  rec.id + "' \"$1\"\n");
    struct stat st {};
    ASSERT_EQ(::stat(hook.c_str(), &st), 0);
    // Git skips a hook that is not executable. The mask drops the file type bits that `st_mode`
    // also holds.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const std::string settings = testing::read(work / ".claude" / "settings.local.json");
    // The literal stands for a backslash and a quote after the file name: the script's path is
    // quoted inside a command that is itself a JSON string.
    EXPECT_NE(settings.find("tolvo-deny.py\\\""), std::string::npos) << settings;
    // Only the ending is checked, because git may have put its own text in the file first. The
    // entry keeps the settings file out of `git status` and `git add .` without touching a tracked
    // ignore file.
    EXPECT_TRUE(testing::read(work / ".git" / "info" / "exclude")
                    .ends_with("\n# morv — not part of this repository\n.claude/settings.local.json\n"));
    EXPECT_TRUE(testing::read(dir / "tolvo-deny.py").starts_with("#!/usr/bin/env python3\n"));
    EXPECT_FALSE(fs::exists(home / "locks" / "web.lock"));
}

// The upstream commit is pushed from a second clone, and `checkout` learns of the remote only
// afterwards. Its own main is therefore one commit behind, and the run can start from `upstream`
// only by fetching it.
TEST_F(RunStart, TheBaseIsSyncedFromTheRemoteFirst) {
    const fs::path remote = tmp.path() / "remote.git";
    testing::git(tmp.path(), {"clone", "-q", "--bare", checkout.string(), remote.string()});
    const fs::path other = tmp.path() / "other";
    testing::git(tmp.path(), {"clone", "-q", remote.string(), other.string()});
    const std::string upstream = testing::commit_file(other, "NEWS", "upstream\n");
    testing::git(other, {"push", "-q", "origin", "main"});
    testing::git(checkout, {"remote", "add", "origin", remote.string()});
    testing::write(home / "operator.toml", "");

    ASSERT_EQ(run({"run", "web", "--mode", "fix", "--gate", "true"}).code, 0);
    const fs::path dir = only_run();
    const std::string log = testing::read(dir / "log.txt");
    EXPECT_NE(log.find("] sync: "), std::string::npos) << log;
    EXPECT_LT(log.find("] sync: "), log.find("] cloning web\n"));
    // With a gate that passes at once no commit is added, so HEAD is still the base the run was
    // cloned from.
    EXPECT_EQ(testing::rev(dir / "web", "HEAD"), upstream);

    // A remote that cannot be reached: one line, and the run goes on from the local base.
    testing::git(checkout, {"remote", "set-url", "origin", (tmp.path() / "gone.git").string()});
    // Clears the first run, so that `only_run` finds just the second.
    fs::remove_all(home / "runs");
    fs::create_directories(home / "runs");
    ASSERT_EQ(run({"run", "web", "--mode", "fix", "--gate", "true"}).code, 0);
    const fs::path again = only_run();
    const std::string failed = testing::read(again / "log.txt");
    EXPECT_NE(failed.find("] remote sync failed, using the local base: fetching main from origin: "), std::string::npos)
        << failed;
    // First and last occurrence coincide, so the message found above appears exactly once.
    EXPECT_EQ(failed.find("remote sync failed"), failed.rfind("remote sync failed"));
    EXPECT_EQ(RunRecord::load(again).status, RunStatus::Passed);
    // The remote is gone by now, so this commit can only come from the local base, which the first
    // run's sync had moved forward.
    EXPECT_EQ(testing::rev(again / "web", "HEAD"), upstream);
}

// A failing gate would normally give a task run its work, but this failure reads as a network
// problem. The process still exits with 0: the outcome is in the record, not in the exit status.
TEST_F(RunStart, ATaskRunWhoseGateFailsOnTheEnvironmentEndsMisconfigured) {
    ASSERT_EQ(run({"task", "new", "web", "Fix the login"}).code, 0);
    // The message goes to stderr, yet it is expected in the final text below, so the gate's stderr
    // must be captured too.
    const std::string gate = "echo 'fatal: unable to access: Could not resolve host: example.com' >&2; exit 1";
    const RunResult r = run({"run", "web", "--mode", "task", "--task", "1", "--gate", gate});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = only_run();
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Misconfigured);
    EXPECT_EQ(rec.detail, "the gate fails on the environment, not the code — see tolvo doctor");
    const std::string line = "fatal: unable to access: Could not resolve host: example.com";
    // The gate prints a single line, so the matched line and the full output are the same text,
    // the latter without its final newline.
    EXPECT_EQ(rec.final_text, "misconfigured: the gate `" + gate +
                                  "` fails on what looks like the environment, not the code — no model turn was spent "
                                  "proving it twice. Run `tolvo doctor` and check the matched line:\n\n" +
                                  line + "\n\nFull gate output:\n\n" + line);
    const std::string log = testing::read(dir / "log.txt");
    EXPECT_NE(log.find("] gate fails on the environment at turn 0 — " + line +
                       " — ending misconfigured, no turn spent\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(model_was_asked());
}

// PATH names one empty directory, so neither `python3` nor `python` can be found. The checks that
// follow fix the order of preparation: the commit hook is already in place, while the deny script
// and the settings that would refer to it are not.
TEST_F(RunStart, WithoutPython3TheRunFailsBeforeAnySettingsFile) {
    const fs::path empty = tmp.path() / "empty-bin";
    fs::create_directories(empty);
    const RunResult r = run({"run", "web", "--mode", "fix", "--gate", "true"}, empty.string());
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = only_run();
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.status, RunStatus::Failed);
    EXPECT_EQ(rec.detail,
              "the guard's deny hook needs Python 3 (`python3` or `python` on PATH) and a run without its guard is "
              "refused — install Python, or uv and `uv python install`: no Python 3 on PATH");
    EXPECT_TRUE(fs::exists(dir / "web" / ".git" / "hooks" / "commit-msg"));
    EXPECT_FALSE(fs::exists(dir / "tolvo-deny.py"));
    EXPECT_FALSE(fs::exists(dir / "web" / ".claude"));
    // The word must be missing from the whole log, which shows the run ended before the gate. A
    // new log entry containing it, written earlier in the preparation, would break this check.
    EXPECT_EQ(testing::read(dir / "log.txt").find("gate"), std::string::npos);
    EXPECT_FALSE(model_was_asked());
}

}  // namespace
}  // namespace tolvo
