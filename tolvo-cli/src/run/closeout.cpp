#include "run/closeout.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/fsutil.hpp"
#include "condition.hpp"
#include "config/remote.hpp"
#include "config/workspace_layout.hpp"
#include "followup.hpp"
#include "git/merge.hpp"
#include "git/query.hpp"
#include "git/setup.hpp"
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

namespace fs = std::filesystem;

constexpr std::size_t kDetailMax = 500;
constexpr std::size_t kBlockedNoteMax = 200;

std::mutex g_watch_mutex;
std::function<void(std::string_view)> g_step_watcher;

void reached(std::string_view step) {
    std::function<void(std::string_view)> watcher;
    {
        const std::lock_guard lock(g_watch_mutex);
        watcher = g_step_watcher;
    }
    if (watcher) watcher(step);
}

std::string summary(const RunState& state, RunStatus status) {
    const RunRecord& rec = state.record;
    std::string detail = fmt::format("{} commits, {} iterations", state.commits, state.iterations);
    if (status == RunStatus::Misconfigured) {
        detail = !state.misconfigured.empty() ? std::string(text::take(state.misconfigured, kDetailMax))
                                              : std::string(kGateMisconfigured);
    }
    if (!rec.verdict.empty()) detail += fmt::format(", reported {}", rec.verdict);
    if (state.ladder.climbs() != 0) detail += fmt::format(", escalated {}×", state.ladder.climbs());
    if (rec.context_pressure_turns != 0) {
        detail += fmt::format(", {} turn(s) near context limit", rec.context_pressure_turns);
    }
    return detail;
}

/// Between the review request's step and the branch it is for, in its `closing` entry.
constexpr std::string_view kReviewFor = " of ";

std::string review_entry(std::string_view head) { return fmt::format("{}{}{}", kReviewStep, kReviewFor, head); }

/// The step an entry of `closing` names.
std::string_view step_of(std::string_view entry) { return entry.starts_with(kReviewStep) ? kReviewStep : entry; }

/// The steps after the summary this run takes, in order (the review request's until a merge
/// makes it moot).
std::vector<std::string> steps_of(const RunState& state) {
    const RunRecord& rec = state.record;
    const bool passed = rec.status == RunStatus::Passed;
    std::vector<std::string> steps;
    if (state.options.auto_merge && state.pushed && passed) steps.emplace_back(kMergeStep);
    if (state.options.pr && rec.remote_pushed && passed) {
        // The run may have gone to a branch of its own beside a remote run branch under review.
        steps.push_back(review_entry(rec.remote_branch.value_or(rec.branch)));
    }
    steps.emplace_back(kFollowUpsStep);
    steps.emplace_back(kReportStep);
    steps.emplace_back(kStoreStep);
    if (state.options.remember) steps.emplace_back(kMemoryStep);
    return steps;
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
    rec.closing = steps_of(state);
    rec.save(state.run_dir);
}

/// What the steps after the summary work on, for a close-out and for the settling of one.
struct Closing {
    const workspace::Workspace& ws;
    std::string_view repo;
    const fs::path& run_dir;
    RunRecord& rec;
    Task* task;  ///< none without a task
    bool last_gate_passed;
    const operator_::Proposals& policy;
    std::optional<std::string> push_remote;
    remote::Forge forge;
    const Remember& remember;
    /// Finishing a close-out cut short: each step first looks whether it was done.
    bool settling;
};

void save(const Closing& c) {
    if (!c.settling) {
        c.rec.save(c.run_dir);
        return;
    }
    try {
        c.rec.save(c.run_dir);
    } catch (const std::exception& e) {
        // The steps left listed are done again, each once, by the next settling.
        record::log(c.run_dir, fmt::format("run.json could not be saved: {}", to_error(e).message()));
    }
}

/// True when the registered checkout's run branch still holds what this run published (its
/// work checkout's branch): a run branch that moved on holds someone else's work.
bool holds_this_run(const Closing& c, const fs::path& checkout) {
    try {
        const std::string published = git::branch_tip(c.run_dir / std::string(c.repo), c.rec.branch);
        return !published.empty() && git::branch_tip(checkout, c.rec.branch) == published;
    } catch (const std::exception&) {
        return false;
    }
}

/// Lands the run branch; true when it is on the default branch.
bool merge_step(Closing& c) {
    RunRecord& rec = c.rec;
    fs::path checkout;
    try {
        checkout = c.ws.checkout(c.repo);
    } catch (const std::exception&) {
        return false;  // forgotten meanwhile: nothing to land it in
    }
    if (c.settling && !holds_this_run(c, checkout)) {
        record::log(c.run_dir,
                    fmt::format("auto-merge skipped: {} no longer holds what this run published", rec.branch));
        return false;
    }
    try {
        git::MergeOutcome outcome = git::merge(checkout, rec.branch);
        return std::visit(
            [&](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, git::Landed>) {
                    record::log(c.run_dir, fmt::format("auto-merged {} → {}", rec.branch, o.new_tip.substr(0, 12)));
                    rec.detail += ", auto-merged";
                    return true;
                } else if constexpr (std::is_same_v<T, git::AlreadyIn>) {
                    return true;
                } else {
                    std::string shown = o.hint.empty() ? o.message : fmt::format("{} — {}", o.message, o.hint);
                    record::log(c.run_dir, fmt::format("auto-merge refused: {}", shown));
                    return false;
                }
            },
            outcome);
    } catch (const std::exception& e) {
        record::log(c.run_dir, fmt::format("auto-merge failed: {}", to_error(e).message()));
        return false;
    }
}

