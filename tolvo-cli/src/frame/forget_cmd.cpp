/*
 * Undoes a repository's registration in steps that each look at the disk again just before they
 * change it. `gather` is the read-only half: it refuses while a run holds the lock, then counts
 * what exists. `command` either prints that as a dry run or hands over to `apply`, which gathers
 * once more and edits operator.toml, the loop memory, the registry and the hook in turn. A step
 * that throws stops the later ones, while the hook step turns its failures into a warning line.
 */
#include "frame/forget_cmd.hpp"

#include <fmt/core.h>

#include <iostream>
#include <system_error>

#include "base/fsutil.hpp"
#include "config/operator.hpp"
#include "config/tomledit.hpp"
#include "config/workspace.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "git/hook.hpp"
#include "git/repo.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"
#include "base/pidfile.hpp"
#include "records/record_dir.hpp"
#include "text.hpp"

namespace tolvo::forget {

namespace fs = std::filesystem;

namespace {

// Gives 0 for a name that is not usable, before any path is built from it, and for a directory
// that is missing or cannot be opened. The count goes by file name alone: `fix.md` counts,
// `fix.txt` does not.
std::size_t count_task_files(const fs::path& home, std::string_view name) {
    if (!workspace::is_usable_name(name)) return 0;
    std::error_code ec;
    fs::directory_iterator it(workspace::repo_tasks_dir(home, name), ec);
    if (ec) return 0;
    std::size_t n = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that fails midway ends with the count so far; the number is only shown, so it
        // need not stop the command.
        if (ec) break;
        if (it->path().extension() == ".md") ++n;
    }
    return n;
}

bool has_own_hook(const fs::path& checkout) {
    try {
        std::string text = fsutil::read_file(git::hooks_dir(checkout) / "pre-receive");
        return git::is_own_hook(text);
    } catch (const std::exception&) {
        // A missing hook and an unreadable one look alike here: neither can be shown to be ours,
        // and looking must not fail for it.
        return false;
    }
}

// An operator.toml kept as a symbolic link (into a dotfiles checkout, say) stays a link:
// the file it points at is the one replaced.
fs::path write_target(const fs::path& path) {
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        // canonical follows a chain of links to its end. When it cannot, the path itself is
        // returned and the replacement lands there.
        fs::path real = fs::canonical(path, ec);
        if (!ec) return real;
    }
    return path;
}

// Step 3: the stanza. True when it removed one.
bool remove_stanza(const fs::path& home, std::string_view name) {
    const fs::path path = workspace::operator_path(home);
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone passes this test and is
    // left to the not-found case of the read below.
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    // A concurrent `tolvo config` between this read and the rename would be lost.
    const fsutil::Lock guard = fsutil::Lock::file(path);
    std::string text;
    try {
        text = fsutil::read_regular(path, operator_::kMaxFileBytes);
    } catch (IoError& e) {
        // The file may vanish between the test above and this read, which leaves no stanza to
        // remove. Other failures go on to the caller with the path added; `throw;` rethrows the
        // same object, so the added context travels with it.
        if (e.not_found()) return false;
        e.context(fmt::format("reading {}", path.string()));
        throw;
    } catch (Error& e) {
        e.context(fmt::format("reading {}", path.string()));
        throw;
    }
    tomledit::Document doc = with_context(fmt::format("parsing {}", path.string()), [&] {
        if (!text::is_utf8(text)) throw Error("stream did not contain valid UTF-8");
        return tomledit::Document::parse(text);
    });
    const tomledit::Path repos{"repos"};
    switch (doc.shape(repos)) {
    case tomledit::Shape::table:
    case tomledit::Shape::implicit_table: break;
    default: return false;  // no stanzas, or all of them written inline in one value
    }
    // False means this name has no stanza: the function returns before rendering, and the file
    // keeps its bytes.
    if (!doc.remove_tree({"repos", std::string(name)})) return false;
    // Taking out the last stanza could leave a bare `[repos]` header behind.
    doc.drop_empty_header(repos);
    std::string edited = doc.render();
    // The edited text goes through the loader's own parser while the old file is still in place.
    // Only the throw matters, so the parsed result is dropped.
    with_context(fmt::format("this edit would leave {} unloadable — nothing was written", path.string()),
                 [&] { (void)operator_::parse(edited); });
    fsutil::replace_file(write_target(path), edited, "toml.tmp");
    return true;
}

// Step 6: the hook. Never fails; a hook that stays gives the warning line.
void remove_hook(const fs::path& checkout, std::vector<std::string>& lines) {
    // A checkout that is gone, or no repository at all, has no hook to keep refusing pushes.
    std::error_code dir_ec;
    if (!fs::is_directory(checkout, dir_ec) || !git::discover(checkout)) return;
    fs::path hook;
    try {
        fs::path hooks = git::hooks_dir(checkout);
        fs::path common = git::common_dir(checkout);
        if (!git::hooks_dir_is_own(hooks, common)) return;  // shared: not ours to change
        hook = hooks / "pre-receive";
        std::string text;
        // A hook that is absent or unreadable ends the step silently; the warning below is for
        // failures to locate the hook directories or to delete a hook known to be ours.
        try {
            text = fsutil::read_file(hook);
        } catch (const Error&) {
            return;
        }
        if (!git::is_own_hook(text)) return;
        std::error_code ec;
        fs::remove(hook, ec);
        if (ec) {
            Error e = IoError(ec.value());
            e.context(fmt::format("removing {}", hook.string()));
            // Thrown only as far as the catch below, so a failed delete becomes the warning line
            // and the command still succeeds.
            throw e;
        }
        lines.emplace_back("the pre-receive hook removed");
    } catch (const std::exception& e) {
        lines.push_back(fmt::format(
            "⚠ the pre-receive hook is still in {} ({}) — it will keep refusing pushes to the default branch",
            checkout.string(), to_error(e).message()));
    }
}

}  // namespace

