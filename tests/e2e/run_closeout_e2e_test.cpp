// `tolvo run` to the end with the stand-in claude: the push (and a remote's refusal of it, in
// the remote's words), the summary line and the review hint, the summary turn, the task's outcome and its follow-ups,
// the TODO.md closing, the report line and the store rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clock.hpp"
#include "git_fixture.hpp"
#include "json.hpp"
#include "records/db.hpp"
#include "records/record.hpp"
#include "support/run_tolvo.hpp"
#include "support/servers.hpp"
#include "support/testenv.hpp"
#include "tasks/taskstore.hpp"
#include "todo.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

using testing::has;

/// A claude answer_call that answers `text` (a result event) after doing `before` (scenario keys).
std::string answer_call(const std::string& text, const std::string& before = "") {
    // The reply goes through the JSON writer, so line breaks in `text`, as in "DONE: little\nLEFT:
    // all", arrive escaped. `before` gets no such treatment: it is pasted in as it stands and must
    // already be valid JSON members, without a trailing comma.
    json::Value result = json::Value::object();
    result.set("type", "result");
    result.set("is_error", false);
    result.set("result", text);
    result.set("total_cost_usd", 0.01);
    // The comma is added just when `before` has something in it, since a leading comma would make
    // the scenario invalid JSON. With no `before` the result is `{"events":[...]}`; with one it is
    // `{"write":{...},"commit":"the work","events":[...]}`.
    return "{" + before + (before.empty() ? "" : ",") + "\"events\":[" + json::dump(result) + "]}";
}

/// A answer_call that commits a file and answers `text`.
std::string working_call(const std::string& text, const std::string& file = "done.txt") {
    // `file` is pasted into the JSON unescaped, so it must be a plain name without quotes or
    // backslashes. The default is the name that the gate `test -f done.txt` looks for, so a run
    // scripted with it passes that gate.
    return answer_call(text, "\"write\":{\"" + file + "\":\"done\\n\"},\"commit\":\"the work\"");
}

// A throwaway home with one repository, `web`, and a scripted claude. The two paths are built from
// the base's `tmp`, which works because a base is constructed before the members of the derived
// struct. Each test makes its own, so runs, tasks and branches don't leak between tests.
struct CloseoutHome : testing::TolvoHome {
    fs::path checkout = tmp.path() / "src" / "web";
    fs::path scenario = tmp.path() / "scenario.json";

    // The checkout gets a first commit so that there is a HEAD to start from. `root` is the
    // checkout's parent directory and `[repos.web]` has no settings, so the repository's name has
    // to match the directory name `web`.
    CloseoutHome() {
        testing::init_repo(checkout);
        testing::commit_file(checkout, "README.md", "hello\n");
        testing::write(home / "repos.toml", "root = \"" + (tmp.path() / "src").string() + "\"\n[repos.web]\n");
    }

    /// The claude calls of the run, in order (the last repeats).
    void script(const std::vector<std::string>& calls) {
        // Each entry is already a complete JSON object, so joining them with commas is enough.
        // Call this before `run`, which hands the file's path to the fake claude.
        std::string list;
        for (const std::string& c : calls) list += (list.empty() ? "" : ",") + c;
        testing::write(scenario, "{\"calls\":[" + list + "]}");
    }

    // `args` is taken by value because the claude path is appended to it; a caller that reuses its
    // own vector for a second run does not collect the option twice.
    RunResult run(std::vector<std::string> args) const {
        args.push_back("--claude-bin");
        args.push_back((testing::fakes_dir() / "claude").string());
        testing::RunOptions o;
        o.env = {{"TOLVO_FAKE_CLAUDE", scenario.string()}, {"TOLVO_RETRY_BASE_MS", "1"}};
        return tolvo(args, o);
    }

    /// Runs task `t` to the end, which must come with status 0, against the gate `test -f
    /// done.txt`; returns its record.
    RunRecord run_task(const Task& t) const {
        // EXPECT is used rather than ASSERT because the fatal form needs a function returning
        // void. After a bad exit status the code therefore goes on to load the record.
        const RunResult r = run({"run", "web", "--mode", "task", "--task", t.id, "--gate", "test -f done.txt"});
        EXPECT_EQ(r.code, 0) << r.err;
        return RunRecord::load(only_run());
    }

