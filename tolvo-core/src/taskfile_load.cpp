// The directory loader: a repository's task files in, its work list out. It never fails;
// a file or an edge that cannot stand is left out with one warning line, so one bad file
// never hides the rest of the queue.
#include <algorithm>
#include <fmt/core.h>
#include <numeric>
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

bool is_readme(std::string_view name) { return name.size() >= 6 && text::ascii_iequals(name.substr(0, 6), "README"); }

using text::join;

// One task per id: of two files with the same id the one with the smaller (created, path)
// stays; an empty `created` counts as the earliest. Tasks stay where they are in `kept`; the
// result maps each id to the index of the one kept, in id order.
std::map<std::string_view, std::size_t> drop_duplicates(const std::vector<Task*>& kept,
                                                        std::vector<std::string>& warnings) {
    std::map<std::string_view, std::size_t> by_id;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const Task& n = *kept[i];
        const auto [it, inserted] = by_id.try_emplace(n.id, i);
        if (inserted) continue;
        const Task& s = *kept[it->second];
        const bool s_stays = std::tie(s.created, s.file) <= std::tie(n.created, n.file);
        const Task& dropped = s_stays ? n : s;
        const Task& stays = s_stays ? s : n;
        warnings.push_back(
            fmt::format("{}: duplicate id `{}` (also at {}); keeping the earlier one", dropped.file, n.id, stays.file));
        if (!s_stays) it->second = i;
    }
    return by_id;
}

void repair_parents(std::vector<Task>& tasks, const std::set<std::string>& ids, std::vector<std::string>& warnings) {
    for (Task& t : tasks) {
        if (t.parent.empty() || ids.contains(t.parent)) continue;
        warnings.push_back(fmt::format("{}: parent {} does not exist — treated as a root", t.file, t.parent));
        t.parent.clear();
    }
    std::map<std::string, std::string> parents;
    for (const Task& t : tasks) parents[t.id] = t.parent;
    const std::set<std::string> cyclic = parent_cycle_members(tasks, parents);
    for (Task& t : tasks) {
        if (!cyclic.contains(t.id)) continue;
        warnings.push_back(fmt::format("{}: parent chain cycles through {} — treated as a root", t.file, t.parent));
        t.parent.clear();
    }
}

void repair_after(std::vector<Task>& tasks, const std::set<std::string>& ids, std::vector<std::string>& warnings) {
    for (Task& t : tasks) {
        std::vector<std::string> kept;
        for (std::string& dep : t.after)
            if (!dep.empty() && dep != t.id && ids.contains(dep)) kept.push_back(std::move(dep));
        if (kept.size() != t.after.size())
            warnings.push_back(
                fmt::format("{}: an `after` id does not exist (or names the task itself) — edge dropped", t.file));
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        t.after = std::move(kept);
    }
    std::map<std::string, std::vector<std::string>> afters;
    for (const Task& t : tasks) afters[t.id] = t.after;
    const std::set<std::string> cyclic = after_cycle_members(tasks, afters);
    for (Task& t : tasks) {
        if (!cyclic.contains(t.id)) continue;
        warnings.push_back(
            fmt::format("{}: `after` edges cycle through {} — edges dropped", t.file, join(t.after, ", ")));
        t.after.clear();
    }
}

}  // namespace

bool is_ignored_name(std::string_view name) { return !name.ends_with(".md") || is_readme(name); }

LoadedFile load_file(std::string path, std::string_view text) {
    LoadedFile out;
    out.path = std::move(path);
    const std::string_view name = file_name_of(out.path);
    if (is_ignored_name(name)) return out;
    if (!id_from_file_name(name)) {
        out.warning = fmt::format("{}: file name must be `NNNN-slug.md`", out.path);
        return out;
    }
    try {
        out.task = parse(text, out.path);
    } catch (const ParseError& e) {
        out.warning = e.message();
    }
    return out;
}

void LoadedFiles::put(std::size_t i, LoadedFile file) {
    paths[i] = std::move(file.path);
    warnings[i] = std::move(file.warning);
    if (file.task) {
        tasks[i] = std::move(*file.task);
        parsed[i] = 1;
    }
}

TaskList load_parsed(LoadedFiles files) {
    TaskList out;
    const std::size_t n = files.size();
    // Slots in path order; a directory listing usually comes sorted already.
    std::vector<std::size_t> by_path(n);
    std::iota(by_path.begin(), by_path.end(), std::size_t{0});
    const auto path_less = [&](std::size_t a, std::size_t b) { return files.paths[a] < files.paths[b]; };
    if (!std::is_sorted(by_path.begin(), by_path.end(), path_less))
        std::stable_sort(by_path.begin(), by_path.end(), path_less);
    std::vector<Task*> kept;
    std::vector<std::size_t> kept_slot;
    kept.reserve(n);
    kept_slot.reserve(n);
    for (const std::size_t i : by_path) {
        if (files.parsed[i] != 0) {
            kept.push_back(&files.tasks[i]);
            kept_slot.push_back(i);
        } else if (!files.warnings[i].empty()) {
            out.warnings.push_back(std::move(files.warnings[i]));
        }
    }
    const std::map<std::string_view, std::size_t> by_id = drop_duplicates(kept, out.warnings);

    // The edge repairs visit the tasks in id order.
    std::set<std::string> ids;
    std::vector<std::size_t> order;
    order.reserve(by_id.size());
    for (const auto& [id, index] : by_id) {
        ids.emplace(id);
        order.push_back(kept_slot[index]);
    }
    std::vector<std::size_t>().swap(by_path);
    std::vector<Task*>().swap(kept);
    std::vector<std::size_t>().swap(kept_slot);
    std::vector<std::string>().swap(files.paths);
    std::vector<std::string>().swap(files.warnings);
    if (std::is_sorted(order.begin(), order.end())) {
        // File names start with the id, so this is the usual case: the survivors move down
        // within the one array (each source lies at or after its destination).
        for (std::size_t k = 0; k < order.size(); ++k)
            if (order[k] != k) files.tasks[k] = std::move(files.tasks[order[k]]);
        files.tasks.resize(order.size());
        out.tasks = std::move(files.tasks);
    } else {
        out.tasks.reserve(order.size());
        for (const std::size_t slot : order) out.tasks.push_back(std::move(files.tasks[slot]));
        std::vector<Task>().swap(files.tasks);
    }
    repair_parents(out.tasks, ids, out.warnings);
    repair_after(out.tasks, ids, out.warnings);
    sort_queue(out.tasks);
    return out;
}