/// Whether the run's published work is on the default branch already (an auto-merge the
/// close-out made before it was cut short, or a person's merge since): what it published
/// when its work checkout still tells, else the run branch.
bool landed(const Closing& c) {
    if (!c.rec.pushed) return false;
    try {
        const fs::path checkout = c.ws.checkout(c.repo);
        std::string published = git::branch_tip(c.run_dir / std::string(c.repo), c.rec.branch);
        if (published.empty()) published = git::branch_tip(checkout, c.rec.branch);
        return !published.empty() && git::is_ancestor(checkout, published, git::default_branch(checkout));
    } catch (const std::exception&) {
        return false;
    }
}

void review_step(Closing& c, std::string_view entry) {
    // Asked and answered before the cut.
    if (c.settling && c.rec.pr_url) return;
    const std::string_view head = entry.substr(std::min(entry.size(), kReviewStep.size() + kReviewFor.size()));
    review::open_review_request(c.rec, c.push_remote, head.empty() ? std::string_view(c.rec.branch) : head, c.forge,
                                c.ws, c.repo);
}

/// Where a run's task is settled: its home, repository and run directory, whose log takes
/// every line.
struct Settling {
    const fs::path& home;
    std::string_view repo;
    const fs::path& run_dir;
};

/// The `SUBTASK:` lines the task may still file: none past the depth cap (said in the log
/// when `say`).
std::vector<followup::FollowUp> subtasks_within_cap(const Settling& at, const Task& task, std::string_view final_text,
                                                    bool say) {
    std::vector<followup::FollowUp> subtasks = followup::parse_subtasks(final_text);
    if (subtasks.empty()) return subtasks;
    TaskList list = taskstore::list_tasks(at.home, at.repo);
    std::uint32_t depth = task::depth(task.id, list.tasks).value_or(1);
    if (depth >= kSubtaskDepthCap) {
        if (say) {
            record::log(at.run_dir, fmt::format("SUBTASK: lines ignored — task {} is already at depth {} (cap {})",
                                                task.id, depth, kSubtaskDepthCap));
        }
        subtasks.clear();
    }
    return subtasks;
}

void file_children(const Settling& at, RunRecord& rec, const Task& t, const std::vector<followup::FollowUp>& subtasks) {
    if (subtasks.empty()) return;
    std::vector<std::string> ids = file_subtasks(at.home, at.repo, at.run_dir, rec.id, t, subtasks);
    if (!ids.empty()) {
        rec.subtasks_filed = std::move(ids);
        record::log(at.run_dir, fmt::format("task {} now waits on its subtasks", t.id));
    }
}

/// Files the follow-ups; gives whether `SUBTASK:` lines remain for the task's outcome.
bool follow_ups_step(Closing& c) {
    const Settling at{c.ws.home, c.repo, c.run_dir};
    bool children = false;
    if (c.task != nullptr) {
        const std::vector<followup::FollowUp> subtasks = subtasks_within_cap(at, *c.task, c.rec.final_text, true);
        children = !subtasks.empty();
        // A list the record holds was filed before the cut.
        if (!(c.settling && !c.rec.subtasks_filed.empty())) file_children(at, c.rec, *c.task, subtasks);
    }
    if (!(c.settling && !c.rec.next_filed.empty())) {
        std::vector<std::string> next = file_proposals(c.ws.home, c.repo, c.run_dir, c.rec, c.rec.final_text, c.policy);
        if (!next.empty()) c.rec.next_filed = std::move(next);
    }
    return children;
}

/// True when the repository's report file already has the line of run `rec` (an exact key
/// and value: the lines are compact JSON, and a quote inside a text is escaped).
bool reported(const fs::path& home, const RunRecord& rec) {
    try {
        const std::string lines = fsutil::read_file(workspace::report_file(home, rec.repo));
        return lines.find(fmt::format("\"id\":\"{}\"", rec.id)) != std::string::npos;
    } catch (const std::exception&) {
        return false;  // no report file yet
    }
}

void report_step(const Closing& c) {
    if (c.settling && reported(c.ws.home, c.rec)) return;
    try {
        record::append_report(c.ws.home, c.rec);
    } catch (const std::exception& e) {
        record::log(c.run_dir, fmt::format("report line could not be written: {}", to_error(e).message()));
    }
}