    // Meant for a home that holds one run. The test that runs twice reads the second log by its
    // own path instead.
    std::string log() const { return testing::read(only_run() / "log.txt"); }

    // `source` is set before filing so that it is part of what the store is given. The returned
    // task supplies the id for `--task`, but it is a copy: changes made by the run do not show in
    // it.
    Task file(const std::string& title, const std::string& source = "") const {
        Task t = Task::make("", title, "the body");
        t.source = source;
        taskstore::file_task(home, "web", t);
        return t;
    }

    // Reads the task from the store again, which is how a test sees the status, note and attempts
    // that the run left behind.
    Task task(const std::string& id) const { return taskstore::find_task(home, "web", id); }
};

TEST(RunCloseOutE2e, APassedRunIsPublishedIntoTheCheckout) {
    CloseoutHome h;
    h.script({working_call("Done.")});
    RunResult r = h.run({"run", "web", "write done.txt", "--gate", "test -f done.txt"});
    ASSERT_EQ(r.code, 0) << r.err;
    RunRecord rec = RunRecord::load(h.only_run());
    EXPECT_EQ(rec.status, RunStatus::Passed);
    EXPECT_TRUE(rec.pushed);
    // Without `--push-remote` the push ends at the checkout: `pushed` is true while this one stays
    // false.
    EXPECT_FALSE(rec.remote_pushed);
    // The run works in its own `web` directory under the run. Equal hashes show that the
    // checkout's `tolvo` branch holds the very commit the run ended on.
    EXPECT_EQ(testing::rev(h.checkout, "refs/heads/tolvo"), testing::rev(h.only_run() / "web", "HEAD"));
    EXPECT_TRUE(has(r.out, "\n\n" + rec.id + " — passed · 1 commits pushed tolvo · sonnet\n")) << r.out;
    // `ends_with` also pins the hint as the last thing printed, so output added after it breaks
    // this test.
    EXPECT_TRUE(r.out.ends_with("review it:  git -C " + h.checkout.string() + " switch tolvo\n")) << r.out;
    EXPECT_TRUE(has(h.log(), "] pushed tolvo (1 commits)\n"));
}

TEST(RunCloseOutE2e, PushRemoteSendsTheBranchToALocalBareRepository) {
    CloseoutHome h;
    const fs::path bare = h.tmp.path() / "origin.git";
    // The remote is bare because git by default refuses a push to the branch checked out in a
    // repository with a work tree.
    testing::git(h.tmp.path(), {"init", "-q", "--bare", bare.string()});
    testing::git(h.checkout, {"remote", "add", "origin", bare.string()});
    h.script({working_call("Done.")});
    RunResult r = h.run({"run", "web", "write done.txt", "--gate", "test -f done.txt", "--push-remote"});
    ASSERT_EQ(r.code, 0) << r.err;
    RunRecord rec = RunRecord::load(h.only_run());
    EXPECT_TRUE(rec.remote_pushed);
    EXPECT_EQ(testing::rev(bare, "refs/heads/tolvo"), testing::rev(h.checkout, "refs/heads/tolvo"));
    // With a remote push the hint no longer names this checkout's path: the reviewer may be on
    // another machine and has to fetch the branch first.
    EXPECT_TRUE(r.out.ends_with("review it:  git -C <your checkout> fetch origin tolvo && git switch tolvo\n"))
        << r.out;
    EXPECT_TRUE(has(h.log(), "] pushed tolvo to " + bare.string() + "\n"));
}

