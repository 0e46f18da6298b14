/*
 * Turns a plan into a work checkout with a commit hook and a guard on the model's tool calls. The
 * RunState overload fills the plan, supplies the git-backed sync and copies the results back
 * whether or not the work succeeded. The other overload does the steps, which build on each other:
 * the clone must exist before files go into its .git directory, and the interpreter and deny
 * script must be known before the settings built from them. Failures throw, except a failed sync,
 * an unknown default branch and an unreadable tip, which have fallbacks.
 */
#include "run/prepare.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <system_error>

#include "base/child.hpp"
#include "base/fsutil.hpp"
#include "config/workspace.hpp"
#include "config/workspace_registry.hpp"
#include "error.hpp"
#include "git/liberror.hpp"
#include "git/oid.hpp"
#include "git/setup.hpp"
#include "git/sync.hpp"
#include "git/work.hpp"
#include "git/work_commit.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "run/state.hpp"
#include "text.hpp"
#include "prompt.hpp"

namespace tolvo::run {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNeedsPython =
    "the guard's deny hook needs Python 3 (`python3` or `python` on PATH) and a run without its guard is refused "
    "— install Python, or uv and `uv python install`";

/// The sibling's directory name: the last component of its path, trailing slashes ignored;
/// none for a root, "." or "..", or a name that is not UTF-8.
std::optional<std::string> sibling_name(const fs::path& source) {
    // A path that ends in a slash has an empty filename, so the slashes go first: "/src/lib//"
    // gives "lib". A lone "/" is kept by the loop and refused below.
    std::string text = source.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string name = fs::path(text).filename().string();
    if (name.empty() || name == "." || name == ".." || name == "/" || !text::is_utf8(name)) return std::nullopt;
    return name;
}

/// Runs a step whose failure is the bare OS error, with no context line.
template <class F>
void bare_io(F&& io) {
    // Only the error number survives the conversion; exceptions of other types pass through as
    // they are.
    try {
        std::forward<F>(io)();
    } catch (const fs::filesystem_error& e) {
        throw IoError(e.code().value());
    }
}

void clone_siblings(const CheckoutPlan& plan) {
    for (const std::string& sibling : plan.siblings) {
        const fs::path source = workspace::expand_tilde(sibling);
        const std::optional<std::string> name = sibling_name(source);
        if (!name) throw Error(fmt::format("sibling `{}` has no usable directory name", sibling));
        const fs::path dest = plan.run_dir / *name;
        std::error_code ec;
        // Whatever already has this name stays untouched, even a dangling link, because
        // symlink_status does not follow it. Of the siblings /a/lib and /b/lib only the first is
        // therefore cloned.
        if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) continue;
        with_context(fmt::format("cloning sibling {}", sibling),
                     [&] { git::blocking([&] { git::work::clone_sibling(source, dest); }); });
        record::log(plan.run_dir, fmt::format("cloned sibling {}", *name));
    }
}

}  // namespace

std::string commit_msg_hook(std::string_view run_id, std::string_view task_id) {
    // addIfDifferent keeps an amended commit from getting the same trailer twice. With `exec` the
    // hook's exit status is git's own, so a failure to add the trailers stops the commit.
    std::string line = "exec git interpret-trailers --in-place --if-exists addIfDifferent";
    line += " --trailer " + prompt::shell_quote(fmt::format("Tolvo-Run: {}", run_id));
    if (!task_id.empty()) line += " --trailer " + prompt::shell_quote(fmt::format("Tolvo-Task: {}", task_id));
    line += " \"$1\"";
    return "#!/bin/sh\n# written by tolvo for this run only\n" + line + "\n";
}

fs::path find_python3() {
    for (const char* name : {"python3", "python"}) {
        const std::optional<fs::path> found = child::which(name);
        if (!found) continue;
        child::Spec spec;
        // The comparison is inverted to fit exit codes: major version 3 gives False, which exits
        // with 0 and counts as success, while version 2 gives True and exits with 1.
        spec.argv = {found->string(), "-c", "import sys; raise SystemExit(sys.version_info[0] != 3)"};
        try {
            // Absolute: the hook runs in the work checkout, where a PATH entry such as "." would
            // name a program the model can write.
            if (child::run(spec).exit.success()) return fs::absolute(*found).lexically_normal();
        } catch (const std::exception&) {
            // One that cannot be started is no interpreter; the next name may be.
        }
    }
    throw Error("no Python 3 on PATH");
}

guard::Homes guard_homes(const workspace::Workspace& ws) {
    guard::Homes homes;
    std::error_code ec;
    const fs::path home = fs::absolute(ws.home, ec).lexically_normal();
    std::string text = (ec ? ws.home : home).string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    homes.operator_home.push_back(text);
    // A home reached through a symlink has two spellings, and both are listed. When they are equal
    // only one entry is kept.
    const fs::path canonical = fs::weakly_canonical(home, ec);
    if (!ec && canonical.string() != text) homes.operator_home.push_back(canonical.string());
    if (const char* user = std::getenv("HOME"); user != nullptr) homes.user_home = user;
    return homes;
}

