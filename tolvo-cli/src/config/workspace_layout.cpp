/*
 * Maps the home directory to the paths of what is kept in it by joining components, so a returned
 * path need not exist yet. The per-repository helpers start from the matching directory helper and
 * add the name, with a suffix where the result is a file.
 */
#include "config/workspace_layout.hpp"

#include <fmt/core.h>

#include <string>

#include "error.hpp"

namespace tolvo::workspace {

namespace fs = std::filesystem;

// Compares bytes with ASCII ranges, so the locale plays no part and a byte of a multi-byte UTF-8
// character fails. `a.b` passes; `..` fails on its leading dot and `a/b` on the slash.
bool is_usable_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

fs::path registry_path(const fs::path& home) { return home / "repos.toml"; }
fs::path operator_path(const fs::path& home) { return home / "operator.toml"; }
fs::path db_path(const fs::path& home) { return home / "tolvo.db"; }
fs::path ollama_key_path(const fs::path& home) { return home / "ollama.key"; }
fs::path daemon_lock_path(const fs::path& home) { return home / "daemon.lock"; }
fs::path daemon_state_path(const fs::path& home) { return home / "daemon-state.json"; }
fs::path daemon_log_path(const fs::path& home) { return home / "daemon.log"; }
fs::path runs_dir(const fs::path& home) { return home / "runs"; }
fs::path tasks_dir(const fs::path& home) { return home / "tasks"; }
fs::path memory_dir(const fs::path& home) { return home / "memory"; }
fs::path locks_dir(const fs::path& home) { return home / "locks"; }
fs::path reports_dir(const fs::path& home) { return home / "reports"; }
fs::path knowledge_dir(const fs::path& home) { return home / "knowledge"; }
fs::path tmp_dir(const fs::path& home) { return home / "tmp"; }

fs::path repo_tasks_dir(const fs::path& home, std::string_view name) {
    // Joining an absolute path replaces everything to its left, and `..` climbs out, so the name
    // is checked before the join.
    if (!is_usable_name(name)) {
        throw Error(fmt::format("`{}` is not a usable repository name", name));
    }
    return tasks_dir(home) / std::string(name);
}

fs::path memory_file(const fs::path& home, std::string_view name) {
    // Appending the suffix keeps dots in the name: `a.b` becomes `a.b.json`.
    return memory_dir(home) / (std::string(name) + ".json");
}

fs::path lock_file(const fs::path& home, std::string_view name) {
    return locks_dir(home) / (std::string(name) + ".lock");
}

fs::path report_file(const fs::path& home, std::string_view name) {
    return reports_dir(home) / (std::string(name) + ".jsonl");
}

}  // namespace tolvo::workspace
