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
#include "text.hpp"
#include "config/layout.hpp"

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

std::optional<TaskFileDiagnosis> diagnose(const fs::path& path) {
    const std::string name = path.filename().string();
    std::string text;
    try {
        text = fsutil::read_file(path);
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
        return TaskFileDiagnosis{path, std::move(message), std::move(fix)};
    }
    RepairFix fix{RepairFix::Kind::FillIn, {}};
    if (blank_status) fix.keys.emplace_back("status");
    if (text::is_blank(t.assignee)) fix.keys.emplace_back("assignee");
    if (text::is_blank(t.created)) fix.keys.emplace_back("created");
    if (fix.keys.empty()) return std::nullopt;
    std::string keys;
    for (const auto& k : fix.keys) keys += (keys.empty() ? "" : ", ") + k;
    return TaskFileDiagnosis{path, fmt::format("front matter is missing {}", keys), std::move(fix)};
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
    std::string keys;
    for (const auto& k : fix.keys) keys += (keys.empty() ? "" : ", ") + k;
    return fmt::format("fill in {}", keys);
}

}  // namespace tolvo::taskstore
