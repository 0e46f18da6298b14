/*
 * Turns a parsed command line into one handler call. dispatch() settles the home directory from
 * the environment, creates its runs directory, loads the registry into a Workspace and lets
 * std::visit pick the handler by the type the command variant holds. The Workspace lives on
 * dispatch()'s stack, so a handler may refer to it only until dispatch() returns.
 */
#include "frame/dispatch.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "base/fsutil.hpp"
#include "error.hpp"
#include "frame/add_cmd.hpp"
#include "frame/adopt_cmd.hpp"
#include "frame/bench_cmd.hpp"
#include "frame/config_cmd.hpp"
#include "frame/console.hpp"
#include "frame/daemon_cmd.hpp"
#include "frame/doctor_cmd.hpp"
#include "frame/forget_cmd.hpp"
#include "frame/loop_cmd.hpp"
#include "frame/merge_cmd.hpp"
#include "frame/models_cmd.hpp"
#include "frame/ollama_cmd.hpp"
#include "frame/records_cmd.hpp"
#include "frame/route_cmd.hpp"
#include "frame/plan_cmd.hpp"
#include "frame/run_cmd.hpp"
#include "frame/stats_cmd.hpp"
#include "frame/status_cmd.hpp"
#include "frame/sync_cmd.hpp"
#include "frame/task_cmd.hpp"
#include "frame/triage_cmd.hpp"
#include "text.hpp"
#include "config/workspace.hpp"
#include "config/workspace_layout.hpp"

namespace tolvo::frame {

namespace fs = std::filesystem;

namespace {

// nullopt means unset, while a variable set to nothing gives an empty view. The view points into
// the environment itself, so it must not outlive a change to that variable; home_from() copies
// what it keeps.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

// The home and its runs directory. A failure here is reported with the operating system's
// text alone: there is no step the person could be told about that the text does not say.
void create_runs_dir(const fs::path& home) { fsutil::create_dirs(workspace::runs_dir(home)); }

// Joins the call operators of several lambdas into one overload set, which std::visit resolves by
// argument type. Without the using declaration, operators inherited from different bases would
// make the call ambiguous.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

fs::path home_from(std::optional<std::string_view> tolvo_home, std::optional<std::string_view> home) {
    // A TOLVO_HOME that is blank or not UTF-8 is passed over without an error and HOME decides.
    // For example, /data/t with spaces around it gives /data/t, while three spaces with
    // HOME=/home/a give /home/a/.tolvo.
    if (tolvo_home && text::is_utf8(*tolvo_home)) {
        std::string_view trimmed = text::trim(*tolvo_home);
        if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
    if (!home) {
        Error e("environment variable not found");
        e.context("HOME is unset");
        throw e;
    }
    // Both failures carry the same context, so only the cause beneath it tells an unset HOME from
    // one that is not UTF-8.
    if (!text::is_utf8(*home)) {
        Error e("environment variable was not valid unicode: " + text::lossy(*home));
        e.context("HOME is unset");
        throw e;
    }
    return fs::path(std::string(*home)) / ".tolvo";
}

fs::path resolve_home() { return home_from(env("TOLVO_HOME"), env("HOME")); }

void dispatch(const cli::Cli& cli) {
    const fs::path home = resolve_home();
    create_runs_dir(home);
    // The runs directory is already made at this point, so a registry that fails to load still
    // leaves it behind.
    Workspace ws{home, workspace::load_registry(home)};
    // Each stream is tested on its own: with output piped and errors on the screen only
    // err_is_terminal is true, and Console::show() then passes raw bytes to the pipe.
    const Console io{std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1};

    // Each alternative of the variant needs a lambda that accepts it, or the visit does not
    // compile; a new command therefore needs its line here.
    std::visit(Overloaded{
                   [&](const cli::AddArgs& a) { cmd_add(ws, a, io); },
                   [&](const cli::ListArgs& a) { cmd_list(ws, a, io); },
                   [&](const cli::ForgetArgs& a) { cmd_forget(ws, a, io); },
                   [&](const cli::AdoptArgs& a) { cmd_adopt(ws, a, io); },
                   [&](const cli::ConfigArgs& a) { cmd_config(ws, a, io); },
                   [&](const cli::StatusArgs& a) { cmd_status(ws, a, io); },
                   [&](const cli::SyncArgs& a) { cmd_sync(ws, a, io); },
                   [&](const cli::RunArgs& a) { cmd_run(ws, a, io); },
                   [&](const cli::TaskCommand& a) { task_command(ws, a, io); },
                   [&](const cli::LoopArgs& a) { cmd_loop(ws, a, io); },
                   [&](const cli::TriageArgs& a) { cmd_triage(ws, a, io); },
                   [&](const cli::PlanArgs& a) { cmd_plan(ws, a, io); },
                   [&](const cli::MergeArgs& a) { cmd_merge(ws, a, io); },
                   [&](const cli::RunsArgs& a) { cmd_runs(ws, a, io); },
                   [&](const cli::LogArgs& a) { cmd_log(ws, a, io); },
                   [&](const cli::TranscriptArgs& a) { cmd_transcript(ws, a, io); },
                   [&](const cli::WatchArgs& a) { cmd_watch(ws, a, io); },
                   [&](const cli::DaemonArgs& a) { cmd_daemon(ws, a, io); },
                   [&](const cli::DoctorArgs& a) { cmd_doctor(ws, a, io); },
                   [&](const cli::GcArgs& a) { cmd_gc(ws, a, io); },
                   [&](const cli::CancelArgs& a) { cmd_cancel(ws, a, io); },
                   [&](const cli::UsageArgs& a) { cmd_usage(ws, a, io); },
                   [&](const cli::MetricsArgs& a) { cmd_metrics(ws, a, io); },
                   [&](const cli::BenchArgs& a) { cmd_bench(ws, a, io); },
                   [&](const cli::RouteArgs& a) { cmd_route(ws, a, io); },
                   [&](const cli::DbCommand& a) { cmd_db(ws, a, io); },
                   [&](const cli::LearnArgs& a) { cmd_learn(ws, a, io); },
                   [&](const cli::OllamaCommand& a) { cmd_ollama(ws, a, io); },
               },
               cli.command);
}

}  // namespace tolvo::frame
