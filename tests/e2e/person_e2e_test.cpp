// Faults a person met using the built program day to day, each pinned where it was found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "git_fixture.hpp"
#include "records/record.hpp"
#include "support/fake_claude.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;
using testing::read;
using testing::rev;
using testing::RunResult;

class PersonE2E : public testing::TolvoGitTest {
protected:
    RunResult tolvo(const std::vector<std::string>& args, const fs::path& cwd) const {
        testing::RunOptions o;
        o.cwd = cwd;
        return TolvoGitTest::tolvo(args, o);
    }
};

// A checkout registered with a relative --path must stay that checkout when later commands
// start elsewhere; read against their directory it named some other repository.
TEST_F(PersonE2E, RelativePathIsRegisteredAbsolute) {
    const fs::path co = tmp / "work" / "co";
    testing::init_repo(co);
    commit_file(co, "a", "a\n");
    fs::create_directories(tmp / "work" / "sub");
    testing::init_repo(tmp / "mine");
    commit_file(tmp / "mine", "m", "m\n");

    struct Case {
        std::string name;
        fs::path cwd;
        std::string typed;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"dot", co, ".", co.string()},
        {"up", tmp / "work" / "sub", "  ../co/  ", co.string()},
        {"plain", tmp / "work", "co", co.string()},
        {"tilde", tmp / "work", "~/mine", "~/mine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = tolvo({"add", c.name, "--path", c.typed}, c.cwd);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string shown = c.typed == "~/mine" ? (tmp / "mine").string() : c.stored;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "added " + c.name + " → " + shown + "\n");
        EXPECT_NE(read(home / "repos.toml").find("[repos." + c.name + "]\npath = \"" + c.stored + "\"\n"),
                  std::string::npos)
            << read(home / "repos.toml");
    }

    // Started from another repository that has a `tolvo` branch, `merge dot` still means co.
    const fs::path other = tmp / "other";
    testing::init_repo(other);
    const std::string main_tip = commit_file(other, "o", "o\n");
    git(other, {"branch", "tolvo"});
    git(other, {"checkout", "-q", "tolvo"});
    commit_file(other, "o", "changed\n");
    git(other, {"checkout", "-q", "main"});

    RunResult m = tolvo({"merge", "dot"}, other);
    EXPECT_EQ(m.code, 1);
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.err, "error: no branch `tolvo` in " + co.string() + "\n");
    EXPECT_EQ(rev(other, "main"), main_tip);
}

/// A person's first runs on `web` with the stand-in claude.
class FirstRunsE2E : public testing::TolvoWebTest {
protected:
    /// Each call of the stand-in, in order: a file it writes and commits, with its answer.
    void script(const std::vector<std::pair<std::string, std::string>>& calls) {
        std::string list;
        for (const auto& [file, answer] : calls) {
            std::string entry = "{\"events\":[" + testing::result_event(answer, 0.01) + "]";
            if (!file.empty()) entry += ",\"write\":{\"" + file + "\":\"x\\n\"},\"commit\":\"work on " + file + "\"";
            list += (list.empty() ? "" : ",") + entry + "}";
        }
        testing::write(scenario, "{\"calls\":[" + list + "]}");
    }

    RunResult run(std::vector<std::string> args) const {
        args.insert(args.end(), {"--claude-bin", (testing::fakes_dir() / "claude").string()});
        testing::RunOptions o;
        o.env = {{"TOLVO_FAKE_CLAUDE", scenario.string()}, {"TOLVO_RETRY_BASE_MS", "1"}};
        return tolvo(args, o);
    }

    std::size_t calls() const { return testing::fake_claude_calls(fs::path(scenario.string() + ".calls")).size(); }

    /// The run directory of the newest run.
    fs::path newest_run() const {
        fs::path newest;
        fs::file_time_type when{};
        for (const auto& e : fs::directory_iterator(home / "runs")) {
            const auto t = fs::last_write_time(e.path() / "run.json");
            if (newest.empty() || t > when) newest = e.path(), when = t;
        }
        return newest;
    }

    Task task(const std::string& id) const { return taskstore::find_task(home, "web", id); }

    fs::path scenario = tmp.path() / "scenario.json";
};

