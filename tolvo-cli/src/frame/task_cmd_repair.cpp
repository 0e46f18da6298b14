// `tolvo task repair`: reports the task files the store cannot read and, with `--write`,
// applies the two mechanical fixes, keeping each file's previous text as `.md.bak`.
#include "frame/task_cmd_repair.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <ostream>

#include "error.hpp"
#include "base/fsutil.hpp"
#include "taskfile.hpp"
#include "tasks/taskstore.hpp"
#include "tasks/taskstore_check.hpp"
#include "taskfile_load.hpp"
#include "text.hpp"

namespace tolvo::taskcmd {
namespace fs = std::filesystem;
namespace {

// A name that is not UTF-8 cannot go into the report as it stands, so the whole path is used in
// its place.
std::string display_name(const fs::path& path) {
    const std::string name = path.filename().string();
    return text::is_utf8(name) ? name : path.string();
}

// Takes the title from what follows the first dash, so "12-fix-login.md" gives "fix login". A name
// without a dash has nothing to derive from and gets the fixed title.
std::string derived_title(std::string_view name) {
    if (name.ends_with(".md")) name.remove_suffix(3);
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return "recovered task";
    std::string title(name.substr(dash + 1));
    for (char& c : title)
        if (c == '-') c = ' ';
    return title;
}

// The parameter is a copy, so the caller's path stays as it was: "12-a.md" gives "12-a.md.bak"
// beside the original.
fs::path backup_path(fs::path path) { return path.replace_extension("md.bak"); }

// Builds the new text in memory and writes nothing. FillIn keeps the parsed task and supplies just
// the blank fields; the other branch takes the id and title from the file name and keeps the
// entire old text as the body, so nothing the person wrote is lost.
std::string repaired_text(const fs::path& path, const std::string& text, const taskstore::RepairFix& fix) {
    const std::string now = clock::rfc3339_seconds(clock::now());
    if (fix.kind == taskstore::RepairFix::Kind::FillIn) {
        bool blank_status = false;
        Task t = task::parse(text, path.string(), blank_status, true);
        if (blank_status) t.status = TaskStatus::Open;
        if (text::is_blank(t.assignee)) t.assignee = "tolvo";
        if (text::is_blank(t.created)) t.created = now;
        return task::render(t);
    }
    const auto id = task::id_from_file_name(path.filename().string());
    // The caller asks for the repaired text before it writes the backup, so this error leaves the
    // file and its directory untouched.
    if (!id) throw Error(fmt::format("{}: no id in the file name", path.string()));
    Task t = Task::make(*id, derived_title(display_name(path)), "");
    t.body = text;
    return task::render(t);
}

// Finishes a filing that was cut short: the temporary becomes the task file.
void restore_from(const fs::path& tmp, const fs::path& path) {
    // rename swaps the file in one step and takes the temporary away with it, so a reader sees
    // either the old task file or the complete new one.
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        throw IoError(errno).context(fmt::format("restoring {} from {}", path.string(), tmp.string()));
}

void write_with_context(const fs::path& path, std::string_view bytes, bool replace) {
    with_context(fmt::format("writing {}", path.string()), [&] {
        // The task file itself is replaced through a temporary, so it is never half written.
        if (replace) fsutil::write_atomic(path, bytes, "md.tmp");
        else fsutil::write_file(path, bytes);
    });
}

}  // namespace

// Diagnoses first, then handles the findings one by one, collecting a report line for each.
// Without `--write` the loop stops at the hint and no file is touched.
void task_repair(Frame& f, const cli::TaskRepairArgs& args) {
    std::optional<std::string> id;
    if (args.id && !args.id->empty()) id = task::normalize_id(*args.id);
    // A file is looked at and rewritten in one go, with no store writer in between.
    std::optional<fsutil::Lock> guard;
    // The lock is taken before the diagnosis and held until the function returns, so a diagnosis
    // still describes the file when its fix is written.
    if (args.write) guard.emplace(taskstore::lock_tasks(f.ws.home, f.repo));
    const auto diagnoses = taskstore::diagnose_file(f.ws.home, f.repo, id);
    if (diagnoses.empty()) {
        f.out << fmt::format("{}: every task file parses\n", f.repo);
        return;
    }
    std::vector<std::string> lines;
    bool fixable = false;
    for (const auto& d : diagnoses) {
        const std::string name = display_name(d.path);
        if (d.fix.kind == taskstore::RepairFix::Kind::Person) {
            lines.push_back(fmt::format("{}: {} — needs a person", name, d.message));
            continue;
        }
        fixable = true;
        const std::string hint = taskstore::repair_hint(d.fix);
        if (!args.write) {
            lines.push_back(fmt::format("{}: {} → would {}", name, d.message, hint));
            continue;
        }
        const std::string text = with_context(fmt::format("reading {}", d.path.string()), [&] {
            std::string bytes = fsutil::read_regular(d.path, task::kMaxFileBytes);
            if (!text::is_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
            return bytes;
        });
        const fs::path backup = backup_path(d.path);
        if (d.fix.kind == taskstore::RepairFix::Kind::Restore) {
            write_with_context(backup, text, false);
            restore_from(d.fix.source, d.path);
        } else {
            // The order matters: the repaired text is computed first, because it can throw, then
            // the backup is written, and the task file is replaced last. A failure at any step
            // leaves the old text in at least one of the two files.
            const std::string repaired = repaired_text(d.path, text, d.fix);
            write_with_context(backup, text, false);
            write_with_context(d.path, repaired, true);
        }
        lines.push_back(fmt::format("{}: {} — {} (original kept at {})", name, d.message, hint, backup.string()));
    }
    for (const auto& line : lines) f.out << line << "\n";
    if (!args.write && fixable) f.out << "\nnothing was changed — re-run with `--write` to apply\n";
}

}  // namespace tolvo::taskcmd