TEST(RunCloseOutE2e, AReviewCommitOnTheRemoteBranchSurvivesTheNextRun) {
    CloseoutHome h;
    const fs::path bare = h.tmp.path() / "origin.git";
    testing::git(h.tmp.path(), {"init", "-q", "--bare", bare.string()});
    testing::git(h.checkout, {"remote", "add", "origin", bare.string()});
    // One scripted call serves both runs, since the last call repeats.
    h.script({working_call("Done.")});
    const std::vector<std::string> args{"run", "web", "write done.txt", "--gate", "test -f done.txt", "--push-remote"};
    ASSERT_EQ(h.run(args).code, 0);
    // The first run's name must be taken now, while it is the sole entry under `runs`; the search
    // below finds the second run by excluding it.
    const std::string first = h.only_run().filename().string();
    const std::string first_tip = testing::rev(bare, "refs/heads/tolvo");
    ASSERT_EQ(first_tip, testing::rev(h.checkout, "refs/heads/tolvo"));

    // A person pushes a fix-up onto the branch under review.
    const fs::path person = h.tmp.path() / "person";
    // The clone starts at the first run's tip, so the fix-up is a descendant of it and an ordinary
    // push is accepted. The checkout does not fetch afterwards, which leaves its idea of the
    // remote's `tolvo` at `first_tip`.
    testing::git(h.tmp.path(), {"clone", "-q", "-b", "tolvo", bare.string(), person.string()});
    const std::string fixup = testing::commit_file(person, "done.txt", "done, reviewed\n", "review fix-up");
    testing::git(person, {"push", "-q", "origin", "tolvo"});

    const RunResult r = h.run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    std::string second;
    // Two runs exist by now, so the entry that is not `first` is the second one, in whatever order
    // the directory is listed.
    for (const auto& e : fs::directory_iterator(h.home / "runs")) {
        if (e.path().filename() != first) second = e.path().filename().string();
    }
    ASSERT_FALSE(second.empty());
    const RunRecord rec = RunRecord::load(h.home / "runs" / second);
    EXPECT_TRUE(rec.remote_pushed);
    EXPECT_TRUE(r.out.ends_with("review it:  git -C <your checkout> fetch origin tolvo-" + second +
                                " && git switch tolvo-" + second + "\n"))
        << r.out;
    const std::string tip = testing::rev(h.home / "runs" / second / "web", "HEAD");
    // Both halves matter: the reviewer's commit is still the tip of the remote's `tolvo`, and the
    // new work arrived under a branch named after the run.
    EXPECT_EQ(testing::rev(bare, "refs/heads/tolvo"), fixup);
    EXPECT_EQ(testing::rev(bare, "refs/heads/tolvo-" + second), tip);
    const std::string log = testing::read(h.home / "runs" / second / "log.txt");
    // Both hashes are cut to eight characters, and the message gives the fetch that updates the
    // checkout's view of the remote. After it, the branch counts as seen and a later run may
    // replace it.
    EXPECT_TRUE(has(log, "] the remote's tolvo holds commits this checkout has not seen (it is at " +
                             fixup.substr(0, 8) + ", last seen at " + first_tip.substr(0, 8) +
                             ") — left it as it is and pushed this run as tolvo-" + second +
                             "; once those commits are dealt with, `git -C " + h.checkout.string() +
                             " fetch origin +refs/heads/tolvo:refs/remotes/origin/tolvo` lets the next run replace "
                             "it\n"))
        << log;
    EXPECT_TRUE(has(log, "] pushed tolvo-" + second + " to " + bare.string() + "\n")) << log;
}

TEST(RunCloseOutE2e, OutOfTurnsAsksForTheSummary) {
    CloseoutHome h;
    // Two answers use up `--max-iterations 2` against a gate that cannot pass; the third answers
    // the request for a summary.
    h.script({answer_call("tried"), answer_call("tried again"), answer_call("DONE: little\nLEFT: all\nWHY: the gate")});
    RunResult r = h.run({"run", "web", "make it pass", "--gate", "false", "--max-iterations", "2"});
    // Running out of turns is an outcome, not a failure of the command: the exit status is still 0
    // and the record tells the difference.
    ASSERT_EQ(r.code, 0) << r.err;
    RunRecord rec = RunRecord::load(h.only_run());
    EXPECT_EQ(rec.status, RunStatus::Exhausted);
    EXPECT_EQ(rec.verdict, "stalled");
    EXPECT_EQ(rec.final_text, "STALLED: out of turns.\n\nDONE: little\nLEFT: all\nWHY: the gate");
    // Three calls were scripted but two turns are recorded, so the summary call does not count as
    // a turn.
    EXPECT_EQ(rec.turns.size(), 2u);
    EXPECT_TRUE(has(r.out, rec.id + " — exhausted · 0 commits · sonnet\n")) << r.out;
    // With no commits there is nothing to review, so the hint is left out.
    EXPECT_FALSE(has(r.out, "review it:"));
    EXPECT_TRUE(has(h.log(), "] out of turns — asking for a summary\n"));
}