void check_protected_roots(const std::vector<std::string>& roots, const fs::path& run_dir) {
    const std::string dir = run_dir.string();
    for (const std::string& root : roots) {
        // An empty root is skipped because it would be found in every path. The match ignores
        // component borders: the root /srv/tolvo also matches /srv/tolvo-home/runs/1.
        if (!root.empty() && dir.find(root) != std::string::npos) {
            throw Error(fmt::format(
                "the protected root {} holds this run's directory {}, so the guard would refuse every tool call of "
                "the run — keep the registry root and the registered checkouts out of the tolvo home's parents "
                "(repos.toml)",
                root, dir));
        }
    }
}

void prepare_checkout(const workspace::Workspace& ws, const CheckoutPlan& plan, PreparedCheckout& out,
                      const SyncStep& sync) {
    const fs::path checkout = ws.checkout(plan.repo);
    const std::vector<std::string> roots = ws.protected_roots();
    // Checked before anything is synced or cloned, so a run that could not use its tools ends
    // without that work.
    check_protected_roots(roots, plan.run_dir);

    // The sync has to come before the clone, since the base commit is read from the registered
    // checkout that it updates. Without a sync function the step is skipped even when a remote is
    // set.
    if (plan.sync_remote && sync) {
        try {
            record::log(plan.run_dir, fmt::format("sync: {}", sync(checkout, *plan.sync_remote)));
        } catch (const std::exception& e) {
            record::log(plan.run_dir,
                        fmt::format("remote sync failed, using the local base: {}", to_error(e).message()));
        }
    }
    record::log(plan.run_dir, fmt::format("cloning {}", plan.repo));

    std::string branch = "main";
    try {
        branch = git::default_branch(checkout);
    } catch (const std::exception&) {
        // An undeterminable default branch is taken to be "main".
    }
    // The full ref name keeps a tag with the same name as the branch from being picked instead.
    const std::string start = "refs/heads/" + branch;
    const git::Oid base = with_context(fmt::format("making the work checkout on {} from {}", plan.branch, start), [&] {
        return git::blocking([&] { return git::work::make_work_checkout(checkout, plan.work, plan.branch, start); });
    });
    out.base = base.hex();

    // Cleared first so that a value from earlier use of `out` cannot pass for this run's tip; an
    // empty answer also leaves it unset.
    out.expected_tip.reset();
    try {
        std::string tip = git::rev_parse(checkout, "refs/heads/" + plan.branch);
        if (!tip.empty()) out.expected_tip = std::move(tip);
    } catch (const std::exception&) {
        // An unreadable tip counts as absent.
    }

    clone_siblings(plan);

    const fs::path hook = plan.work / ".git" / "hooks" / "commit-msg";
    with_context("writing " + hook.string(),
                 [&] { fsutil::write_executable(hook, commit_msg_hook(plan.run_id, plan.task_id)); });

    const fs::path python = with_context(kNeedsPython, [] { return find_python3(); });

    const fs::path script = plan.run_dir / "tolvo-deny.py";
    // `branch` is the default branch found above, or its "main" fallback, not the run branch in
    // the plan.
    with_context("writing " + script.string(),
                 [&] { fsutil::write_file(script, guard::deny_script(branch, roots, guard_homes(ws))); });
    out.guard = guard::GuardCommand{python, script};

    const fs::path claude_dir = plan.work / ".claude";
    // A repository that commits a file of this name keeps it as committed in what the run
    // publishes: the guard's settings written over it here are for this checkout only.
    with_context("keeping the committed .claude/settings.local.json out of the run's commits", [&] {
        git::blocking([&] { git::work::keep_committed(plan.work, ".claude/settings.local.json"); });
    });
    bare_io([&] { fs::create_directories(claude_dir); });
    // Reads out.guard without a test, so it must stay below the assignment that sets it.
    const std::string settings = guard::settings_json(guard::hook_command(*out.guard), plan.sandbox, roots,
                                                      guard::operator_paths(guard_homes(ws)));
    bare_io([&] { fsutil::write_file(claude_dir / "settings.local.json", settings); });
    // Appending keeps the lines already in the file. Git's exclude rules affect untracked files
    // only, which is why a committed settings file needs the separate keep_committed step above.
    bare_io([&] { fsutil::append_file(plan.work / ".git" / "info" / "exclude", kExcludeBlock); });
}

void prepare_checkout(RunState& state) {
    CheckoutPlan plan;
    plan.repo = state.repo;
    plan.run_id = state.record.id;
    plan.task_id = state.record.task;
    // An empty branch in the record leaves the plan's default, "tolvo".
    if (!state.record.branch.empty()) plan.branch = state.record.branch;
    plan.run_dir = state.run_dir;
    plan.work = state.work_dir;
    plan.siblings = state.options.siblings;
    plan.sandbox = state.options.sandbox;
    plan.sync_remote = state.options.sync_remote;
    const SyncStep sync = [](const fs::path& checkout, const std::string& url) {
        return git::sync_status_line(git::blocking([&] { return git::sync(checkout, url); }));
    };
    PreparedCheckout out;
    // Runs on success and on failure alike, which is why `out` is declared outside the try block.
    // If no Python 3 is found, for example, the state still gets the base and any tip, while its
    // guard ends up empty.
    const auto keep = [&] {
        state.base = out.base;
        state.expected_tip.reset();
        if (out.expected_tip) state.expected_tip = git::Oid::parse(*out.expected_tip);
        state.guard = out.guard;
    };
    try {
        prepare_checkout(state.workspace, plan, out, sync);
    } catch (...) {
        keep();
        throw;
    }
    keep();
}

}  // namespace tolvo::run
