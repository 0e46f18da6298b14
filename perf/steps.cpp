// The git steps of a run, one per process, so that each can be timed against the git
// command that does the same:
//
//   perf_steps checkout <source> <dest> <branch>   the run's work checkout of <source>'s HEAD
//   perf_steps sweep <worktree>                     the sweep after a turn: list, then commit
//   perf_steps push <worktree> <url> <branch>       the run's push of <branch> to a remote
//   perf_steps copy <source> <dest> <branch>        <branch>'s objects copied between two
//                                                   repositories on this machine, as a fetch
//                                                   from a local path copies them
#include <fmt/core.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"
#include "git/setup.hpp"
#include "git/work.hpp"
#include "git/work_commit.hpp"
#include "run/push.hpp"
#include "run/sweep.hpp"

namespace fs = std::filesystem;
using namespace tolvo;

namespace {

int usage() {
    std::fputs(
        "usage: perf_steps checkout <source> <dest> <branch> | sweep <worktree> | push <worktree> <url> <branch> | "
        "copy <source> <dest> <branch>\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view step = argv[1];
    try {
        if (step == "checkout" && argc == 5) {
            git::work::make_work_checkout(argv[2], argv[3], argv[4], "HEAD");
            return 0;
        }
        if (step == "sweep" && argc == 3) {
            git::work::Sweep sweep(argv[2]);
            if (sweep.changed().empty() || run::only_lockfiles(sweep.changed())) return 0;
            sweep.commit(run::sweep_message(1, "perf", ""));
            return 0;
        }
        if (step == "push" && argc == 5) {
            // The work checkout stands for the registered one: its tracking ref is the lease,
            // absent against the empty remotes the benchmarks push to.
            fmt::print("{}\n", run::push_remote(argv[2], argv[2], argv[3], argv[4], "0000000000000001").outcome);
            return 0;
        }
        if (step == "copy" && argc == 5) {
            git::copy_branch(argv[2], argv[3], argv[4]);
            return 0;
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "error: {}\n", to_error(e).message());
        return 1;
    }
    return usage();
}
