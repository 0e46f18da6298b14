/*
 * Turns follow-ups from a run's final message into stored tasks, as standalone proposals or as a
 * chain of children under one parent. Both paths first scan the repository's tasks once,
 * collecting the title slugs that are taken and the tasks this same run filed earlier, which they
 * recognise by a sentence in the task body. That makes a repeated close-out reuse its earlier
 * tasks instead of duplicating them. Store errors while filing are logged for each item and the
 * loop moves on.
 */
#include "run/followups.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>

#include "config/operator.hpp"
#include "error.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo::run {

namespace {

std::string context_or_none(const followup::FollowUp& f) {
    return f.context.empty() ? std::string("(none given)") : f.context;
}

// Both tests must hold: the kind is listed in the policy, and the effort ranks no higher than the
// policy's maximum. An empty list of kinds therefore promotes nothing.
bool auto_promoted(const operator_::Proposals& policy, const followup::FollowUp& f) {
    const auto& kinds = policy.auto_promote_kinds;
    return std::find(kinds.begin(), kinds.end(), f.kind) != kinds.end() &&
           operator_::effort_rank(f.effort) <= operator_::effort_rank(policy.auto_promote_max_effort);
}

// Sets only what proposals and subtasks share; the callers choose the assignee and add the note,
// parent or ordering themselves.
Task task_of(const followup::FollowUp& f, std::string body) {
    Task t = Task::make("", f.title, body);
    t.kind = f.kind;
    t.priority = f.priority;
    t.effort = f.effort;
    t.author = "tolvo";
    return t;
}

}  // namespace

std::vector<std::string> file_proposals(const std::filesystem::path& home, std::string_view repo,
                                        const std::filesystem::path& run_dir, const record::RunRecord& rec,
                                        std::string_view final_text, const operator_::Proposals& policy) {
    std::vector<followup::FollowUp> follow_ups = followup::parse_follow_ups(final_text, "NEXT:");
    if (follow_ups.empty()) return {};
    // This must stay in step with the sentence written into the body below. The " (" after the id
    // closes it off, so run 12 does not claim a task whose body says "Proposed by run 123 (".
    const std::string ours = fmt::format("Proposed by run {} (", rec.id);
    std::set<std::string> taken;
    std::map<std::string, std::string> filed_before;
    for (const Task& t : taskstore::list_tasks(home, repo).tasks) {
        if (t.status != TaskStatus::Done) taken.insert(task::slug(t.title));
        // Done tasks count here, unlike in `taken`: a proposal this run filed and that has since
        // been finished is still not filed a second time.
        if (t.body.find(ours) != std::string::npos) filed_before.emplace(task::slug(t.title), t.id);
    }
    std::vector<std::string> filed;
    for (const followup::FollowUp& f : follow_ups) {
        // Checked before `taken`, because an open task from this run is in both; the other order
        // would skip it and leave its id out of the result.
        if (auto it = filed_before.find(task::slug(f.title)); it != filed_before.end()) {
            record::log(run_dir, fmt::format("NEXT: `{}` is {}, filed by this run already", f.title, it->second));
            filed.push_back(it->second);
            continue;
        }
        if (taken.contains(task::slug(f.title))) {
            record::log(run_dir, fmt::format("NEXT: `{}` already has an open task — skipped", f.title));
            continue;
        }
        // The closing sentence is what a repeated close-out searches for, so rewording it breaks
        // the duplicate check.
        Task t = task_of(f,
                         fmt::format("## Context\n\n{}\n\nProposed by run {} (mode {}, task {}).", context_or_none(f),
                                     rec.id, rec.mode, rec.task.empty() ? std::string("-") : rec.task));
        const bool promoted = auto_promoted(policy, f);
        // Without promotion the task is assigned to "human", and only promoted ones carry the
        // note.
        t.assignee = promoted ? "tolvo" : "human";
        if (promoted) t.note = "auto-promoted by the [proposals] policy";
        try {
            taskstore::file_new_task(home, repo, t);
        } catch (const std::exception& e) {
            record::log(run_dir, fmt::format("NEXT: `{}` could not be filed ({})", f.title, to_error(e).message()));
            // A task that failed to file adds no id, and the remaining follow-ups are still tried.
            continue;
        }
        record::log(run_dir,
                    fmt::format("filed {} from NEXT: {}{}", t.id, t.title, promoted ? " (auto-promoted)" : ""));
        filed.push_back(t.id);
    }
    return filed;
}

std::vector<std::string> file_subtasks(const std::filesystem::path& home, std::string_view repo,
                                       const std::filesystem::path& run_dir, std::string_view run_id,
                                       const Task& parent, const std::vector<followup::FollowUp>& subtasks) {
    // Matches the end of the body sentence written below. The full stop closes the id, so run 12
    // does not match "by run 123."
    const std::string ours = fmt::format(" by run {}.", run_id);
    std::set<std::string> taken;
    std::map<std::string, std::string> filed_before;
    for (const Task& t : taskstore::list_tasks(home, repo).tasks) {
        // Only children of the same parent are compared, so an equal title elsewhere in the
        // repository does not block a subtask.
        if (t.parent != parent.id) continue;
        if (t.status != TaskStatus::Done) taken.insert(task::slug(t.title));
        if (t.body.find(ours) != std::string::npos) filed_before.emplace(task::slug(t.title), t.id);
    }
    // Serves as both the result and the chain: its last id is what the next new piece waits on.
    std::vector<std::string> filed;
    for (const followup::FollowUp& f : subtasks) {
        if (auto it = filed_before.find(task::slug(f.title)); it != filed_before.end()) {
            // The next piece still waits on this one.
            record::log(run_dir, fmt::format("SUBTASK: `{}` is {}, filed by this run already", f.title, it->second));
            filed.push_back(it->second);
            continue;
        }
        if (taken.contains(task::slug(f.title))) {
            record::log(run_dir, fmt::format("SUBTASK: `{}` already has an open sibling — skipped", f.title));
            continue;
        }
        Task t = task_of(f, fmt::format("## Context\n\n{}\n\nSpawned as a subtask of task {} by run {}.",
                                        context_or_none(f), parent.id, run_id));
        t.assignee = "tolvo";
        t.parent = parent.id;
        // Each piece waits on the one filed before it, so the children are worked in order.
        if (!filed.empty()) t.after = {filed.back()};
        try {
            taskstore::file_new_task(home, repo, t);
        } catch (const std::exception& e) {
            record::log(run_dir, fmt::format("SUBTASK: `{}` could not be filed ({})", f.title, to_error(e).message()));
            // A piece that fails, like one skipped as a sibling, stays out of the chain. If A is
            // filed and B fails, C waits on A.
            continue;
        }
        record::log(run_dir, fmt::format("filed {} as a subtask of {}: {}", t.id, parent.id, t.title));
        filed.push_back(t.id);
    }
    return filed;
}

}  // namespace tolvo::run