TEST(RunCloseOutE2e, ATaskRunGoesToReviewAndFilesItsProposal) {
    CloseoutHome h;
    Task t = h.file("Write the file");
    // In the NEXT line the title ends at ` -- `, and the rest is the reason. No policy is
    // configured here, so the docs proposal goes to a human; the test with `auto_promote_kinds`
    // shows the same kind going to `tolvo`.
    h.script({working_call("Done.\nNEXT: [docs/p2/small] Document the file -- nobody will find it")});
    RunRecord rec = h.run_task(t);
    Task after = h.task(t.id);
    EXPECT_EQ(after.status, TaskStatus::Review);
    EXPECT_EQ(after.run, rec.id);
    EXPECT_EQ(after.attempts, 1u);
    ASSERT_EQ(rec.next_filed.size(), 1u);
    Task proposal = h.task(rec.next_filed[0]);
    EXPECT_EQ(proposal.title, "Document the file");
    EXPECT_EQ(proposal.assignee, "human");
    EXPECT_EQ(proposal.author, "tolvo");
    // The loop memory remembers the run.
    const std::string memory = testing::read(h.home / "memory" / "web.json");
    EXPECT_TRUE(has(memory, rec.id)) << memory;
    // One report line, and the run with its turn in the store.
    const std::string report = testing::read(h.home / "reports" / "web.jsonl");
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
    db::Store store = db::open(h.home);
    // `count(*)` returns a row even when nothing matches, so a missing run shows up as 0 against 1
    // and not as an index into an empty result.
    EXPECT_EQ(db::value_i64(db::query(store, "SELECT count(*) FROM runs WHERE id = ?1", {rec.id})[0][0]), 1);
    EXPECT_EQ(db::value_i64(db::query(store, "SELECT count(*) FROM turns WHERE run_id = ?1", {rec.id})[0][0]), 1);
}

TEST(RunCloseOutE2e, SubtaskLinesFileChainedChildren) {
    CloseoutHome h;
    Task t = h.file("Too big");
    h.script({working_call("Split.\nSUBTASK: One\nSUBTASK: Two\nSUBTASK: Three")});
    RunRecord rec = h.run_task(t);
    ASSERT_EQ(rec.subtasks_filed.size(), 3u);
    // Each subtask waits on the one filed before it: Two on One, Three on Two. `subtasks_filed`
    // must therefore keep the order of the reply's lines.
    EXPECT_EQ(h.task(rec.subtasks_filed[1]).after, std::vector<std::string>{rec.subtasks_filed[0]});
    EXPECT_EQ(h.task(rec.subtasks_filed[2]).after, std::vector<std::string>{rec.subtasks_filed[1]});
    EXPECT_EQ(h.task(rec.subtasks_filed[2]).parent, t.id);
    // The gate passed, yet the parent is Open and not in Review, because its subtasks are still to
    // be done.
    EXPECT_EQ(h.task(t.id).status, TaskStatus::Open);
    EXPECT_TRUE(has(h.log(), "] task " + t.id + " now waits on its subtasks\n"));
}

