// The directory loader: a repository's task files in, its work list out. It never fails;
// a file or an edge that cannot stand is left out with one warning line, so one bad file
// never hides the rest of the queue.
#include <algorithm>
#include <fmt/core.h>
#include <set>

#include "queueorder.hpp"
#include "taskfile.hpp"
#include "taskfile_load.hpp"
#include "text.hpp"

namespace tolvo::task {
namespace {

std::string_view file_name_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_readme(std::string_view name) {
    if (name.size() < 6) return false;
    for (std::size_t i = 0; i < 6; ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != "README"[i]) return false;
    }
    return true;
}

using text::join;

// Steps of the loader that read the files: skip, name check, parse.
std::vector<Task> read_files(std::vector<SourceFile>& files, std::vector<std::string>& warnings) {
    std::stable_sort(files.begin(), files.end(),
                     [](const SourceFile& a, const SourceFile& b) { return a.first < b.first; });
    std::vector<Task> kept;
    for (const auto& [path, text] : files) {
        const std::string_view name = file_name_of(path);
        if (!name.ends_with(".md") || is_readme(name)) continue;
        if (!id_from_file_name(name)) {
            warnings.push_back(fmt::format("{}: file name must be `NNNN-slug.md`", path));
            continue;
        }
        try {
            kept.push_back(parse(text, path));
        } catch (const ParseError& e) {
            warnings.push_back(e.message());
        }
    }
    return kept;
}

// One task per id: of two files with the same id the one with the smaller (created, path)
// stays; an empty `created` counts as the earliest.
std::map<std::string, Task> drop_duplicates(std::vector<Task>& kept,
                                            std::vector<std::string>& warnings) {
    std::map<std::string, Task> by_id;
    for (Task& n : kept) {
        auto [it, inserted] = by_id.try_emplace(n.id, n);
        if (inserted) continue;
        Task& s = it->second;
        const bool s_stays = std::tie(s.created, s.file) <= std::tie(n.created, n.file);
        const Task& dropped = s_stays ? n : s;
        const Task& stays = s_stays ? s : n;
        warnings.push_back(fmt::format("{}: duplicate id `{}` (also at {}); keeping the earlier one",
                                       dropped.file, n.id, stays.file));
        if (!s_stays) s = std::move(n);
    }
    return by_id;
}

void repair_parents(std::vector<Task>& tasks, const std::set<std::string>& ids,
                    std::vector<std::string>& warnings) {
    for (Task& t : tasks) {
        if (t.parent.empty() || ids.contains(t.parent)) continue;
        warnings.push_back(
            fmt::format("{}: parent {} does not exist — treated as a root", t.file, t.parent));
        t.parent.clear();
    }
    std::map<std::string, std::string> parents;
    for (const Task& t : tasks) parents[t.id] = t.parent;
    const std::set<std::string> cyclic = parent_cycle_members(tasks, parents);
    for (Task& t : tasks) {
        if (!cyclic.contains(t.id)) continue;
        warnings.push_back(
            fmt::format("{}: parent chain cycles through {} — treated as a root", t.file, t.parent));
        t.parent.clear();
    }
}

void repair_after(std::vector<Task>& tasks, const std::set<std::string>& ids,
                  std::vector<std::string>& warnings) {
    for (Task& t : tasks) {
        std::vector<std::string> kept;
        for (std::string& dep : t.after)
            if (!dep.empty() && dep != t.id && ids.contains(dep)) kept.push_back(std::move(dep));
        if (kept.size() != t.after.size())
            warnings.push_back(fmt::format(
                "{}: an `after` id does not exist (or names the task itself) — edge dropped",
                t.file));
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        t.after = std::move(kept);
    }
    std::map<std::string, std::vector<std::string>> afters;
    for (const Task& t : tasks) afters[t.id] = t.after;
    const std::set<std::string> cyclic = after_cycle_members(tasks, afters);
    for (Task& t : tasks) {
        if (!cyclic.contains(t.id)) continue;
        warnings.push_back(fmt::format("{}: `after` edges cycle through {} — edges dropped", t.file,
                                       join(t.after, ", ")));
        t.after.clear();
    }
}

}  // namespace

TaskList load_dir(std::vector<SourceFile> files) {
    TaskList out;
    std::vector<Task> kept = read_files(files, out.warnings);
    std::map<std::string, Task> by_id = drop_duplicates(kept, out.warnings);

    // The edge repairs visit the tasks in id order.
    std::set<std::string> ids;
    for (auto& [id, t] : by_id) {
        ids.insert(id);
        out.tasks.push_back(std::move(t));
    }
    repair_parents(out.tasks, ids, out.warnings);
    repair_after(out.tasks, ids, out.warnings);
    sort_queue(out.tasks);
    return out;
}

std::set<std::string> parent_cycle_members(std::span<const Task> tasks,
                                           const std::map<std::string, std::string>& parents) {
    std::set<std::string> members;
    for (const Task& t : tasks) {
        const auto own = parents.find(t.id);
        std::string cur = own != parents.end() ? own->second : t.parent;
        std::set<std::string> passed{t.id};
        while (!cur.empty()) {
            if (cur == t.id) {
                members.insert(t.id);
                break;
            }
            const auto next = parents.find(cur);
            if (next == parents.end() || !passed.insert(cur).second) break;
            cur = next->second;
        }
    }
    return members;
}

std::set<std::string> after_cycle_members(
    std::span<const Task> tasks, const std::map<std::string, std::vector<std::string>>& afters) {
    std::set<std::string> members;
    for (const Task& t : tasks) {
        const auto own = afters.find(t.id);
        std::vector<std::string> stack = own != afters.end() ? own->second : t.after;
        std::set<std::string> visited;
        while (!stack.empty()) {
            const std::string id = std::move(stack.back());
            stack.pop_back();
            if (id == t.id) {
                members.insert(t.id);
                break;
            }
            if (!visited.insert(id).second) continue;
            const auto next = afters.find(id);
            if (next != afters.end()) stack.insert(stack.end(), next->second.begin(), next->second.end());
        }
    }
    return members;
}

}  // namespace tolvo::task