Gathered gather(const workspace::Workspace& ws, std::string_view name) {
    Gathered g;
    g.name = std::string(name);
    g.checkout = ws.checkout(name);
    // The lock is tested before the slower scans, and a held lock without a readable pid is
    // reported as `pid ?`.
    if (const pidfile::Holder run = pidfile::holder(workspace::lock_file(ws.home, name)); run.held) {
        throw Error(fmt::format("a run for `{}` is in flight (pid {}) — wait for it, or `tolvo cancel`", name,
                                run.pid ? std::to_string(*run.pid) : std::string("?")));
    }
    const std::optional<Operator> op = operator_::load_optional(ws.home);
    g.has_config = op && op->stanza(name) != nullptr;
    // The runs directory is shared by the repositories, so records are picked by the name they
    // carry.
    for (const auto& rec : record::list_runs(workspace::runs_dir(ws.home))) {
        if (rec.repo == name) ++g.run_records;
    }
    g.task_files = count_task_files(ws.home, name);
    std::error_code ec;
    g.has_memory = fs::exists(workspace::memory_file(ws.home, name), ec);
    g.own_hook = has_own_hook(g.checkout);
    g.unmerged_branches = git::run_branches(g.checkout).size();
    return g;
}

std::vector<std::string> apply(workspace::Workspace& ws, std::string_view name) {
    // Gathering again catches a run that started after the caller's first look. It also fixes the
    // checkout path now, because the hook step needs it after the registry entry is gone.
    const Gathered g = gather(ws, name);
    if (!workspace::is_usable_name(name)) {
        throw Error(fmt::format("`{}` is not a usable repository name", name));
    }
    std::vector<std::string> lines;
    if (remove_stanza(ws.home, name)) lines.push_back(fmt::format("[repos.{}] removed from operator.toml", name));

    const fs::path memory = workspace::memory_file(ws.home, name);
    std::error_code ec;
    if (fs::exists(memory, ec)) {
        // A file that disappeared since the exists test makes remove return false with no error
        // code, which is not a failure.
        if (!fs::remove(memory, ec) && ec) {
            Error e = IoError(ec.value());
            e.context(fmt::format("removing {}", memory.string()));
            throw e;
        }
        lines.emplace_back("the loop's memory removed");
    }

    // What is on disk now, not what was read at start: a registration made meanwhile stays.
    ws.update_registry([&](workspace::Registry& registry) { registry.repos.erase(std::string(name)); });
    lines.push_back(fmt::format("`{}` deregistered — the operator no longer sees it", name));

    // Comes last because it cannot throw the command off course. The steps that can fail run while
    // the name is still registered, so after such a failure `forget` can be run again.
    remove_hook(g.checkout, lines);
    return lines;
}

std::string dry_run_text(const Gathered& g) {
    // Labels are padded to 13 columns after a two-space indent: `registry` has 8 letters and gets
    // 5 spaces, so the texts line up.
    auto line = [](std::string_view label, const std::string& rest) {
        return "  " + text::pad_right(label, 13) + rest + "\n";
    };
    std::string out = fmt::format("forget `{}` — nothing was written:\n", g.name);
    out += line("registry", "repos.toml — the entry");
    if (g.has_config) out += line("config", fmt::format("operator.toml — [repos.{}]", g.name));
    if (g.has_memory) out += line("memory", fmt::format("memory/{}.json — attempts, pending branches", g.name));
    if (g.own_hook) out += line("hook", "the pre-receive protecting the default branch");
    out += line("kept", fmt::format("{} — untouched", g.checkout.string()));
    if (g.run_records != 0) out += line("kept", fmt::format("{} run record(s) — history, not registry", g.run_records));
    if (g.task_files != 0) {
        out += line("kept", fmt::format("tasks/{} — {} task file(s), the work list", g.name, g.task_files));
    }
    if (g.unmerged_branches != 0) {
        out += fmt::format("  ⚠ {} run branch(es) are unmerged — that work is only in the checkout\n",
                           g.unmerged_branches);
    }
    return out;
}

void command(workspace::Workspace& ws, std::string_view name, bool dry_run, std::ostream& out) {
    const Gathered g = gather(ws, name);
    if (dry_run) {
        out << dry_run_text(g);
        return;
    }
    for (const auto& line : apply(ws, name)) out << line << '\n';
    // Uses the count from the first look, since `apply` returns only its report lines.
    if (g.unmerged_branches != 0) {
        out << fmt::format("⚠ {} run branch(es) in {} were never merged — that work is only there\n",
                           g.unmerged_branches, g.checkout.string());
    }
    out << fmt::format("re-add it with `tolvo add {}`\n", name);
}

}  // namespace tolvo::forget

namespace tolvo::frame {

void cmd_forget(Workspace& ws, const cli::ForgetArgs& args, Console io) {
    forget::command(ws, args.name, args.dry_run, io.out);
    io.out.flush();
}

}  // namespace tolvo::frame
