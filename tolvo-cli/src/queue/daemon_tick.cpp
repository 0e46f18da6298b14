#include "queue/daemon_tick.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/signals.hpp"
#include "config/workspace_layout.hpp"
#include "config/workspace_registry.hpp"
#include "error.hpp"
#include "queue/daemon_chores.hpp"
#include "queue/daemon_lock.hpp"
#include "queue/queue_pass.hpp"
#include "records/record_reap.hpp"

namespace tolvo::daemon {

namespace {

/// The runs a tick leaves whole, newest first: enough to look into what just happened.
constexpr std::size_t kKeepWhole = 5;

void register_stop_events() {
    // Before the first event can come: a stop event must never reach the run in flight.
    signals::set_work_stops(false);
    with_context("registering the Ctrl-C handler", [] { signals::install(); });
}

/// The files as they are now, else the running ones.
void reload(Workspace& ws, operator_::Operator& op) {
    try {
        op = operator_::load(ws.home);
    } catch (const std::exception& e) {
        log::warn(log::target::daemon, "operator.toml reload failed, keeping the running config: {}",
                  to_error(e).message());
    }
    // A repository added or forgotten while the daemon runs is seen at the next tick too.
    try {
        ws.registry = workspace::load_registry(ws.home);
    } catch (const std::exception& e) {
        log::warn(log::target::daemon, "repos.toml reload failed, keeping the running registry: {}",
                  to_error(e).message());
    }
}

}  // namespace

void tick(const Workspace& ws, const operator_::Operator& op) {
    const std::filesystem::path runs = workspace::runs_dir(ws.home);
    try {
        for (const RunRecord& rec : record::reap_stale(runs))
            log::warn(log::target::daemon, "reaped stale run {}", rec.id);
        const std::size_t stripped = record::strip_finished(runs, kKeepWhole);
        if (stripped > 0) log::info(log::target::daemon, "gc: removed {} old run dir(s)", stripped);
    } catch (const std::exception&) {
        log::caught(log::target::daemon, log::Level::Warn, "tidying the runs");
    }
    if (op.loop.enabled) {
        try {
            queue::LoopPass pass;
            pass.workspace = ws;
            pass.op = op;
            pass.triage = false;
            // Stop events are held back for the wait; only killing the daemon cuts a run short.
            pass.stop = std::stop_token{};
            queue::loop_pass(pass);
        } catch (const std::exception&) {
            log::caught(log::target::daemon, log::Level::Warn, "the loop pass");
        }
    }
    daily_chores(ws, op);
}

std::optional<std::string> shutdown_signal(std::uint64_t seconds) {
    if (signals::sleep_for(seconds, signals::stop_token())) return std::nullopt;
    return std::string(signals::event_name(signals::event()));
}

void run(Workspace ws, bool once, const Hooks& hooks) {
    if (hooks.register_events) {
        hooks.register_events();
    } else {
        register_stop_events();
    }
    Lock lock = Lock::take(ws.home);
    operator_::Operator op = operator_::load(ws.home);
    log::info(log::target::daemon, "daemon up: tick every {}s, {} repo(s), loop {}", op.daemon.interval_secs,
              op.repos.size(), op.loop.enabled ? "on" : "off");
    for (;;) {
        // An event that came before the tick begins (during start-up or the reload) ends the
        // daemon before a tick that may take long.
        if (std::optional<std::string> event = hooks.wait(0)) {
            log::info(log::target::daemon, "daemon stopping ({})", *event);
            return;
        }
        hooks.tick(ws, op);
        if (once) return;
        if (std::optional<std::string> event = hooks.wait(queue::pass_interval_secs(op.daemon.interval_secs))) {
            log::info(log::target::daemon, "daemon stopping ({})", *event);
            return;
        }
        reload(ws, op);
    }
}

}  // namespace tolvo::daemon
