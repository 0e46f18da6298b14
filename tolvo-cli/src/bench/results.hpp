#pragma once
// What a bench keeps: the rungs it may measure from the newest catalogue snapshot, the result
// file in the knowledge repository, and the store's rows.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/knowledge_files.hpp"

namespace tolvo::bench {

/// The "ollama:" ids of the newest catalogue snapshot's rows that are `free` and have the
/// `tools` capability, in its order. Throws Error "no catalogue snapshot yet — run `tolvo
/// ollama probe` first" or "unreadable catalogue snapshot".
std::vector<std::string> free_rungs(const std::filesystem::path& home);

/// The result file's name: "<day>-<rung>.json" with every character of the rung other than
/// an ASCII letter or digit, `-` or `.` written `_`.
std::string result_file_name(std::string_view day, std::string_view rung);

/// Writes `result` as `<knowledge>/bench/<result_file_name>` through a temporary named after
/// the bench `bench_id`, so two benches of one rung at once never share a temporary and a
/// reader never sees half a result; returns the file's path. Throws "writing {path}" over the
/// cause, or the knowledge repository's errors.
std::filesystem::path save_result(const std::filesystem::path& home, const knowledge::BenchResult& result,
                                  std::string_view bench_id);

/// Records `result`'s canaries in the model store; the failure's message when it could not.
std::optional<std::string> record_in_store(const std::filesystem::path& home, const knowledge::BenchResult& result);

}  // namespace tolvo::bench