TaskList load_dir(std::vector<SourceFile> files) {
    LoadedFiles loaded(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& [path, text] = files[i];
        loaded.put(i, load_file(std::move(path), text));
        std::string().swap(text);
    }
    return load_parsed(std::move(loaded));
}

// Both cycle searches answer for every task at once in time linear in the edges: asking
// each task on its own costs the square of the list's length on long chains.

std::set<std::string> parent_cycle_members(std::span<const Task> tasks,
                                           const std::map<std::string, std::string>& parents) {
    // The map is a function (one parent per id): a walk from any id ends at a root, at an id
    // outside the map, or on the one cycle it runs into. Ids that a finished walk passed are
    // settled, so every id is walked once.
    enum : std::uint8_t { kNew, kOnPath, kDone };
    std::map<std::string_view, std::uint8_t> state;
    std::set<std::string> on_cycle;
    for (const auto& [id, parent] : parents) {
        if (state[id] != kNew) continue;
        std::vector<std::string_view> path;
        std::string_view cur = id;
        while (true) {
            const auto it = parents.find(std::string(cur));
            if (it == parents.end()) break;
            std::uint8_t& st = state[it->first];
            if (st == kDone) break;
            if (st == kOnPath) {
                // `cur` closes a cycle: it and everything after it on the path are members.
                const auto from = std::find(path.begin(), path.end(), cur);
                for (auto p = from; p != path.end(); ++p) on_cycle.emplace(*p);
                break;
            }
            st = kOnPath;
            path.push_back(it->first);
            if (it->second.empty()) break;
            cur = it->second;
        }
        for (std::string_view p : path) state[p] = kDone;
    }
    std::set<std::string> members;
    for (const Task& t : tasks) {
        if (parents.contains(t.id)) {
            if (on_cycle.contains(t.id)) members.insert(t.id);
            continue;
        }
        // A task the map does not know walks from its own parent through the map.
        std::string cur = t.parent;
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

namespace {

// Ids in strongly connected components of more than one id, or with an edge to themselves
// (Tarjan's algorithm, iterative so a long chain cannot exhaust the stack).
std::set<std::string> ids_on_after_cycles(const std::map<std::string, std::vector<std::string>>& afters) {
    struct Info {
        std::size_t index = 0, low = 0;
        bool on_stack = false, seen = false;
    };
    std::map<std::string_view, Info> info;
    std::vector<std::string_view> stack;
    std::set<std::string> out;
    std::size_t counter = 0;
    const auto edges_of = [&](std::string_view id) -> const std::vector<std::string>* {
        const auto it = afters.find(std::string(id));
        return it == afters.end() ? nullptr : &it->second;
    };
    struct Frame {
        std::string_view id;
        const std::vector<std::string>* edges;
        std::size_t next = 0;
    };
    for (const auto& [root, root_edges] : afters) {
        if (info[root].seen) continue;
        std::vector<Frame> frames;
        const auto enter = [&](std::string_view id) {
            Info& i = info[id];
            i.seen = true;
            i.index = i.low = counter++;
            i.on_stack = true;
            stack.push_back(id);
            frames.push_back(Frame{id, edges_of(id)});
        };
        enter(root);
        while (!frames.empty()) {
            Frame& f = frames.back();
            if (f.edges != nullptr && f.next < f.edges->size()) {
                const std::string& to = (*f.edges)[f.next++];
                if (to == f.id) out.insert(to);
                Info& ti = info[to];
                if (!ti.seen) {
                    enter(to);
                } else if (ti.on_stack) {
                    Info& fi = info[f.id];
                    fi.low = std::min(fi.low, ti.index);
                }
                continue;
            }
            const std::string_view id = f.id;
            frames.pop_back();
            Info& i = info[id];
            if (!frames.empty()) {
                Info& parent = info[frames.back().id];
                parent.low = std::min(parent.low, i.low);
            }
            if (i.low != i.index) continue;
            std::vector<std::string_view> component;
            while (true) {
                const std::string_view top = stack.back();
                stack.pop_back();
                info[top].on_stack = false;
                component.push_back(top);
                if (top == id) break;
            }
            if (component.size() > 1)
                for (std::string_view c : component) out.emplace(c);
        }
    }
    return out;
}

}  // namespace

std::set<std::string> after_cycle_members(std::span<const Task> tasks,
                                          const std::map<std::string, std::vector<std::string>>& afters) {
    const std::set<std::string> cyclic = ids_on_after_cycles(afters);
    std::set<std::string> members;
    for (const Task& t : tasks) {
        if (afters.contains(t.id)) {
            if (cyclic.contains(t.id)) members.insert(t.id);
            continue;
        }
        // A task the map does not know: search from its own list for its id (the map holds
        // no edges out of it, so only this search can answer).
        std::vector<std::string> stack = t.after;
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