// The gate the person configured is the run's gate, before the one inferred from the
// manifests; a task id alone asks for a task run.
TEST_F(FirstRunsE2E, TheConfiguredGateIsTheRunsGate) {
    commit_file(checkout, "pyproject.toml", "[project]\nname = \"web\"\n");
    ASSERT_EQ(tolvo({"daemon", "--init"}).code, 0);
    ASSERT_EQ(tolvo({"config", "web", "--gate", "test -f fixed.txt"}).code, 0);
    ASSERT_EQ(tolvo({"task", "new", "web", "Fix it"}).code, 0);
    script({{"fixed.txt", "Fixed."}});

    RunResult r = run({"run", "web", "--task", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("starting run against web (gate: test -f fixed.txt)\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("gate: running …"), std::string::npos) << r.out;
    const RunRecord rec = RunRecord::load(only_run());
    EXPECT_EQ(rec.status, RunStatus::Passed);
    EXPECT_EQ(rec.mode, "task");
    EXPECT_EQ(rec.gate, "test -f fixed.txt");
    EXPECT_EQ(calls(), 1u);

    // With no gate anywhere, the start line says the gate was inferred.
    fs::remove(home / "operator.toml");
    script({{"", "Looked."}});
    RunResult inferred = run({"run", "web", "look", "--max-iterations", "1"});
    ASSERT_EQ(inferred.code, 0) << inferred.err;
    EXPECT_EQ(inferred.out.rfind("starting run against web (gate: python -m pytest -q, inferred)\n", 0), 0u)
        << inferred.out;
}

// A gate whose own Python module is missing ends the run before any turn is spent on it (a
// task run) or after the one turn that showed it (a prompt run), and the person can read why.
TEST_F(FirstRunsE2E, AGateWhoseModuleIsMissingStopsAtOnce) {
    const std::string gate = "python3 -m tolvo_no_such_module";
    ASSERT_EQ(tolvo({"task", "new", "web", "Fix it"}).code, 0);
    script({{"fixed.txt", "Fixed."}});
    RunResult r = run({"run", "web", "--task", "0001", "--gate", gate});
    ASSERT_EQ(r.code, 0) << r.err;
    fs::path dir = only_run();
    EXPECT_EQ(RunRecord::load(dir).status, RunStatus::Misconfigured);
    EXPECT_EQ(calls(), 0u);
    const std::string log = testing::read(dir / "log.txt");
    EXPECT_NE(log.find(": No module named tolvo_no_such_module\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\n    "), std::string::npos) << log;  // the gate's own lines, beneath the verdict
    EXPECT_NE(testing::read(dir / "gate-0.txt").find("No module named tolvo_no_such_module"), std::string::npos);
    EXPECT_NE(r.out.find("No module named tolvo_no_such_module"), std::string::npos) << r.out;

    RunResult prompt = run({"run", "web", "fix it", "--gate", gate});
    ASSERT_EQ(prompt.code, 0) << prompt.err;
    dir = newest_run();
    const RunRecord rec = RunRecord::load(dir);
    EXPECT_EQ(rec.iteration, 1u);
    EXPECT_EQ(rec.verdict, "blocked");
    EXPECT_EQ(calls(), 1u);
    EXPECT_NE(testing::read(dir / "gate-1.txt").find("No module named tolvo_no_such_module"), std::string::npos);
}

// Two task runs in a row: the first one's work, still in review, is not replaced by the
// second; `merge` closes only the task whose commits it brought onto the default branch.
TEST_F(FirstRunsE2E, UnreviewedWorkIsNeverReplaced) {
    ASSERT_EQ(tolvo({"task", "new", "web", "First"}).code, 0);
    ASSERT_EQ(tolvo({"task", "new", "web", "Second"}).code, 0);
    script({{"a.txt", "Did a."}, {"b.txt", "Did b."}});

    ASSERT_EQ(run({"run", "web", "--task", "1", "--gate", "true"}).code, 0);
    const RunRecord first = RunRecord::load(only_run());
    ASSERT_TRUE(first.pushed);
    const std::string first_tip = rev(checkout, "refs/heads/tolvo");
    EXPECT_EQ(task("0001").status, TaskStatus::Review);

    ASSERT_EQ(run({"run", "web", "--task", "2", "--gate", "true"}).code, 0);
    const fs::path second = newest_run();
    const std::string kept = "tolvo-" + first.id;
    EXPECT_EQ(rev(checkout, "refs/heads/" + kept), first_tip);
    EXPECT_NE(rev(checkout, "refs/heads/tolvo"), first_tip);
    EXPECT_EQ(task("0001").branch, kept);
    EXPECT_EQ(task("0001").status, TaskStatus::Review);
    EXPECT_EQ(task("0002").branch, "tolvo");
    EXPECT_NE(testing::read(second / "log.txt")
                  .find("] tolvo held work this run's branch does not contain — kept it as " + kept +
                        " (task 0001 now points there)\n"),
              std::string::npos)
        << testing::read(second / "log.txt");

    RunResult merged = tolvo({"merge", "web"});
    ASSERT_EQ(merged.code, 0) << merged.err;
    EXPECT_TRUE(merged.out.ends_with("task 0002: review → done\n")) << merged.out;
    EXPECT_EQ(task("0001").status, TaskStatus::Review);

    // The kept branch is reviewed and merged like any other, and closes its task.
    RunResult later = tolvo({"merge", "web", kept});
    ASSERT_EQ(later.code, 0) << later.err;
    EXPECT_TRUE(later.out.ends_with("task 0001: review → done\n")) << later.out;
    EXPECT_EQ(read(checkout / "a.txt"), "x\n");
    EXPECT_EQ(read(checkout / "b.txt"), "x\n");
}

}  // namespace
}  // namespace tolvo
