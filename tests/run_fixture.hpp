#pragma once
// A run's state over a real work checkout, for the tests of the run engine's steps.
#include <filesystem>
#include <memory>
#include <string>

#include "config/workspace.hpp"
#include "git_fixture.hpp"
#include "records/record.hpp"
#include "run/state.hpp"

namespace tolvo::testing {

struct RunFixture {
    TempDir tmp;
    std::filesystem::path home = tmp.path() / "home";
    std::filesystem::path run_dir = home / "runs" / "0123456789abcdef";
    std::unique_ptr<RunState> state;

    /// A run of `repo` "web" whose work checkout is a repository with one commit (the base).
    explicit RunFixture(RunOptions options = {}, std::string task_id = "") {
        isolate_git(tmp.path());
        Workspace ws;
        ws.home = home;
        RunRecord rec = RunRecord::create("0123456789abcdef", "web", options.mode, options.prompt, options.gate, "sonnet");
        rec.task = std::move(task_id);
        state = std::make_unique<RunState>(std::move(options), "web", ws, std::move(rec), run_dir,
                                           Ladder(LadderConfig{}, "unknown", ""));
        init_repo(state->work_dir);
        state->base = commit_file(state->work_dir, "README.md", "hello\n");
    }

    RunState& s() { return *state; }
    std::string log() const { return read_or_empty(run_dir / "log.txt"); }

    static std::string read_or_empty(const std::filesystem::path& p) {
        return std::filesystem::exists(p) ? read(p) : std::string();
    }
};

}  // namespace tolvo::testing
