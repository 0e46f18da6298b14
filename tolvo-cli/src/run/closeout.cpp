#include "run/closeout.hpp"

#include <fmt/core.h>

#include <type_traits>

#include "condition.hpp"
#include "followup.hpp"
#include "git/merge.hpp"
#include "queueorder.hpp"
#include "records/db.hpp"
#include "records/record_dir.hpp"
#include "run/followups.hpp"
#include "run/review.hpp"
#include "run/state.hpp"
#include "tasks/taskstore.hpp"
#include "text.hpp"

namespace tolvo::run {

namespace {

constexpr std::size_t kDetailMax = 500;
constexpr std::size_t kBlockedNoteMax = 200;

std::string summary(const RunState& state, RunStatus status) {
    const RunRecord& rec = state.record;
    std::string detail = fmt::format("{} commits, {} iterations", state.commits, state.iterations);
    if (status == RunStatus::Misconfigured) {
        detail = !state.misconfigured.empty()
                     ? std::string(text::take(state.misconfigured, kDetailMax))
                     : std::string(kGateMisconfigured);
    }
    if (!rec.verdict.empty()) detail += fmt::format(", reported {}", rec.verdict);
    if (state.ladder.climbs() != 0) detail += fmt::format(", escalated {}×", state.ladder.climbs());
    if (rec.context_pressure_turns != 0) {
        detail += fmt::format(", {} turn(s) near context limit", rec.context_pressure_turns);
    }
    return detail;
}

void record_result(RunState& state, const LoopResult& result) {
    RunRecord& rec = state.record;
    rec.escalations = state.ladder.climbs();
    if (const auto* err = std::get_if<Error>(&result)) {
        rec.status = RunStatus::Failed;
        rec.detail = std::string(text::take(err->message(), kDetailMax));
        record::log(state.run_dir, fmt::format("run failed: {}", err->message()));
    } else {
        RunStatus status = std::get<RunStatus>(result);
        rec.status = status;
        rec.detail = summary(state, status);
    }
    rec.iteration = state.iterations;
    rec.commits = state.commits;
    rec.cost_usd = state.cost_usd;
    rec.pushed = state.pushed;
    rec.final_text = state.final_text;
    rec.ended_at = record::now_rfc3339();
    rec.save(state.run_dir);
}

bool passed(const RunState& state) { return state.record.status == RunStatus::Passed; }

/// Lands the run branch when the run may merge itself; true when it is on the default branch.
bool auto_merge(RunState& state) {
    RunRecord& rec = state.record;
    std::filesystem::path checkout;
    try {
        checkout = state.workspace.checkout(state.repo);
    } catch (const std::exception&) {
        return false;  // forgotten meanwhile: nothing to land it in
    }
    try {
        git::MergeOutcome outcome = git::merge(checkout, rec.branch);
        return std::visit(
            [&](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, git::Landed>) {
                    record::log(state.run_dir, fmt::format("auto-merged {} → {}", rec.branch, o.new_tip.substr(0, 12)));
                    rec.detail += ", auto-merged";
                    return true;
                } else if constexpr (std::is_same_v<T, git::AlreadyIn>) {
                    return true;
                } else {
                    std::string shown = o.hint.empty() ? o.message : fmt::format("{} — {}", o.message, o.hint);
                    record::log(state.run_dir, fmt::format("auto-merge refused: {}", shown));
                    return false;
                }
            },
            outcome);
    } catch (const std::exception& e) {
        record::log(state.run_dir, fmt::format("auto-merge failed: {}", to_error(e).message()));
        return false;
    }
}

/// Where a run's task is settled: its home, repository and run directory, whose log takes
/// every line.
struct Settling {
    const std::filesystem::path& home;
    std::string_view repo;
    const std::filesystem::path& run_dir;
};

/// The `SUBTASK:` lines the task may still file: none past the depth cap.
std::vector<followup::FollowUp> subtasks_within_cap(const Settling& at, const Task& task, std::string_view final_text) {
    std::vector<followup::FollowUp> subtasks = followup::parse_subtasks(final_text);
    if (subtasks.empty()) return subtasks;
    TaskList list = taskstore::list_tasks(at.home, at.repo);
    std::uint32_t depth = task::depth(task.id, list.tasks).value_or(1);
    if (depth >= kSubtaskDepthCap) {
        record::log(at.run_dir, fmt::format("SUBTASK: lines ignored — task {} is already at depth {} (cap {})", task.id,
                                            depth, kSubtaskDepthCap));
        subtasks.clear();
    }
    return subtasks;
}

void send_notice(std::string_view repo, const Task& t) {
    if (t.status == TaskStatus::Paused) {
        notify::Notification n = needs_notice(repo, t);
        notify::send(n.title, n.body, n.passed);
    } else if (t.status == TaskStatus::Blocked) {
        notify::Notification n = blocked_notice(repo, t);
        notify::send(n.title, n.body, n.passed);
    }
}

/// The run's outcome applied to its task (`children`: it ends with `SUBTASK:` lines to file);
/// true when the task file was written, else the failure is logged and the task in memory
/// holds the outcome all the same.
bool update_task(const Settling& at, const RunRecord& rec, Task& t, bool last_gate_passed, bool children, bool merged) {
    try {
        taskstore::apply_run_outcome(at.home, at.repo, t, rec, last_gate_passed, rec.final_text, children, merged);
        record::log(at.run_dir, fmt::format("task {} → {}", t.id, task::to_string(t.status)));
        return true;
    } catch (const std::exception& e) {
        record::log(at.run_dir, fmt::format("task {}: could not be updated ({})", t.id, to_error(e).message()));
        return false;
    }
}

void file_children(const Settling& at, RunRecord& rec, const Task& t, const std::vector<followup::FollowUp>& subtasks) {
    if (subtasks.empty()) return;
    std::vector<std::string> ids = file_subtasks(at.home, at.repo, at.run_dir, rec.id, t, subtasks);
    if (!ids.empty()) {
        rec.subtasks_filed = std::move(ids);
        record::log(at.run_dir, fmt::format("task {} now waits on its subtasks", t.id));
    }
}

void file_next(const Settling& at, RunRecord& rec, const operator_::Proposals& policy) {
    std::vector<std::string> next = file_proposals(at.home, at.repo, at.run_dir, rec, rec.final_text, policy);
    if (!next.empty()) rec.next_filed = std::move(next);
}

void follow_ups(RunState& state, bool merged) {
    RunRecord& rec = state.record;
    const Settling at{state.workspace.home, state.repo, state.run_dir};
    if (state.task) {
        Task& t = *state.task;
        const std::vector<followup::FollowUp> subtasks = subtasks_within_cap(at, t, rec.final_text);
        update_task(at, rec, t, state.last_gate == true, !subtasks.empty(), merged);
        send_notice(state.repo, t);
        file_children(at, rec, t, subtasks);
    }
    file_next(at, rec, state.options.proposals);
    rec.save(state.run_dir);
}

/// Whether the run's last gate passed, as its record tells: a passed run's did, and so did
/// a run whose last gated turn passed before a stop ended it.
bool last_gate_passed(const RunRecord& rec) {
    if (rec.status == RunStatus::Passed) return true;
    for (auto it = rec.turns.rbegin(); it != rec.turns.rend(); ++it) {
        if (!it->gate.empty()) return it->gate == "pass";
    }
    return false;
}

/// The run in the model store; a failure is logged and costs only the store's row.
void store_run(const std::filesystem::path& home, const std::filesystem::path& run_dir, const RunRecord& rec) {
    try {
        db::Store store = db::open(home);
        db::record_run(store, rec);
    } catch (const std::exception& e) {
        record::log(run_dir, fmt::format("the model store could not record this run: {}", to_error(e).message()));
    }
}

void report_and_store(const RunState& state) {
    try {
        record::append_report(state.workspace.home, state.record);
    } catch (const std::exception& e) {
        record::log(state.run_dir, fmt::format("report line could not be written: {}", to_error(e).message()));
    }
    store_run(state.workspace.home, state.run_dir, state.record);
}

}  // namespace

