#pragma once
// The gate: a repository's cheap build-and-test command, named by the person or inferred
// from the manifests committed on its default branch.
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvo::workspace {
struct Workspace;
}

namespace tolvo::run {

/// True when the tree of `rev` in the repository at `repo` holds `path`. Any failure (no
/// repository, a revision that does not resolve) counts as absent. Never fails.
bool exists_on_branch(const std::filesystem::path& repo, std::string_view rev, std::string_view path);

/// The gate inferred from the manifests on the tip of `repo`'s default branch
/// (pyproject.toml with or without uv.lock, Cargo.toml, go.mod, package.json, in that
/// order); the empty text when none is there or the repository cannot be examined.
/// Uncommitted files do not count. Never fails.
std::string infer_gate(const workspace::Workspace& ws, std::string_view repo);

}  // namespace tolvo::run
