#pragma once
// The knowledge repository: <home>/knowledge, a git repository of its own where benchmark
// results, catalogue snapshots and the learn report are kept as plain files.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::knowledge {

/// Creates <home>/knowledge when needed and makes it a git repository on `main` unless it
/// already has a `.git` entry. Returns the directory. Throws "creating {}" or "git init {}".
std::filesystem::path ensure_repo(const std::filesystem::path& home);

/// The entries named *.json in <home>/knowledge/<sub>, sorted; empty when it cannot be read.
std::vector<std::filesystem::path> list(const std::filesystem::path& home, std::string_view sub);

/// Today's UTC day stamp (%Y-%m-%d).
std::string today();

}  // namespace tolvo::knowledge
