/*
 * Drives queue passes one after another, carrying a running total of runs from pass to pass.
 * Settings are loaded strictly at the start, where an error ends the command, and leniently
 * between passes, where a bad edit only gives a warning. Waiting and stopping come in through
 * `LoopWaits`, so `loop` itself touches no signals; `cmd_loop` supplies the real ones.
 */
#include "frame/loop_cmd.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "base/log.hpp"
#include "base/signals.hpp"
#include "config/operator.hpp"
#include "error.hpp"
#include "queue/queue_dryrun.hpp"
#include "queue/queue_pass.hpp"

namespace tolvo::frame {

namespace {

void check_repos(const Workspace& ws, const operator_::Operator& op, const cli::LoopArgs& args) {
    for (const auto& name : args.repos) {
        if (!ws.has_checkout(name)) throw Error(fmt::format("no such repository `{}`", name));
    }
    // Asked only when no names were given: named repositories need a checkout, not `loop = true`.
    if (args.repos.empty() && queue::pass_repos(ws, op, {}).empty()) {
        throw Error(
            "no repository has `loop = true` in operator.toml — name one on the command line, or turn it on "
            "there");
    }
}

/// The operator.toml of the next pass: the file as it is now, else the running one.
void reload(const Workspace& ws, operator_::Operator& op) {
    try {
        // The assignment happens only once load has returned, so a throw leaves `op` as it was.
        op = operator_::load(ws.home);
    } catch (const std::exception& e) {
        log::warn(log::target::main, "operator.toml reload failed, keeping the running config: {}",
                  to_error(e).message());
    }
}

}  // namespace

void loop(Workspace& ws, const cli::LoopArgs& args, Console io, const LoopWaits& waits) {
    operator_::Operator op = operator_::load(ws.home);
    check_repos(ws, op, args);
    if (args.dry_run) {
        const std::string report = queue::dry_run(ws, op, queue::pass_repos(ws, op, args.repos), !args.no_triage);
        // Titles come from task files: a terminal shows them, never obeys them.
        io.show(report);
        return;
    }

    std::uint32_t total = 0;
    for (;;) {
        queue::LoopPass pass;
        // With `--max 5` and 3 runs done the next pass may start 2. The min keeps the unsigned
        // subtraction from wrapping, and a max of 0 sets no cap.
        if (args.max != 0) pass.run_cap = args.max - std::min(total, args.max);
        pass.workspace = ws;
        pass.op = op;
        pass.filter = args.repos;
        pass.triage = !args.no_triage;
        pass.stop = waits.stop;
        total += queue::loop_pass(pass);

        // Tested before the limits, so a stopped pass takes the stop ending even under `--once`.
        if (waits.stop.stop_requested()) break;
        if (args.once || (args.max != 0 && total >= args.max)) {
            io.line(fmt::format("{} run(s)", total));
            return;
        }
        if (!waits.wait(queue::pass_interval_secs(op.loop.interval_secs))) break;
        reload(ws, op);
    }
    io.line(fmt::format("\n{} run(s)", total));
}

void cmd_loop(Workspace& ws, const cli::LoopArgs& args, Console io) {
    signals::install();
    signals::exit_on_second_stop(kInterruptedStatus);
    LoopWaits waits;
    waits.wait = [](std::uint64_t seconds) { return signals::sleep_for(seconds, signals::stop_token()); };
    waits.stop = signals::work_stop_token();
    loop(ws, args, io, waits);
}

}  // namespace tolvo::frame
