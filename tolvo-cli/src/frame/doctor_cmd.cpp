/*
 * Checks each registered repository for conditions that would break or mislead unattended runs,
 * and prints what it finds with advice. doctor() walks the registered names and gathers one
 * findings list per repository, to which the helper checks append; a repository whose list stays
 * empty gets an ok line and the notes of ok_notes(). Failures of the checks are caught per
 * repository, so one broken checkout does not end the walk. Remedies are printed for the person,
 * not carried out here.
 */
#include "frame/doctor_cmd.hpp"

#include <fmt/core.h>

#include <iostream>
#include <optional>
#include <set>
#include <system_error>

#include "config/operator.hpp"
#include "config/workspace.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "git/doctor.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"
#include "intake.hpp"
#include "run/gate.hpp"
#include "queueorder.hpp"
#include "task.hpp"
#include "tasks/taskstore.hpp"
#include "tasks/taskstore_check.hpp"
#include "text.hpp"

namespace tolvo::frame {

namespace fs = std::filesystem;

namespace {

// Task files committed under tasks/ on the default branch, READMEs aside.
std::size_t committed_task_files(const fs::path& checkout, std::string_view branch) {
    std::size_t n = 0;
    // With tasks/001.md, tasks/readme.md and tasks/notes.txt the count is 1. The suffix must be
    // lower case, whereas README is matched in any case and anywhere in the path.
    for (const std::string& path : git::list_files_at(checkout, branch, "tasks")) {
        if (!path.ends_with(".md")) continue;
        if (text::ascii_upper(path).find("README") == std::string::npos) ++n;
    }
    return n;
}

bool has_workspace_tasks(const fs::path& home, std::string_view name) {
    // A missing directory, an unreadable one and an Error from repo_tasks_dir() all count as
    // having no tasks. One entry of whatever kind makes the answer true.
    try {
        std::error_code ec;
        fs::directory_iterator it(workspace::repo_tasks_dir(home, name), ec);
        return !ec && it != fs::directory_iterator();
    } catch (const Error&) {
        return false;
    }
}

// The final component of a configured sibling path, `~/` expanded; none when it has none.
std::optional<std::string> sibling_name(const std::string& entry) {
    fs::path p = workspace::expand_tilde(entry);
    // A trailing slash leaves the filename empty, so the parent is taken: /src/foo/ becomes
    // /src/foo and yields foo. The root path still has no name after this and gives nullopt below.
    if (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == ".." || !text::is_utf8(name)) return std::nullopt;
    return name;
}

void sibling_findings(const workspace::Workspace& ws, std::string_view name, const fs::path& checkout,
                      std::string_view branch, const operator_::Repo* stanza, std::vector<std::string>& findings) {
    // Siblings are compared by final name alone, so a stanza entry /elsewhere/foo declares foo
    // wherever it lies. An entry without a usable name declares nothing, yet is still repeated in
    // the advice below.
    std::set<std::string> declared;
    if (stanza != nullptr) {
        for (const auto& entry : stanza->siblings) {
            if (auto n = sibling_name(entry)) declared.insert(*n);
        }
    }
    const std::vector<std::string> missing = git::undeclared_siblings(checkout, branch, name, declared);
    if (missing.empty()) return;
    // `--sibling` replaces the whole list, so the advice restates what the stanza has, as
    // written, before the new ones under the registry's root.
    std::vector<std::string> flags;
    if (stanza != nullptr) {
        for (const auto& entry : stanza->siblings) flags.push_back("--sibling " + entry);
    }
    const std::string& root = ws.registry.root;
    const std::string sep = root.ends_with('/') ? "" : "/";
    // With root /src or /src/, a stanza that lists ~/a and a missing b, the advice reads --sibling
    // ~/a --sibling /src/b.
    for (const auto& n : missing) flags.push_back("--sibling " + root + sep + n);
    findings.push_back(fmt::format(
        "path deps reach {} sibling checkout(s) [repos.{}] does not declare — a run's gate cannot resolve them: "
        "`tolvo config {} {}`",
        missing.size(), name, name, text::join(flags, " ")));
}

void gate_findings(const workspace::Workspace& ws, std::string_view name, const fs::path& checkout,
                   std::string_view branch, const operator_::Repo* stanza, std::vector<std::string>& findings) {
    // The stanza's gate wins and a blank one falls back to the inferred gate, so the checks below
    // judge the command in either case.
    std::string gate = stanza != nullptr ? stanza->gate : std::string();
    if (text::is_blank(gate)) gate = run::infer_gate(ws, name);
    if (text::is_blank(gate)) {
        // A missing gate is a finding only where the stanza turns the loop on. Either way the
        // function ends here, because the later checks need a gate text to read.
        if (stanza != nullptr && stanza->loop) {
            findings.push_back(fmt::format(
                "no gate, and none can be inferred — no manifest at the root of `{}`, so every unattended run is "
                "refused: pin one with `tolvo config {} --gate '<command>'`",
                branch, name));
        }
        return;
    }
    // A plain search for the letters, in any case: cargo nextest run passes and cargo build is
    // reported. There is no return, so one gate can earn this finding and the next.
    if (text::ascii_lower(gate).find("test") == std::string::npos) {
        findings.push_back(fmt::format(
            "the gate runs no tests (`{}`) — a run reports `passed` on code the project's own suite rejects", gate));
    }
    // A gate that enables all features can hide none. Otherwise the features it names are
    // subtracted: if a and b hide tests and the gate names a, only b is reported.
    const git::GateFeatures enabled = git::gate_features(gate);
    if (enabled.all) return;
    std::vector<std::string> hidden;
    for (const auto& f : git::features_hiding_tests(checkout, branch)) {
        if (!enabled.named.contains(f)) hidden.push_back("`" + f + "`");
    }
    if (hidden.empty()) return;
    findings.push_back(fmt::format(
        "the gate never enables {} — the modules behind those features hold tests, and they are not compiled "
        "rather than skipped, so they report nothing at all: no count, no `filtered out`, no warning. Add them to "
        "whichever cargo command in the gate covers their crate",
        text::join(hidden, ", ")));
}

void task_store_findings(const fs::path& home, std::string_view name, std::vector<std::string>& findings) {
    std::vector<taskstore::TaskFileDiagnosis> diagnoses;
    // A store that cannot be read becomes one finding here, so the findings gathered before it are
    // kept and the caller's walk is not disturbed.
    try {
        diagnoses = taskstore::diagnose_file(home, name, std::nullopt);
    } catch (const std::exception& e) {
        findings.push_back(fmt::format("cannot read the task store: {}", to_error(e).message()));
        return;
    }
    for (const auto& d : diagnoses) {
        std::string file = d.path.filename().string();
        // A file name that is not UTF-8 is left blank in the output, but its diagnosis is still
        // reported.
        if (!text::is_utf8(file)) file.clear();
        // Only a diagnosis that is not marked for a person gets the repair command, so the advice
        // does not promise a fix for the others.
        const std::string remedy = d.fix.kind == taskstore::RepairFix::Kind::Person
                                       ? std::string("needs a person")
                                       : fmt::format("`tolvo task repair {} --write` can fix it", name);
        findings.push_back(fmt::format("{}: {} — the loop cannot see this task ({})", file, d.message, remedy));
    }
}

// What follows an "ok" line: blocked tasks and the intake's verdicts, neither counted.
void ok_notes(const workspace::Workspace& ws, std::string_view name, const operator_::Repo* stanza,
              const std::vector<std::string>& names, std::ostream& out) {
    // Listed before anything is written, so a failure here leaves the ok line without notes;
    // doctor() swallows the exception.
    const TaskList list = taskstore::list_tasks(ws.home, name);
    std::vector<std::string> blocked;
    for (const Task& t : list.tasks) {
        if (t.status == TaskStatus::Blocked) blocked.push_back(t.id);
    }
    if (!blocked.empty()) {
        out << fmt::format(
            "  ⚠ {} blocked task(s) ({}) — their recorded causes may be stale; reopen with `tolvo task close {} <id> "
            "--status open`\n",
            blocked.size(), text::join(blocked, ", "), name);
    }
    // A repository without a stanza is checked against an empty content list.
    const std::vector<std::string> content = stanza != nullptr ? stanza->content : std::vector<std::string>{};
    for (const Task& t : list.tasks) {
        // Tasks that are not loop work are skipped, since the note is about what intake would do
        // with a task from the loop.
        if (!task::is_loop_work(t)) continue;
        if (auto finding = intake::check(t, name, names, content)) {
            out << "  ℹ "
                << fmt::format("task {} would be handed to a person by intake ({}): {}", t.id, finding->kind,
                               finding->message)
                << '\n';
        }
    }
}

}  // namespace

// Prints one block per repository and a closing total. Without registered names it prints that
// fact alone, as the loop has nothing to walk and the total stays 0.
void doctor(const workspace::Workspace& ws, std::ostream& out) {
    const std::vector<std::string> names = ws.names();
    if (names.empty()) out << "no repositories registered\n";
    // Without the configuration only the checks that need it are skipped.
    const std::optional<Operator> op = operator_::load_optional(ws.home);
    // Counts findings, not repositories: one with 3 findings, one with 1 and one without a usable
    // checkout add up to 5.
    std::size_t problems = 0;
    for (const std::string& name : names) {
        fs::path checkout;
        try {
            // The checks below all need this path, so a repository without one is reported as a
            // single problem and the walk moves on.
            checkout = ws.checkout(name);
        } catch (const std::exception& e) {
            out << fmt::format("{}: {}\n", name, to_error(e).message());
            ++problems;
            continue;
        }
        // Null both when there is no configuration and when it has no stanza for this name; the
        // helpers handle the two alike, and only the sibling check needs to tell them apart.
        const operator_::Repo* stanza = op ? op->stanza(name) : nullptr;
        std::vector<std::string> findings;
        try {
            // Assigned rather than appended, so this must come before the checks that add to the
            // list. The list is declared outside the try, so what was found before a later check
            // throws is still printed.
            findings = git::setup_findings(checkout);
            const std::string branch = git::default_branch(checkout);
            // Reported only when the workspace has no tasks at all; once a single entry is there,
            // the committed tree is no longer mentioned.
            if (std::size_t n = committed_task_files(checkout, branch); n > 0 && !has_workspace_tasks(ws.home, name)) {
                findings.push_back(fmt::format(
                    "a committed tasks/ tree ({} file(s)) but no workspace tasks — the loop reads ~/.tolvo/tasks; run "
                    "`tolvo task import {}`",
                    n, name));
            }
            // Skipped without a configuration, because the set of declared siblings would be empty
            // and declared ones could be reported as missing. The gate check still runs, on the
            // inferred gate.
            if (op) sibling_findings(ws, name, checkout, branch, stanza, findings);
            for (const auto& m : git::missing_sibling_manifests(checkout, branch)) {
                findings.push_back(fmt::format(
                    "{}: path dep `{}` resolves to {} — no Cargo.toml there, so every cargo command in this repo fails "
                    "at manifest load",
                    m.manifest, m.dep, m.resolved.string()));
            }
            gate_findings(ws, name, checkout, branch, stanza, findings);
            task_store_findings(ws.home, name, findings);
        } catch (const std::exception& e) {
            // Every check folds its own failures; whatever still escapes is this repository's
            // finding, and the walk goes on.
            findings.push_back(to_error(e).message());
        }
        // A repository with findings gets neither the ok line nor the notes, so blocked tasks show
        // up only once its findings are gone.
        if (!findings.empty()) {
            problems += findings.size();
            out << fmt::format("{}: {}\n", name, checkout.string());
            for (const auto& f : findings) out << "  ⚠ " << f << '\n';
            continue;
        }
        out << fmt::format("{}: ok  ({})\n", name, checkout.string());
        try {
            ok_notes(ws, name, stanza, names, out);
        } catch (const std::exception&) {
            // Notes only; an unreadable task list was already reported by the store check.
        }
    }
    // Findings end in this line and not in an exception, so they do not by themselves make the
    // command fail.
    if (problems > 0) out << fmt::format("\n{} thing(s) to fix\n", problems);
}

// doctor() takes a bare stream and does not flush it, so the flush is done here once the report is
// complete.
void cmd_doctor(Workspace& ws, const cli::DoctorArgs&, Console io) {
    doctor(ws, io.out);
    io.out.flush();
}

}  // namespace tolvo::frame
