// The frame every `tolvo task` subcommand shares, and the handler the dispatcher calls.
#include "frame/task_cmd.hpp"

#include <fmt/core.h>

#include <ostream>
#include <type_traits>
#include <variant>

#include "error.hpp"
#include "frame/task_cmd_edit.hpp"
#include "frame/task_cmd_frame.hpp"
#include "frame/task_cmd_list.hpp"
#include "frame/task_cmd_new.hpp"
#include "frame/task_cmd_repair.hpp"
#include "frame/safe_stream.hpp"
#include "tasks/task_import.hpp"
#include "config/workspace.hpp"

namespace tolvo::taskcmd {
namespace {

void task_import(Frame& f, const cli::TaskImportArgs&) { taskimport::run(f.ws, f.repo, f.out, f.err); }

}  // namespace

void run(workspace::Workspace& ws, const cli::TaskCommand& cmd, std::ostream& out, std::ostream& err) {
    const std::string repo = cmd.repo;
    if (!ws.has_checkout(repo)) throw Error(fmt::format("no such repository `{}`", repo));
    // A missing or invalid operator.toml only means: no hold reasons, no intake paths.
    Frame f{ws, repo, operator_::load_optional(ws.home), out, err};
    std::visit(
        [&f](const auto& args) {
            using T = std::decay_t<decltype(args)>;
            if constexpr (std::is_same_v<T, cli::TaskNewArgs>) task_new(f, args);
            else if constexpr (std::is_same_v<T, cli::TaskListArgs>) task_list(f, args);
            else if constexpr (std::is_same_v<T, cli::TaskShowArgs>) task_show(f, args);
            else if constexpr (std::is_same_v<T, cli::TaskEditArgs>) task_edit(f, args);
            else if constexpr (std::is_same_v<T, cli::TaskCloseArgs>) task_close(f, args);
            else if constexpr (std::is_same_v<T, cli::TaskRetryArgs>) task_retry(f, args);
            else if constexpr (std::is_same_v<T, cli::TaskResumeArgs>) task_resume(f, args);
            else if constexpr (std::is_same_v<T, cli::TaskTreeArgs>) task_tree(f, args);
            else if constexpr (std::is_same_v<T, cli::TaskBoardArgs>) task_board(f, args);
            else if constexpr (std::is_same_v<T, cli::TaskImportArgs>) task_import(f, args);
            else if constexpr (std::is_same_v<T, cli::TaskRepairArgs>) task_repair(f, args);
            else static_assert(!sizeof(T), "a task subcommand without a handler");
        },
        cmd.sub);
}

}  // namespace tolvo::taskcmd

namespace tolvo::frame {

void task_command(Workspace& ws, const cli::TaskCommand& cmd, Console io) {
    // Task files come from anywhere (a person, an imported repository, a model's NEXT: line):
    // on a terminal their text is shown, never obeyed. A pipe or file gets the bytes as they are.
    safe_stream::TerminalSafeBuf out_buf(io.out);
    safe_stream::TerminalSafeBuf err_buf(io.err);
    std::ostream safe_out(&out_buf);
    std::ostream safe_err(&err_buf);
    std::ostream& out = io.out_is_terminal ? safe_out : io.out;
    std::ostream& err = io.err_is_terminal ? safe_err : io.err;
    taskcmd::run(ws, cmd, out, err);
    out.flush();
    err.flush();
    io.out.flush();
}

}  // namespace tolvo::frame
