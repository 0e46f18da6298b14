#include "run/gate.hpp"

#include "config/workspace.hpp"
#include "error.hpp"
#include "git/setup.hpp"
#include "git/query.hpp"

namespace tolvo::run {

bool exists_on_branch(const std::filesystem::path& repo, std::string_view rev, std::string_view path) {
    try {
        return git::path_exists_at(repo, rev, path);
    } catch (const std::exception&) {
        return false;
    }
}

std::string infer_gate(const workspace::Workspace& ws, std::string_view repo) {
    std::filesystem::path checkout;
    std::string branch;
    try {
        checkout = ws.checkout(repo);
        branch = git::default_branch(checkout);
    } catch (const std::exception&) {
        return {};
    }
    // A repository with both Python and Rust manifests is treated as Python: the first row
    // that matches decides.
    if (exists_on_branch(checkout, branch, "pyproject.toml"))
        return exists_on_branch(checkout, branch, "uv.lock") ? "uv run --frozen pytest -q"
                                                              : "python -m pytest -q";
    static constexpr std::pair<std::string_view, std::string_view> kManifests[] = {
        {"Cargo.toml", "cargo test --workspace"},
        {"go.mod", "go test ./..."},
        {"package.json", "npm test"},
    };
    for (const auto& [file, gate] : kManifests)
        if (exists_on_branch(checkout, branch, file)) return std::string(gate);
    return {};
}

}  // namespace tolvo::run
