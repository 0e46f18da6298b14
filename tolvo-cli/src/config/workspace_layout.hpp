#pragma once
// Where every file of the home lives, and the repository-name rule that keeps a name safe
// as one component of those paths. The path helpers only join names; none of them touches
// the file system.
#include <filesystem>
#include <string_view>

namespace tolvo::workspace {

/// The repository-name rule: 1 to 64 bytes of A-Z a-z 0-9 - . _, not beginning with ".".
bool is_usable_name(std::string_view name);

/// <home>/repos.toml
std::filesystem::path registry_path(const std::filesystem::path& home);
/// <home>/operator.toml
std::filesystem::path operator_path(const std::filesystem::path& home);
/// <home>/tolvo.db
std::filesystem::path db_path(const std::filesystem::path& home);
/// <home>/ollama.key
std::filesystem::path ollama_key_path(const std::filesystem::path& home);
/// <home>/daemon.lock
std::filesystem::path daemon_lock_path(const std::filesystem::path& home);
/// <home>/daemon-state.json
std::filesystem::path daemon_state_path(const std::filesystem::path& home);
/// <home>/daemon.log
std::filesystem::path daemon_log_path(const std::filesystem::path& home);
/// <home>/runs
std::filesystem::path runs_dir(const std::filesystem::path& home);
/// <home>/tasks
std::filesystem::path tasks_dir(const std::filesystem::path& home);
/// <home>/tasks/<name>; throws Error "`{name}` is not a usable repository name" when the
/// name breaks the repository-name rule.
std::filesystem::path repo_tasks_dir(const std::filesystem::path& home, std::string_view name);
/// <home>/memory
std::filesystem::path memory_dir(const std::filesystem::path& home);
/// <home>/memory/<name>.json (no name check)
std::filesystem::path memory_file(const std::filesystem::path& home, std::string_view name);
/// <home>/locks
std::filesystem::path locks_dir(const std::filesystem::path& home);
/// <home>/locks/<name>.lock (no name check)
std::filesystem::path lock_file(const std::filesystem::path& home, std::string_view name);
/// <home>/reports
std::filesystem::path reports_dir(const std::filesystem::path& home);
/// <home>/reports/<name>.jsonl (no name check)
std::filesystem::path report_file(const std::filesystem::path& home, std::string_view name);
/// <home>/knowledge
std::filesystem::path knowledge_dir(const std::filesystem::path& home);
/// <home>/tmp
std::filesystem::path tmp_dir(const std::filesystem::path& home);

}  // namespace tolvo::workspace
