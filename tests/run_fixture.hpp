#pragma once
// A run's state over a real work checkout, and a home with one registered checkout, for the
// tests of the run engine and its commands.
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "config/workspace.hpp"
#include "git_fixture.hpp"
#include "records/record.hpp"
#include "run/gate.hpp"
#include "run/state.hpp"

namespace tolvo::run {
/// Shows a gate result in a failed expectation as its verdict and output.
inline void PrintTo(const GateResult& r, std::ostream* os) {
    *os << (r.passed ? "passed: " : "failed: ") << r.output;
}
}  // namespace tolvo::run

namespace tolvo::testing {

/// A home whose registry names one checkout, `web` at `tmp/web` with one commit, and whose
/// `runs` directory exists.
struct RegisteredCheckout : GitSandbox {
    std::filesystem::path home = tmp.path() / "home";
    std::filesystem::path checkout = tmp.path() / "web";
    Workspace ws;

    RegisteredCheckout() {
        init_repo(checkout);
        commit_file(checkout, "README.md", "hello\n");
        ws.home = home;
        ws.registry.repos["web"] = RepoEntry{checkout.string()};
        std::filesystem::create_directories(home / "runs");
    }
};

struct RunFixture : GitSandbox {
    std::filesystem::path home = tmp.path() / "home";
    std::filesystem::path run_dir = home / "runs" / "0123456789abcdef";
    std::unique_ptr<RunState> state;

    /// A run of `repo` "web" whose work checkout is a repository with one commit (the base).
    explicit RunFixture(tolvo::RunOptions options = {}, std::string task_id = "") {
        Workspace ws;
        ws.home = home;
        RunRecord rec = RunRecord::create("0123456789abcdef", "web", options.mode, options.prompt, options.gate,
                                          "sonnet");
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
