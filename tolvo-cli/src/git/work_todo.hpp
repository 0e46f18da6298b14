#pragma once
// The TODO.md closing commit of a run branch.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::git::work {

/// Closes the TODO.md item `key` on the run branch of the work checkout: when HEAD's
/// TODO.md still lists it, removes it and adds `shipped_line` under Shipped ("removed the
/// item"); when only `base`'s listed it, adds the line ("the model had removed the item;
/// added its Shipped line"); commits that one file with `message`. None when nothing was
/// done. Throws "a bare work checkout", "TODO.md vanished while being committed", a write
/// error, or the library's error.
std::optional<std::string> close_todo_item(const std::filesystem::path& worktree, std::string_view base,
                                           std::string_view key, std::string_view shipped_line,
                                           std::string_view message);

}  // namespace tolvo::git::work
