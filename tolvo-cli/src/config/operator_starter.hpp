#pragma once
// The commented starter operator.toml that `tolvo daemon --init` writes.
#include <filesystem>
#include <string_view>

namespace tolvo::operator_ {

/// The commented starter operator.toml, byte for byte; it loads to `Operator{}`.
std::string_view starter_text();

/// Writes the starter text to <home>/operator.toml and returns that path. Never overwrites:
/// throws Error "{path} already exists — edit it instead" when anything is there; a write
/// failure is thrown with its OS cause and no context line.
std::filesystem::path write_starter(const std::filesystem::path& home);

}  // namespace tolvo::operator_
