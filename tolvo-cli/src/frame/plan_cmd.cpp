#include "frame/plan_cmd.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "base/child.hpp"
#include "base/log.hpp"
#include "base/signals.hpp"
#include "config/operator.hpp"
#include "error.hpp"
#include "frame/plan_cmd_text.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "run/options.hpp"
#include "run/run_id.hpp"
#include "tasks/taskstore.hpp"
#include "text.hpp"

namespace tolvo::frame {

namespace plan {

namespace {

namespace fs = std::filesystem;

/// A checkout has `.git`: a directory, or the file of a linked work tree.
bool has_git(const fs::path& checkout) {
    std::error_code ec;
    const fs::file_status st = fs::status(checkout / ".git", ec);
    return fs::is_directory(st) || fs::is_regular_file(st);
}

/// Task ids in number order: ids are four digits or more, so a longer one is a larger one.
bool id_before(const Task& a, const Task& b) {
    if (a.id.size() != b.id.size()) return a.id.size() < b.id.size();
    return a.id < b.id;
}

/// The tasks of `after` whose id was not among `before`, in id order.
std::vector<Task> filed_since(const std::set<std::string>& before, TaskList after) {
    std::vector<Task> filed;
    for (Task& t : after.tasks) {
        if (!before.contains(t.id)) filed.push_back(std::move(t));
    }
    std::sort(filed.begin(), filed.end(), id_before);
    return filed;
}

/// Runs the session on the terminal and gives how it ended.
child::Exit converse(const std::string& program, const fs::path& checkout, std::vector<std::string> args) {
    child::Spec spec;
    spec.argv = {program};
    spec.argv.insert(spec.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    spec.cwd = checkout;
    // The person's own claude login serves the session, never an API key of this shell.
    spec.env.remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"};
    spec.attended = true;
    try {
        // While the session runs, a Ctrl-C or Ctrl-\ at the terminal is the model's business:
        // this process ignores both (the child starts with their default actions) and reports
        // once the session is over.
        const signals::TerminalKeysIgnored keys;
        return child::run(spec).exit;
    } catch (Error& e) {
        // A failed start already names the program; a failed wait does not yet.
        if (e.chain().size() < 2) e.context(fmt::format("spawning {}", program));
        throw;
    }
}

/// The report line of the session: a record no run directory holds.
void append_report_line(const fs::path& home, const RunRecord& rec) {
    try {
        record::append_report(home, rec);
    } catch (const std::exception& e) {
        log::warn(log::target::plan, "plan report line could not be written: {}", to_error(e).message());
    }
}

}  // namespace

std::string program(std::string_view claude_bin, const char* env_value) {
    if (claude_bin != "claude") return std::string(claude_bin);
    return run::claude_bin_from(env_value);
}

std::string model(const Workspace& ws, std::string_view model_flag) {
    if (!text::is_blank(model_flag)) return std::string(text::trim(model_flag));
    const operator_::Operator op = operator_::load_optional(ws.home).value_or(operator_::Operator{});
    return std::string(text::trim(op.models.plan));
}

void run_session(Workspace& ws, const cli::PlanArgs& args, Console io) {
    if (args.assignee != "tolvo" && args.assignee != "human") {
        throw Error("--assignee must be `tolvo` (the loop works them) or `human` (drafts)");
    }
    const fs::path checkout = ws.checkout(args.repo);
    if (!has_git(checkout)) throw Error(fmt::format("{}'s checkout is missing at {}", args.repo, checkout.string()));
    const std::string session_model = model(ws, args.model);
    const std::string session_program = program(args.claude_bin, std::getenv("TOLVO_CLAUDE_BIN"));

    const TaskList before = taskstore::list_tasks(ws.home, args.repo);
    std::set<std::string> ids_before;
    for (const Task& t : before.tasks) ids_before.insert(t.id);
    const std::string opening_text = opening(args.focus, before.tasks, args.repo);

    // The record's clock starts just before the session does.
    RunRecord rec = RunRecord::create(run::new_run_id(), args.repo, RunMode::Prompt, args.focus, "", session_model);
    rec.mode = "plan";
    rec.branch.clear();  // no run branch: the session commits nothing
    const child::Exit exit = converse(session_program, checkout,
                                      {"--model", session_model, "--append-system-prompt",
                                       system_prompt(args.repo, args.assignee), opening_text});
    rec.ended_at = record::now_rfc3339();
    rec.status = exit.success() ? RunStatus::Passed : RunStatus::Failed;

    const std::vector<Task> filed = filed_since(ids_before, taskstore::list_tasks(ws.home, args.repo));
    for (const Task& t : filed) rec.next_filed.push_back(t.id);
    append_report_line(ws.home, rec);

    // The titles were written by the model: a terminal shows them, never obeys them.
    const std::string text = receipt(rec.id, args.repo, filed);
    io.show(text);
    if (!exit.success()) {
        io.err << "(claude exited with an error; the receipt above is still what the store holds)\n" << std::flush;
    }
}

}  // namespace plan

void cmd_plan(Workspace& ws, const cli::PlanArgs& args, Console io) { plan::run_session(ws, args, io); }

}  // namespace tolvo::frame
