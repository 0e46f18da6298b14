/*
 * Takes one run from its options to a closed record. The entry point holds the repository's lock
 * while it picks the run id and directory, chooses the model ladder, saves a first record and
 * marks the task doing; it then hands everything to a `RunState` that the loop and the close-out
 * share. Errors before the loop reach the caller, but for a failed task update, while a standard
 * exception from the loop becomes the run's result.
 */
#include "run/driver.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fsutil.hpp"
#include "run/run_id.hpp"
#include "config/workspace.hpp"
#include "error.hpp"
#include "records/record_dir.hpp"
#include "run/closeout.hpp"
#include "run/iterate.hpp"
#include "run/lock.hpp"
#include "run/router.hpp"
#include "run/state.hpp"
#include "runid.hpp"
#include "tasks/taskstore.hpp"
#include "text.hpp"

namespace tolvo::run {

namespace fs = std::filesystem;

namespace {

fs::path make_run_dir(const fs::path& home, const std::string& id) {
    fs::path dir = record::run_dir(home, id);
    with_context(fmt::format("creating {}", dir.string()), [&] { fsutil::create_dirs(dir); });
    return dir;
}

std::string run_id_of(const RunOptions& options) {
    if (!options.run_id) return new_run_id();
    // The id names a directory under runs/: only a run id may do that.
    if (!runid::is_valid(*options.run_id)) throw Error(fmt::format("`{}` is not a run id", *options.run_id));
    return *options.run_id;
}

/// The pin: the options' model when not blank (untrimmed), else the task's model.
std::string pin_of(const RunOptions& options) {
    if (!text::is_blank(options.model)) return options.model;
    // Without a model on the task either, the pin is empty, which is what sends the run through
    // routing.
    return options.task ? options.task->model : std::string();
}

/// The decision's ladder replaces the options' ladder; its reasons are the route text.
std::string route_run(RunOptions& options, const workspace::Workspace& ws) {
    route::RouteRequest req;
    req.mode = std::string(runmode::word(options.mode));
    if (options.task) {
        req.kind = options.task->kind;
        req.effort = options.task->effort;
    }
    req.last_model = options.ladder.floor;
    req.prompt_tokens = prompt_tokens(options);
    req.opted_in = options.ollama;
    // The request and the old ladder are both read here, before the next line overwrites that
    // ladder.
    route::RouteDecision decision = router::choose(req, options.ladder, ws.home, options.free_models);
    options.ladder = std::move(decision.ladder);
    return text::join(decision.reasons, "; ");
}

RunRecord loop_and_close(RunState& state) {
    LoopResult result = RunStatus::Failed;
    try {
        result = iterate(state);
    } catch (const std::exception& e) {
        // The stop flag, not the exception, decides the outcome: the same failed fetch is
        // Cancelled after a stop and a loop error otherwise.
        if (state.options.stop.stop_requested()) {
            // Work cut short by the run's stop (a fetch, a clone) ends the run as the stop does.
            record::log(state.run_dir, fmt::format("stopped: {}", to_error(e).message()));
            record::log(state.run_dir, "cancelled");
            result = RunStatus::Cancelled;
        } else {
            result = to_error(e);
        }
    }
    // Outside the try, so a failed save of the record reaches the caller instead of being taken
    // for a loop error.
    close_out(state, result);
    return state.record;
}

}  // namespace

std::uint64_t prompt_tokens(const RunOptions& options) {
    std::uint64_t bytes = options.prompt.size();
    if (options.task) bytes += options.task->title.size() + options.task->body.size();
    // An estimate of four bytes to a token, rounded down: 400 bytes of prompt, 40 of title and 361
    // of body make 801, so 200.
    return bytes / 4;
}

RunRecord run_to_completion(RunOptions options, const workspace::Workspace& ws, std::string_view repo) {
    if (!ws.has_checkout(repo)) {
        throw Error(fmt::format("no such repository `{0}` — add it with `tolvo add {0}`", repo));
    }
    RunLock lock = acquire_lock(ws.home, repo);
    std::string id = run_id_of(options);
    fs::path run_dir = make_run_dir(ws.home, id);

    std::string pin = pin_of(options);
    std::string effort = options.task ? options.task->effort : std::string("unknown");
    std::string route_text;
    if (text::is_blank(pin)) route_text = route_run(options, ws);
    // Built only after routing, which may have replaced `options.ladder`.
    Ladder ladder(options.ladder, effort, pin);

    // The title stands in for a blank prompt in the record only; `options.prompt` stays as given.
    std::string prompt = options.prompt;
    if (text::is_blank(prompt)) prompt = options.task ? options.task->title : std::string();
    RunRecord rec = RunRecord::create(id, std::string(repo), options.mode, prompt, options.gate, ladder.current());
    if (options.task) {
        rec.task = options.task->id;
        rec.task_kind = options.task->kind;
        rec.task_effort = options.task->effort;
    }
    rec.route = route_text;
    // Saved before the task is marked doing, so the id the task is given already has a record.
    rec.save(run_dir);
    if (!route_text.empty()) record::log(run_dir, "route: " + route_text);

    std::optional<Task> task = options.task;
    if (task) {
        try {
            taskstore::mark_doing(ws.home, repo, *task, id);
        } catch (const std::exception& e) {
            record::log(run_dir,
                        fmt::format("task {} could not be marked doing ({})", task->id, to_error(e).message()));
        }
    }

    // `options`, `rec` and `ladder` are moved from here on; read them through `state`.
    RunState state(std::move(options), std::string(repo), ws, std::move(rec), run_dir, std::move(ladder));
    state.task = std::move(task);
    return loop_and_close(state);
}

}  // namespace tolvo::run
