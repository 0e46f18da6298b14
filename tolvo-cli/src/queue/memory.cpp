// The loop memory file. Reading is lenient (every key optional, unknown keys skipped) but a
// file that cannot be read at all is never silently replaced by one that holds only the
// newest entry: the next save keeps it aside as `<repo>.json.corrupt` and says so.
#include "queue/memory.hpp"

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <system_error>

#include "error.hpp"
#include "base/fsutil.hpp"
#include "json.hpp"
#include "text.hpp"
#include "config/workspace_layout.hpp"
#include "base/log.hpp"
#include "records/record.hpp"

namespace tolvo::memory {
namespace fs = std::filesystem;
namespace {

/// Far more than the entries of every task a repository will ever have.
constexpr std::size_t kMaxMemoryBytes = std::size_t{16} << 20;

using MemorySetter = std::function<void(TaskMemory&, const json::Value&)>;

MemorySetter text_field(std::string TaskMemory::*member) {
    return [member](TaskMemory& m, const json::Value& v) { m.*member = v.as_string(); };
}

// The fields of a memory entry in declaration order: the order of the array form too.
const std::array<std::pair<std::string_view, MemorySetter>, 7>& memory_fields() {
    static const std::array<std::pair<std::string_view, MemorySetter>, 7> fields = {{
        {"attempts", [](TaskMemory& m, const json::Value& v) { m.attempts = v.as_u32(); }},
        {"last_run", text_field(&TaskMemory::last_run)},
        {"last_status", text_field(&TaskMemory::last_status)},
        {"last_at", text_field(&TaskMemory::last_at)},
        {"branch", text_field(&TaskMemory::branch)},
        {"verdict", text_field(&TaskMemory::verdict)},
        {"last_model", text_field(&TaskMemory::last_model)},
    }};
    return fields;
}

void check_length(const json::Value& v, std::size_t fields, std::string_view what) {
    if (v.as_array().size() > fields)
        throw v.error(
            fmt::format("invalid length {}, expected {} with {} elements", v.as_array().size(), what, fields));
}

// Refuses a known key given twice; unknown keys may repeat, they are skipped anyway.
void note_key(std::set<std::string, std::less<>>& seen, const std::string& key, const json::Value& v) {
    if (!seen.insert(key).second) throw v.error(fmt::format("duplicate field `{}`", key));
}

TaskMemory memory_of(const json::Value& v) {
    TaskMemory m;
    const auto& fields = memory_fields();
    if (v.is_array()) {
        check_length(v, fields.size(), "struct TaskMemory");
        const auto& items = v.as_array();
        for (std::size_t i = 0; i < items.size(); ++i) fields[i].second(m, items[i]);
        return m;
    }
    if (!v.is_object()) throw v.type_error("struct TaskMemory");
    std::set<std::string, std::less<>> seen;
    for (const auto& [key, value] : v.as_object()) {
        for (const auto& [name, set] : fields) {
            if (key != name) continue;
            note_key(seen, key, value);
            set(m, value);
        }
    }
    return m;
}

std::map<std::string, TaskMemory> tasks_of(const json::Value& v) {
    if (!v.is_object()) throw v.type_error("a map");
    std::map<std::string, TaskMemory> tasks;
    // Two entries for one id: the later one wins.
    for (const auto& [id, entry] : v.as_object()) tasks[id] = memory_of(entry);
    return tasks;
}

json::Value memory_value(const TaskMemory& m) {
    json::Value v = json::Value::object();
    v.set("attempts", m.attempts);
    v.set("last_run", m.last_run);
    v.set("last_status", m.last_status);
    v.set("last_at", m.last_at);
    v.set("branch", m.branch);
    v.set("verdict", m.verdict);
    v.set("last_model", m.last_model);
    return v;
}

// Reads and parses the file; throws the read or parse failure.
TaskState read_state(const fs::path& path) {
    const std::string bytes = fsutil::read_regular(path, kMaxMemoryBytes);
    if (!text::is_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return parse(bytes);
}

// True when the file at `path` exists and still does not load.
bool still_unreadable(const fs::path& path) {
    try {
        (void)read_state(path);
        return false;
    } catch (const IoError& e) {
        return !e.not_found();
    } catch (const Error&) {
        return true;
    }
}

}  // namespace

TaskState parse(std::string_view text) {
    json::ParseOptions options;
    options.allow_duplicate_keys = true;  // duplicates are judged per level below
    const json::Value root = json::parse(text, options);
    TaskState state;
    if (root.is_array()) {
        check_length(root, 2, "struct TaskState");
        const auto& items = root.as_array();
        if (!items.empty()) state.repo = items[0].as_string();
        if (items.size() > 1) state.tasks = tasks_of(items[1]);
        return state;
    }
    if (!root.is_object()) throw root.type_error("struct TaskState");
    std::set<std::string, std::less<>> seen;
    for (const auto& [key, value] : root.as_object()) {
        if (key == "repo") {
            note_key(seen, key, value);
            state.repo = value.as_string();
        } else if (key == "tasks") {
            note_key(seen, key, value);
            state.tasks = tasks_of(value);
        }
    }
    return state;
}

std::string to_json(const TaskState& state) {
    json::Value tasks = json::Value::object();
    for (const auto& [id, m] : state.tasks) tasks.as_object().emplace_back(id, memory_value(m));
    json::Value root = json::Value::object();
    root.set("repo", state.repo);
    root.set("tasks", std::move(tasks));
    return json::dump(root, json::Style::Pretty);
}

TaskState TaskState::load(const fs::path& home, std::string_view repo) {
    TaskState state;
    const fs::path path = workspace::memory_file(home, repo);
    try {
        state = read_state(path);
    } catch (const IoError& e) {
        state = TaskState{};
        if (!e.not_found()) state.unreadable = e.message();
    } catch (const Error& e) {
        state = TaskState{};
        state.unreadable = e.message();
    }
    state.repo = std::string(repo);
    state.path = path;
    return state;
}

TaskMemory TaskState::entry(std::string_view id) const {
    auto it = tasks.find(std::string(id));
    return it == tasks.end() ? TaskMemory{} : it->second;
}

std::optional<std::string> TaskState::save() {
    fsutil::create_dirs(path.parent_path());
    std::error_code ec;
    std::optional<std::string> warning;
    if (!unreadable.empty() && still_unreadable(path)) {
        fs::path aside = path;
        aside += ".corrupt";
        fs::rename(path, aside, ec);
        if (ec) throw IoError(ec.value());
        warning = fmt::format(
            "loop memory {} could not be read ({}) — kept it as {}; the new file holds only "
            "what was written now",
            path.string(), unreadable, aside.string());
    }
    fsutil::write_atomic(path, to_json(*this), "json.tmp");
    unreadable.clear();
    return warning;
}

void record_outcome(const fs::path& home, std::string_view repo, std::string_view task_id, const record::RunRecord& rec,
                    clock::Timestamp now) {
    TaskState state = TaskState::load(home, repo);
    TaskMemory& m = state.tasks[std::string(task_id)];
    // A run the environment spoiled says nothing about the task: it costs no attempt.
    if (rec.status != RunStatus::Misconfigured && m.attempts < UINT32_MAX) ++m.attempts;
    m.last_run = rec.id;
    m.last_status = std::string(rec.status.word());
    m.last_at = clock::rfc3339(now);
    m.branch = rec.pushed ? rec.branch : std::string();
    m.verdict = rec.verdict;
    m.last_model = rec.turns.empty() ? rec.model : rec.turns.back().model;
    try {
        if (std::optional<std::string> warning = state.save()) log::warn(log::target::queue, "{}", *warning);
    } catch (const std::exception& e) {
        log::warn(log::target::queue,
                  "loop memory not saved: {} — attempts will not be counted, and this task can be picked again",
                  to_error(e).message());
    }
}

}  // namespace tolvo::memory