TEST(RunCloseOutE2e, OutcomeMarkersPauseOrBlockTheTask) {
    // A reply with a marker and the status it should leave the task in.
    struct Case {
        std::string reply;
        TaskStatus want;
    };
    const Case cases[] = {
        {"NEEDS: [bool] Keep the old flag?", TaskStatus::Paused},
        {"BLOCKED: the service it needs is down", TaskStatus::Blocked},
    };
    for (const Case& c : cases) {
        // A new home for each case, so the second does not find the first one's task or run.
        CloseoutHome h;
        Task t = h.file("Something");
        h.script({answer_call(c.reply)});
        RunResult r = h.run({"run", "web", "--mode", "task", "--task", t.id, "--gate", "false"});
        ASSERT_EQ(r.code, 0) << r.err;
        Task after = h.task(t.id);
        EXPECT_EQ(after.status, c.want) << c.reply;
        // The note is the reply word for word, marker included, so whoever picks the task up sees
        // the question or the obstacle.
        EXPECT_EQ(after.note, c.reply);
    }
}

TEST(RunCloseOutE2e, APassedTodoItemIsShippedOnTheBranch) {
    CloseoutHome h;
    const std::string item = "- Add retries `[auto]`";
    testing::commit_file(h.checkout, "TODO.md", "## Next up\n" + item + "\n");
    Task t = h.file("Add retries", "todo:" + todo::item_key(item));
    h.script({working_call("Done.")});
    RunRecord rec = h.run_task(t);
    EXPECT_EQ(testing::git(h.checkout, {"log", "-1", "--format=%s", "tolvo"}), "TODO.md: Add retries.\n");
    const std::string todo = testing::git(h.checkout, {"show", "tolvo:TODO.md"});
    // The item is gone from "Next up", whose heading stays although it is now empty, and a
    // "Shipped" section is created because the file had none.
    EXPECT_EQ(todo, "## Next up\n\n## Shipped\n\n- " + clock::day_stamp(clock::now()) +
                        " \u00b7 Add retries \u00b7 run " + rec.id + "\n");
    EXPECT_EQ(rec.commits, 2u);
    EXPECT_TRUE(has(h.log(), "] TODO.md: removed the item\n"));
}

