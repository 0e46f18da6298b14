#pragma once
// A home for the tests of the unattended queue: registered checkouts, an operator.toml, and
// the stand-in claude on TOLVO_CLAUDE_BIN, as a queued run finds them.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/operator.hpp"
#include "config/workspace.hpp"
#include "git_fixture.hpp"
#include "support/run_tolvo.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo::testing {

/// A home whose registry names a checkout `tmp/<name>` (one commit) for each name, with
/// `runs` made, and the stand-in claude answering every call with a passing "Done." for 0.1.
/// `op` is what `configure` last wrote to operator.toml.
struct QueueHome : GitSandbox {
    std::filesystem::path home = tmp.path() / "home";
    std::filesystem::path scenario = tmp.path() / "scenario.json";
    std::filesystem::path calls_log = tmp.path() / "scenario.json.calls";
    Workspace ws;
    operator_::Operator op;
    ScopedEnv claude_bin{"TOLVO_CLAUDE_BIN", stand_in_claude()};
    ScopedEnv claude_scenario{"TOLVO_FAKE_CLAUDE", scenario.string()};

    explicit QueueHome(const std::vector<std::string>& names = {"web"}) {
        ws.home = home;
        std::string registry = "root = \"" + (tmp.path() / "repos").string() + "\"\n";
        for (const auto& name : names) {
            init_repo(checkout(name));
            commit_file(checkout(name), "README.md", "hello\n");
            ws.registry.repos[name] = RepoEntry{checkout(name).string()};
            registry += "[repos." + name + "]\npath = \"" + checkout(name).string() + "\"\n";
        }
        write(home / "repos.toml", registry);
        std::filesystem::create_directories(home / "runs");
        claude(R"({"calls":[{"events":[{"type":"result","result":"Done.","total_cost_usd":0.1}]}]})");
    }

    /// The stand-in claude; without the fakes folder, a program that cannot start, so that a
    /// machine with the real one installed never spends money on a test.
    static std::string stand_in_claude() {
        if (fakes_dir().empty()) {
            ADD_FAILURE() << "TOLVO_TEST_FAKES is not set; run the test through ctest";
            return "/nonexistent/tolvo-test-claude";
        }
        return (fakes_dir() / "claude").string();
    }

    std::filesystem::path checkout(const std::string& name) const { return tmp.path() / name; }

    /// Writes operator.toml and keeps what it parses to in `op`.
    void configure(const std::string& toml) {
        write(home / "operator.toml", toml);
        op = operator_::parse(toml);
    }

    /// The stand-in's scenario from now on.
    void claude(const std::string& scenario_json) const { write(scenario, scenario_json); }

    /// Files an open task of `repo` titled `title` and gives it as filed.
    Task file(const std::string& repo, const std::string& title, std::string effort = "unknown") const {
        Task t = Task::make("", title, "");
        t.effort = std::move(effort);
        taskstore::file_task(home, repo, t);
        return t;
    }

    /// The ids of the run directories, in name order.
    std::vector<std::string> runs() const {
        std::vector<std::string> ids;
        for (const auto& e : std::filesystem::directory_iterator(home / "runs")) ids.push_back(e.path().filename());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

}  // namespace tolvo::testing