notify::Notification needs_notice(std::string_view repo, const Task& t) {
    Condition question = condition::parse(t.note);
    std::vector<std::string> answers = question.answers();
    std::string answer =
        answers.empty()
            ? fmt::format("answer: tolvo task edit {0} {1} (write it in the body), then `tolvo task resume {0} {1}`",
                          repo, t.id)
            : fmt::format(
                  "answer: one of {} — the cockpit's human pane, or `tolvo task resume {} {}` after writing it "
                  "in the body",
                  text::join(answers, " / "), repo, t.id);
    return {fmt::format("tolvo: {} task {} needs you", repo, t.id), fmt::format("{}\n{}", question.question, answer),
            false};
}

notify::Notification blocked_notice(std::string_view repo, const Task& t) {
    return {fmt::format("tolvo: {} task {} is blocked", repo, t.id),
            fmt::format("{}\nreopen: the cockpit's human pane, or `tolvo task retry {} {}`",
                        text::clip(t.note, kBlockedNoteMax), repo, t.id),
            false};
}

bool settle_cut_short(const workspace::Workspace& ws, std::string_view repo, Task& task, RunRecord& rec,
                      const operator_::Proposals& policy) {
    const std::filesystem::path run_dir = record::run_dir(ws.home, rec.id);
    const Settling at{ws.home, repo, run_dir};
    record::log(run_dir, fmt::format("the close-out of this run was cut short before task {} was updated — settling "
                                     "it now",
                                     task.id));
    std::vector<followup::FollowUp> subtasks = subtasks_within_cap(at, task, rec.final_text);
    if (!update_task(at, rec, task, last_gate_passed(rec), !subtasks.empty(), false)) return false;
    send_notice(repo, task);
    // Lists the record already holds were filed by a close-out that got that far.
    if (rec.subtasks_filed.empty()) file_children(at, rec, task, subtasks);
    if (rec.next_filed.empty()) file_next(at, rec, policy);
    try {
        rec.save(run_dir);
    } catch (const std::exception& e) {
        record::log(run_dir, fmt::format("run.json could not be saved: {}", to_error(e).message()));
    }
    store_run(ws.home, run_dir, rec);
    return true;
}

void close_out(RunState& state, const LoopResult& result) {
    record_result(state, result);
    RunRecord& rec = state.record;
    bool merged = false;
    if (state.options.auto_merge && state.pushed && passed(state)) {
        merged = auto_merge(state);
        rec.save(state.run_dir);
    }
    if (!merged && state.options.pr && rec.remote_pushed && passed(state)) {
        // The run may have gone to a branch of its own beside a remote run branch under review.
        review::open_review_request(rec, state.options.push_remote, rec.remote_branch.value_or(rec.branch),
                                    state.options.forge.value_or(remote::Forge::Unset), state.workspace, state.repo);
        rec.save(state.run_dir);
    }
    follow_ups(state, merged);
    report_and_store(state);
}

}  // namespace tolvo::run
