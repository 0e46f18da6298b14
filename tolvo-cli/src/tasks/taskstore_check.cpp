// The task file check. One bad file never stops it: every per-file problem becomes a
// diagnosis, and only a missing front-matter block or blank required keys count as
// mechanically fixable. A block that is there but broken is left to a person, since a
// truncated write and a value holding a colon look the same.
#include "tasks/taskstore_check.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <system_error>

#include "error.hpp"
#include "base/fsutil.hpp"
#include "task.hpp"
#include "taskfile.hpp"
#include "taskfile_load.hpp"
#include "text.hpp"
#include "config/workspace_layout.hpp"

namespace tolvo::taskstore {
namespace fs = std::filesystem;
namespace {

std::vector<fs::path> md_files(const fs::path& dir) {
    std::vector<fs::path> paths;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return paths;
        throw IoError(ec.value()).context(fmt::format("reading {}", dir.string()));
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".md") paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string_view first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// The sibling temporary of `path` when it holds a task that parses: what a write cut short
// (by an older filing, or a rewrite) may have left as the only whole copy.
std::optional<fs::path> temporary_with_task(const fs::path& path) {
    // Only a regular file of task size is read: a FIFO or a device there must not stall the check.
    constexpr std::uintmax_t kMaxTaskBytes = 4U << 20;
    fs::path tmp = path;
    tmp.replace_extension("md.tmp");
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(tmp, ec)) || fs::file_size(tmp, ec) > kMaxTaskBytes || ec)
        return std::nullopt;
    try {
        const std::string text = fsutil::read_file(tmp);
        if (!text::is_utf8(text)) return std::nullopt;
        (void)task::parse(text, path.string());
        return tmp;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// No mechanical fix may replace a file while its temporary holds a whole task: the fix would
// write through that temporary and destroy it. An empty file is finished from it instead.
TaskFileDiagnosis guard_temporary(TaskFileDiagnosis d, std::string_view text) {
    if (d.fix.kind == RepairFix::Kind::Person) return d;
    const auto tmp = temporary_with_task(d.path);
    if (!tmp) return d;
    if (text::is_blank(text)) {
        d.fix = RepairFix{RepairFix::Kind::Restore, {}, *tmp};
    } else {
        d.message += fmt::format(" ({} beside it holds a whole task: compare the two and keep one by hand)",
                                 tmp->filename().string());
        d.fix = RepairFix{};
    }
    return d;
}

std::optional<TaskFileDiagnosis> diagnose(const fs::path& path) {
    const std::string name = path.filename().string();
    std::string text;
    try {
        // A FIFO or a device among the task files must not stall the check, nor an endless
        // file fill the memory.
        text = fsutil::read_regular(path, task::kMaxFileBytes);
        if (!text::is_utf8(text)) throw Error("stream did not contain valid UTF-8");
    } catch (const Error& e) {
        return TaskFileDiagnosis{path, fmt::format("cannot be read: {}", e.message()), {}};
    }
    if (!task::id_from_file_name(name))
        return TaskFileDiagnosis{path, "file name is not `NNNN-slug.md`, so the file has no id", {}};
    Task t;
    bool blank_status = false;
    try {
        t = task::parse(text, path.string(), blank_status, true);
    } catch (const task::ParseError& e) {
        std::string message = e.message();
        const std::string prefix = path.string() + ": ";
        if (message.starts_with(prefix)) message.erase(0, prefix.size());
        RepairFix fix;
        if (first_line(text) != "---") fix.kind = RepairFix::Kind::AddFrontMatter;
        return guard_temporary(TaskFileDiagnosis{path, std::move(message), std::move(fix)}, text);
    }
    RepairFix fix{RepairFix::Kind::FillIn, {}, {}};
    if (blank_status) fix.keys.emplace_back("status");
    if (text::is_blank(t.assignee)) fix.keys.emplace_back("assignee");
    if (text::is_blank(t.created)) fix.keys.emplace_back("created");
    if (fix.keys.empty()) return std::nullopt;
    const std::string keys = text::join(fix.keys, ", ");
    return guard_temporary(TaskFileDiagnosis{path, fmt::format("front matter is missing {}", keys), std::move(fix)},
                           text);
}

}  // namespace

std::vector<TaskFileDiagnosis> diagnose_file(const fs::path& home, std::string_view repo,
                                             const std::optional<std::string>& id) {
    const fs::path dir = workspace::repo_tasks_dir(home, repo);
    std::vector<TaskFileDiagnosis> out;
    for (const fs::path& path : md_files(dir)) {
        const std::string name = path.filename().string();
        if (name == "README.md") continue;
        if (id && !id->empty() && !name.starts_with(*id + "-")) continue;
        if (auto d = diagnose(path)) out.push_back(std::move(*d));
    }
    return out;
}

std::string repair_hint(const RepairFix& fix) {
    if (fix.kind == RepairFix::Kind::AddFrontMatter)
        return "add a minimal front-matter block; the whole current file becomes the body";
    if (fix.kind == RepairFix::Kind::Restore)
        return fmt::format("restore the whole task from {} (a filing cut short)", fix.source.filename().string());
    return fmt::format("fill in {}", text::join(fix.keys, ", "));
}

}  // namespace tolvo::taskstore