TEST(RunCloseOutE2e, AStoreThatCannotOpenDoesNotStopTheRun) {
    CloseoutHome h;
    // A directory where the database file belongs makes opening the store fail without touching
    // permissions.
    fs::create_directories(h.home / "tolvo.db");
    h.script({working_call("Done.")});
    RunResult r = h.run({"run", "web", "write done.txt", "--gate", "test -f done.txt"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(RunRecord::load(h.only_run()).status, RunStatus::Passed);
    EXPECT_TRUE(has(h.log(), "] the model store could not record this run: ")) << h.log();
    // The report line does not depend on the store and is still written.
    EXPECT_TRUE(fs::exists(h.home / "reports" / "web.jsonl"));
}

TEST(RunCloseOutE2e, ARunKeepsTheConfigurationItStartedWith) {
    CloseoutHome h;
    testing::write(h.home / "operator.toml", "[proposals]\nauto_promote_kinds = [\"docs\"]\n");
    h.script({answer_call("Done.\nNEXT: [docs/p3/small] Write the guide -- nobody knows the flags")});
    // The gate, run while the run is under way, takes the configuration away.
    const RunResult r = h.run({"run", "web", "look around", "--gate", "rm \"$TOLVO_HOME/operator.toml\""});
    ASSERT_EQ(r.code, 0) << r.err;
    // Shows that the gate really removed the file; otherwise the checks below would prove nothing
    // about when the policy was read.
    EXPECT_FALSE(fs::exists(h.home / "operator.toml"));
    const RunRecord rec = RunRecord::load(h.only_run());
    ASSERT_EQ(rec.next_filed.size(), 1u) << h.log();
    // Filed under the policy of the run's start: handed to the loop.
    const Task guide = h.task(rec.next_filed[0]);
    EXPECT_EQ(guide.assignee, "tolvo");
    EXPECT_EQ(guide.note, "auto-promoted by the [proposals] policy");
}

// ---- a remote that refuses the run branch -------------------------------------------------------

enum class Served { GitDaemon, Http };

// The parameter picks the server, so the same refusals are tried over git's own protocol and over
// HTTP.
class RunCloseOutRefused : public ::testing::TestWithParam<Served> {};

TEST_P(RunCloseOutRefused, TheRemotesOwnWordsReachTheRunLog) {
    struct Case {
        std::string name;
        bool checked_out;  ///< a repository with a work tree, on tolvo; else a bare one whose hook refuses
        std::string line;  ///< the start of the run log's line
    };
    for (const Case& c : std::vector<Case>{
             {"hooked.git", false,
              "] remote push failed: refs/heads/tolvo: rejected (pre-receive hook declined); remote: policy: tolvo "
              "needs a review first; remote: policy: see #infra\n"},
             {"checked-out", true,
              "] remote push failed: refs/heads/tolvo: rejected (branch is currently checked out); remote: error: "
              "refusing to update checked out branch: refs/heads/tolvo; remote: error: By default, updating the "
              "current branch in a non-bare repository; "},
         }) {
        CloseoutHome h;
        const fs::path served = h.tmp.path() / "served";
        const fs::path remote = served / c.name;
        fs::create_directories(served);
        // Two ways to be refused: in a clone with `tolvo` checked out git itself objects, while in
        // the bare repository the hook declines the push.
        if (c.checked_out) {
            testing::git(served, {"clone", "-q", h.checkout.string(), c.name});
            testing::git(remote, {"switch", "-q", "-c", "tolvo"});
        } else {
            testing::git(served, {"init", "-q", "--bare", c.name});
            // The hook writes one line to stdout and one to stderr. The expected log line holds
            // both, so neither stream may be dropped on the way back. The non-zero exit is what
            // rejects the push.
            testing::write(
                remote / "hooks/pre-receive",
                "#!/bin/sh\necho 'policy: tolvo needs a review first'\necho 'policy: see #infra' >&2\nexit 1\n");
            // Git skips a hook that is not executable, and the push would then go through.
            fs::permissions(remote / "hooks/pre-receive", fs::perms::owner_all);
        }
        // Each server looks at its own key; setting both lets one repository setup serve either
        // parameter. Without them the push would be turned away before git reached the refusal
        // under test.
        for (const char* key : {"daemon.receivepack", "http.receivepack"})
            testing::git(remote, {"config", key, "true"});
        testing::git(remote, {"config", "receive.unpackLimit", "1"});
        // The server is given the parent directory, which is why the URL ends in the repository's
        // name.
        const std::unique_ptr<testing::Server> server = GetParam() == Served::GitDaemon
                                                            ? testing::start_git_daemon(served)
                                                            : testing::start_http_server(served);
        ASSERT_TRUE(server);
        const std::string scheme = GetParam() == Served::GitDaemon ? "git" : "http";
        const std::string url = scheme + "://127.0.0.1:" + std::to_string(server->port()) + "/" + c.name;
        testing::git(h.checkout, {"remote", "add", "origin", url});
        // The checkout has seen the remote's tolvo: the run replaces it there, not beside it.
        testing::git(h.checkout, {"fetch", "-q", "origin"});
        // In the bare repository nothing has been pushed yet, so there the later comparison shows
        // that the refused push created no branch.
        const std::string before = testing::rev(remote, "refs/heads/tolvo");

        h.script({working_call("Done.")});
        const RunResult r = h.run({"run", "web", "write done.txt", "--gate", "test -f done.txt", "--push-remote"});
        // A refusal by the remote does not fail the run; it shows in `remote_pushed` and in the
        // log.
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(RunRecord::load(h.only_run()).remote_pushed) << c.name;
        EXPECT_TRUE(has(h.log(), c.line)) << c.name << ": " << h.log();
        EXPECT_EQ(testing::rev(remote, "refs/heads/tolvo"), before) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Remotes, RunCloseOutRefused, ::testing::Values(Served::GitDaemon, Served::Http),
                         [](const ::testing::TestParamInfo<Served>& p) {
                             // Gives the instances readable names in place of the indexes 0 and 1.
                             // The names must be unique and use letters, digits or underscores.
                             return p.param == Served::GitDaemon ? "GitDaemon" : "HttpBackend";
                         });

}  // namespace
}  // namespace tolvo
