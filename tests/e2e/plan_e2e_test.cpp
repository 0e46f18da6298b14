// `tolvo plan` as a person runs it: on a real terminal (under `script`), with the stand-in
// claude of tests/fakes/claude-plan filing tasks through `tolvo task new`.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "clock.hpp"
#include "frame/plan_cmd_text.hpp"
#include "git_fixture.hpp"
#include "json.hpp"
#include "prompt.hpp"
#include "support/fake_claude.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

/// A `task new` the stand-in runs, with the body it pipes in.
json::Value new_task(const std::vector<std::string>& args, const std::string& body = "") {
    json::Value o = json::Value::object();
    o.set("args", json::Value::strings(args));
    o.set("stdin", body);
    return o;
}

std::vector<std::string> strings(const json::Value& array) {
    std::vector<std::string> out;
    for (const auto& v : array.as_array()) out.push_back(v.as_string());
    return out;
}

class PlanE2e : public testing::TolvoWebTest {
protected:
    fs::path scenario = tmp.path() / "plan.json";
    fs::path calls_log = tmp.path() / "plan.log";

    /// The scenario: the tasks to file, whether to send the terminal keys first, the exit status.
    void session(const std::vector<json::Value>& filings, int exit = 0, bool signal = false) const {
        json::Value o = json::Value::object();
        o.set("file", json::Array(filings.begin(), filings.end()));
        o.set("exit", exit);
        o.set("signal", signal);
        testing::write(scenario, json::dump(o));
    }

    /// `tolvo plan args…` on a terminal of its own, the stand-in as TOLVO_CLAUDE_BIN. Gives
    /// what the terminal showed (standard output and error together, "\r\n" made "\n").
    testing::RunResult plan(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
        std::string line = "exec " + prompt::shell_quote(testing::tolvo_bin().string()) + " plan";
        for (const auto& a : args) line += " " + prompt::shell_quote(a);
        env.try_emplace("TOLVO_CLAUDE_BIN", (testing::fakes_dir() / "claude-plan").string());
        env.try_emplace("TOLVO_BIN", testing::tolvo_bin().string());
        env.try_emplace("TOLVO_FAKE_PLAN", scenario.string());
        env.try_emplace("TOLVO_FAKE_PLAN_LOG", calls_log.string());
        env.try_emplace("TOLVO_HOME", home.string());
        env.try_emplace("HOME", tmp.path().string());
        env.try_emplace("GIT_CONFIG_NOSYSTEM", "1");
        env.try_emplace("NO_COLOR", "1");
        testing::RunOptions o;
        o.env = std::move(env);
        testing::RunResult r = testing::run_program({"script", "-qec", line, "/dev/null"}, o);
        r.out = std::regex_replace(r.out, std::regex("\r\n"), "\n");
        return r;
    }

    /// What the stand-in recorded of how it was started.
    json::Value started() const {
        const std::vector<json::Value> lines = testing::json_lines(calls_log);
        EXPECT_EQ(lines.size(), 2u);
        return lines.empty() ? json::Value() : lines.front();
    }

    /// The report lines of `web`.
    std::vector<json::Value> reports() const { return testing::json_lines(home / "reports" / "web.jsonl"); }

    void file(const std::string& title, TaskStatus status = TaskStatus::Open) const {
        Task t = Task::make("", title, "");
        t.status = status;
        taskstore::file_task(home, "web", t);
    }
};