/// The run in the model store (its rows replaced when it has some); a failure is logged and
/// costs only the store's rows.
void store_step(const Closing& c) {
    try {
        db::Store store = db::open(c.ws.home);
        db::record_run(store, c.rec);
    } catch (const std::exception& e) {
        record::log(c.run_dir, fmt::format("the model store could not record this run: {}", to_error(e).message()));
    }
}

void memory_step(const Closing& c) {
    if (!c.remember) return;
    try {
        c.remember(c.rec);
    } catch (const std::exception& e) {
        record::log(c.run_dir, fmt::format("the run's outcome could not be kept: {}", to_error(e).message()));
    }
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

/// The run's outcome applied to its task (`children`: `SUBTASK:` lines remain to wait on);
/// true when the task file was written, else the failure is logged and the task in memory
/// holds the outcome all the same.
bool update_task(const Closing& c, bool children, bool merged) {
    Task& t = *c.task;
    try {
        taskstore::apply_run_outcome(c.ws.home, c.repo, t, c.rec, c.last_gate_passed, c.rec.final_text, children,
                                     merged);
        record::log(c.run_dir, fmt::format("task {} → {}", t.id, task::to_string(t.status)));
        return true;
    } catch (const std::exception& e) {
        record::log(c.run_dir, fmt::format("task {}: could not be updated ({})", t.id, to_error(e).message()));
        return false;
    }
}

/// Takes the steps `closing` lists, in order, then the task's outcome. False when the task
/// could not be updated.
bool take_steps(Closing& c) {
    RunRecord& rec = c.rec;
    std::optional<bool> merged;  // by this close-out's own merge step
    std::optional<bool> children;
    while (!rec.closing.empty()) {
        const std::string entry = rec.closing.front();
        const std::string_view step = step_of(entry);
        reached(step);
        rec.closing.erase(rec.closing.begin());
        if (step == kMergeStep) {
            merged = merge_step(c);
            if (*merged) std::erase_if(rec.closing, [](const std::string& e) { return step_of(e) == kReviewStep; });
            save(c);
        } else if (step == kReviewStep) {
            review_step(c, entry);
            save(c);
        } else if (step == kFollowUpsStep) {
            children = follow_ups_step(c);
            save(c);
        } else if (step == kReportStep) {
            report_step(c);
        } else if (step == kStoreStep) {
            store_step(c);
        } else if (step == kMemoryStep) {
            memory_step(c);
        } else {
            record::log(c.run_dir, fmt::format("close-out step `{}` is not one this version knows — skipped", entry));
        }
    }
    save(c);
    if (c.task == nullptr) return true;
    reached(kTaskStep);
    if (!children) {
        const Settling at{c.ws.home, c.repo, c.run_dir};
        children = !subtasks_within_cap(at, *c.task, rec.final_text, false).empty();
    }
    // A settling after the merge step asks the branch what became of it.
    if (!merged) merged = c.settling && landed(c);
    const bool updated = update_task(c, *children, *merged);
    if (updated || !c.settling) send_notice(c.repo, *c.task);
    return updated;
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

void watch_steps(std::function<void(std::string_view step)> watcher) {
    const std::lock_guard lock(g_watch_mutex);
    g_step_watcher = std::move(watcher);
}

bool settle_cut_short(const workspace::Workspace& ws, const operator_::Operator& op, std::string_view repo, Task& task,
                      RunRecord& rec, const Remember& remember) {
    const fs::path run_dir = record::run_dir(ws.home, rec.id);
    if (rec.closing.empty()) {
        // A record from before records listed the steps to come: cut short before its task's
        // update, with no word of a merge or a review request.
        rec.closing = {std::string(kFollowUpsStep), std::string(kReportStep), std::string(kStoreStep),
                       std::string(kMemoryStep)};
    }
    std::vector<std::string> steps;
    for (const std::string& entry : rec.closing) steps.emplace_back(step_of(entry));
    record::log(run_dir, fmt::format("the close-out of this run was cut short — finishing it: {}, then task {}",
                                     text::join(steps, ", "), task.id));
    std::optional<std::string> url = remote::remote_url(ws, repo, &op);
    const remote::Forge forge = url ? remote::forge_of(&op, repo, *url) : remote::Forge::Unset;
    Closing c{ws,           repo,           run_dir, rec,      &task, last_gate_passed(rec),
              op.proposals, std::move(url), forge,   remember, true};
    return take_steps(c);
}

void close_out(RunState& state, const LoopResult& result) {
    record_result(state, result);
    Closing c{state.workspace,
              state.repo,
              state.run_dir,
              state.record,
              state.task ? &*state.task : nullptr,
              state.last_gate == true,
              state.options.proposals,
              state.options.push_remote,
              state.options.forge.value_or(remote::Forge::Unset),
              state.options.remember,
              false};
    take_steps(c);
}

}  // namespace tolvo::run
