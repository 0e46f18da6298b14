#include "frame/plan_cmd_text.hpp"

#include <fmt/core.h>

#include <map>
#include <vector>

#include "text.hpp"

namespace tolvo::frame::plan {

namespace {

/// Ancestors deeper than this do not indent a receipt line further.
constexpr int kMaxIndentLevels = 3;

/// The paragraphs of the system text; {repo} and {assignee} are filled in.
constexpr std::string_view kParagraphs[] = {
    "You are in an ATTENDED planning session for the repository `{repo}`, started by `tolvo plan`. A person is at "
    "the terminal: plan WITH them. Measure twice, code once — the protocol is Context → Spec → Plan → File, and "
    "each step is approved before the next.",
    "Do NOT implement anything and do not edit repository files: the deliverable is a TRACK — one root task whose "
    "body is the spec, and its children with their edges — for the unattended loop, not code.",
    "1. CONTEXT. Read the code the goal touches and this repository's CLAUDE.md. Then interview: ask ONE question at "
    "a time, and every question offers 2-4 options with the one you recommend FIRST and marked `(recommended)`, "
    "plus an 'other' — never a bare open question. Stop asking when you can write the spec; say so and ask if the "
    "person wants more questions first.",
    "2. SPEC. Draft the root task's body with exactly these sections: `## Goal` (one paragraph every child serves), "
    "`## Acceptance criteria` (checkable items — a gate, a test or a person can verify each), `## Out of scope`, "
    "`## Design` (the shape of the solution — draw it: a ```d2 fence for data as `shape: sql_table`, protocols as "
    "`shape: sequence_diagram`, components as nested containers; a ```mermaid fence for `stateDiagram-v2` or "
    "`requirementDiagram` where those fit; prose where a drawing would not help). Show it and ask: approve, or "
    "revise? Revise until approved.",
    "3. PLAN. Propose the children: each a run-sized piece with a real brief (`## Context`: what, why, how to "
    "verify), a `kind` (bug/feature/chore/refactor/docs/test), a `priority` (1-4) and an honest `effort` "
    "(small/medium/large — it picks the model the ladder starts on; guessing high wastes the expensive model, "
    "guessing low wastes turns). Say which children depend on which: an edge is explicit or it does not exist, and "
    "children with no edge run in any order. A child may have children of its own, to a depth of 3. Show the plan "
    "as a tree with its edges and ask: approve, or revise?",
    "4. FILE — only when both are approved. First the root:",
    "tolvo task new {repo} \"<title>\" --track --kind <kind> --priority <1-4> --effort <effort> --author tolvo "
    "--assignee {assignee} --body-file -",
    "with the approved spec on stdin. Note the id from `filed NNNN — …`. Then each child with `--parent NNNN`, and "
    "`--after MMMM` for every edge (repeatable), same command otherwise. The parent runs last, as the track's "
    "integration pass, once every child is settled; its gate closes the track. A genuinely single-step plan is one "
    "flat task — do not invent structure. Do not duplicate the existing work list in the opening message.",
    "Finish with `tolvo task tree {repo}` (it prints the tree with its edges) and a two-line summary.",
};

/// How many ancestors of `t` were filed in the session too, up the parent chain, at most the cap.
int filed_ancestors(const Task& t, const std::map<std::string, const Task*>& filed) {
    int levels = 0;
    std::string parent = t.parent;
    while (levels < kMaxIndentLevels) {
        const auto found = filed.find(parent);
        if (parent.empty() || found == filed.end()) break;
        ++levels;
        parent = found->second->parent;
    }
    return levels;
}

}  // namespace

std::string system_prompt(std::string_view repo, std::string_view assignee) {
    std::string out;
    for (std::string_view paragraph : kParagraphs) {
        if (!out.empty()) out += "\n\n";
        out += fmt::format(fmt::runtime(paragraph), fmt::arg("repo", repo), fmt::arg("assignee", assignee));
    }
    return out;
}

std::string work_list(const std::vector<Task>& tasks, std::string_view repo, std::size_t max_bytes) {
    std::vector<std::string> lines;
    for (const Task& t : tasks) {
        if (t.status != TaskStatus::Done) lines.push_back(fmt::format("- {} {}", t.id, t.title));
    }
    if (lines.empty()) return "(the work list is empty)";
    const auto more = [&](std::size_t n) {
        return fmt::format("- … and {} more not shown here — `tolvo task list {}` lists them all", n, repo);
    };
    std::size_t whole = lines.size() - 1;
    for (const std::string& line : lines) whole += line.size();
    std::string out;
    if (whole <= max_bytes) {
        for (const std::string& line : lines) {
            if (!out.empty()) out += '\n';
            out += line;
        }
        return out;
    }
    // Some lines stay out: room is kept for the closing line at its longest.
    const std::size_t tail_room = 1 + more(lines.size()).size();
    std::size_t shown = 0;
    for (; shown < lines.size(); ++shown) {
        const std::size_t needed = out.size() + (out.empty() ? 0 : 1) + lines[shown].size() + tail_room;
        if (needed > max_bytes) break;
        if (!out.empty()) out += '\n';
        out += lines[shown];
    }
    if (!out.empty()) out += '\n';
    return out + more(lines.size() - shown);
}

std::string opening_message(std::string_view focus, std::string_view work_list) {
    const std::string start = text::is_blank(focus) ? "Ask me what we are planning."
                                                    : fmt::format("Let's plan: {}", text::trim(focus));
    return fmt::format("{}\n\nThe existing (not done) work list, for context and dedup:\n\n{}", start, work_list);
}

std::string opening(std::string_view focus, const std::vector<Task>& tasks, std::string_view repo) {
    const std::size_t around = opening_message(focus, "").size();
    const std::size_t room = around < kOpeningMaxBytes ? kOpeningMaxBytes - around : 0;
    return opening_message(focus, work_list(tasks, repo, room));
}

std::string receipt(std::string_view run_id, std::string_view repo, const std::vector<Task>& filed) {
    if (filed.empty()) return fmt::format("\nplan {} — no tasks were filed\n", run_id);
    std::map<std::string, const Task*> by_id;
    for (const Task& t : filed) by_id.emplace(t.id, &t);
    std::string out = fmt::format("\nplan {} — {} task(s) filed:\n", run_id, filed.size());
    for (const Task& t : filed) {
        const std::string indent(static_cast<std::size_t>(2 * filed_ancestors(t, by_id)), ' ');
        out += fmt::format("  {}{}  [{}/p{}/{}] {}  (assignee: {})\n", indent, t.id, t.kind, t.priority, t.effort,
                           t.title, t.assignee);
    }
    out += fmt::format("children run in order; each parent runs last — `tolvo task list {}`\n", repo);
    return out;
}

}  // namespace tolvo::frame::plan