TEST_F(PlanE2e, ASessionOnTheTerminalFilesATreeThatIsReportedAndKept) {
    file("Old work", TaskStatus::Done);
    file("Open work");
    session({new_task({"web", "Billing export", "--track", "--kind", "feature", "--priority", "2", "--effort", "large",
                       "--author", "tolvo", "--assignee", "tolvo", "--body-file", "-"},
                      "## Goal\nExport the bills.\n"),
             new_task({"web", "Schema", "--parent", "0003", "--author", "tolvo"}),
             new_task({"web", "Writer", "--parent", "0003", "--after", "0004", "--author", "tolvo"}),
             new_task({"web", "Follow-up", "--parent", "0002", "--author", "tolvo", "--assignee", "human"})});
    const testing::RunResult r = plan({"web", " a billing export "}, {{"ANTHROPIC_API_KEY", "sk-secret"},
                                                                      {"ANTHROPIC_AUTH_TOKEN", "tok-secret"},
                                                                      {"ANTHROPIC_MODEL", "kept"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    const json::Value call = started();
    EXPECT_EQ(strings(*call.find("argv")),
              (std::vector<std::string>{"--model", "fable", "--append-system-prompt",
                                        frame::plan::system_prompt("web", "tolvo"),
                                        frame::plan::opening_message("a billing export", "- 0002 Open work")}));
    EXPECT_EQ(call.find("cwd")->as_string(), fs::canonical(checkout).string());
    EXPECT_EQ(json::dump(*call.find("tty")), "[true,true,true]");
    EXPECT_EQ(call.find("sigint")->as_string(), "default");
    EXPECT_EQ(call.find("sigquit")->as_string(), "default");
    const json::Value& env = *call.find("env");
    EXPECT_EQ(env.find("ANTHROPIC_API_KEY"), nullptr);
    EXPECT_EQ(env.find("ANTHROPIC_AUTH_TOKEN"), nullptr);
    ASSERT_NE(env.find("ANTHROPIC_MODEL"), nullptr);
    EXPECT_EQ(env.find("ANTHROPIC_MODEL")->as_string(), "kept");

    const std::vector<json::Value> lines = reports();
    ASSERT_EQ(lines.size(), 1u);
    const json::Value& line = lines[0];
    const std::string id = line.find("id")->as_string();
    EXPECT_EQ(r.out, "\nplan " + id +
                         " — 4 task(s) filed:\n"
                         "  0003  [feature/p2/large] Billing export  (assignee: tolvo)\n"
                         "    0004  [chore/p3/unknown] Schema  (assignee: tolvo)\n"
                         "    0005  [chore/p3/unknown] Writer  (assignee: tolvo)\n"
                         "  0006  [chore/p3/unknown] Follow-up  (assignee: human)\n"
                         "children run in order; each parent runs last — `tolvo task list web`\n");
    EXPECT_EQ(line.find("mode")->as_string(), "plan");
    EXPECT_EQ(line.find("repo")->as_string(), "web");
    EXPECT_EQ(line.find("branch")->as_string(), "");
    EXPECT_EQ(line.find("status")->as_string(), "passed");
    EXPECT_EQ(strings(*line.find("next_filed")), (std::vector<std::string>{"0003", "0004", "0005", "0006"}));
    EXPECT_EQ(strings(*line.find("models")), std::vector<std::string>{"fable"});
    const auto created = clock::parse_rfc3339(line.find("created_at")->as_string());
    const auto ended = clock::parse_rfc3339(line.find("ended_at")->as_string());
    ASSERT_TRUE(created && ended) << json::dump(line);
    EXPECT_LE(*created, *ended);
    EXPECT_FALSE(fs::exists(home / "runs" / id));  // a session has no run directory
}

// A backlog whose whole list would not pass as one argument still opens the session, with
// the list cut to what fits.
TEST_F(PlanE2e, ALargeBacklogStillOpensTheSession) {
    const fs::path dir = home / "tasks" / "web";
    for (int i = 1; i <= 3000; ++i) {
        const std::string id = fmt::format("{:04}", i);
        testing::write(dir / (id + "-t.md"), "---\nid: '" + id +
                                                 "'\ntitle: An open task with a title of ordinary length, number " +
                                                 id + "\nstatus: open\n---\n");
    }
    session({});
    const testing::RunResult r = plan({"web"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::vector<std::string> argv = strings(*started().find("argv"));
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[4], frame::plan::opening("", taskstore::list_tasks(home, "web").tasks, "web"));
    EXPECT_NE(argv[4].find("\n- 0001 An open task"), std::string::npos);
    EXPECT_NE(argv[4].find(" more not shown here — `tolvo task list web` lists them all"), std::string::npos);
    EXPECT_NE(r.out.find("no tasks were filed"), std::string::npos) << r.out;
}

TEST_F(PlanE2e, ASessionEndedBadlyStillReportsAndTheTerminalKeysDoNotEndTheCommand) {
    // The stand-in sends Ctrl-C and Ctrl-\ to the terminal's group, files a task, then fails.
    session({new_task({"web", "Draft \x1b[2Jit", "--author", "tolvo", "--assignee", "human"})}, 3, true);
    const testing::RunResult r = plan({"web", "--model", " opus ", "--assignee", "human", "--claude-bin",
                                       (testing::fakes_dir() / "claude-plan").string()},
                                      {{"TOLVO_CLAUDE_BIN", (tmp.path() / "not-this-one").string()}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const json::Value call = started();
    const std::vector<std::string> argv = strings(*call.find("argv"));
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[1], "opus");
    EXPECT_EQ(argv[3], frame::plan::system_prompt("web", "human"));
    EXPECT_EQ(argv[4], frame::plan::opening_message("", "(the work list is empty)"));

    const std::vector<json::Value> lines = reports();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("status")->as_string(), "failed");
    EXPECT_EQ(strings(*lines[0].find("next_filed")), std::vector<std::string>{"0001"});
    // The model's title reaches the terminal without its escape sequence.
    EXPECT_EQ(r.out, "\nplan " + lines[0].find("id")->as_string() +
                         " — 1 task(s) filed:\n"
                         "  0001  [chore/p3/unknown] Draft \xEF\xBF\xBD[2Jit  (assignee: human)\n"
                         "children run in order; each parent runs last — `tolvo task list web`\n"
                         "(claude exited with an error; the receipt above is still what the store holds)\n");
}

TEST_F(PlanE2e, ASessionThatFilesNothingSaysSoWithAnEmptyModelWhenThePlanKeyIsEmpty) {
    testing::write(home / "operator.toml", "[models]\nplan = \"\"\n");
    session({});
    const testing::RunResult r = plan({"web"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(strings(*started().find("argv"))[1], "");
    const std::vector<json::Value> lines = reports();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::dump(*lines[0].find("next_filed")), "[]");
    EXPECT_EQ(lines[0].find("status")->as_string(), "passed");
    EXPECT_EQ(r.out, "\nplan " + lines[0].find("id")->as_string() + " — no tasks were filed\n");
}

TEST_F(PlanE2e, AReportLineThatCannotBeWrittenIsAWarningAndTheReceiptStillComes) {
    testing::write(home / "reports", "not a directory\n");
    session({new_task({"web", "One thing"})});
    const testing::RunResult r = plan({"web", "one thing"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(" WARN tolvo_cli::plan: plan report line could not be written: .+\n"
                                                    "\nplan [0-9a-f]{16} — 1 task\\(s\\) filed:\n")))
        << r.out;
}

TEST_F(PlanE2e, AProgramThatCannotStartEndsTheCommand) {
    const testing::RunResult r = tolvo({"plan", "web", "--claude-bin", (tmp.path() / "no-claude").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("error: spawning " + (tmp.path() / "no-claude").string() + ": ")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(home / "reports"));
}

}  // namespace
}  // namespace tolvo
