// Gate inference from the manifests committed on a repository's default branch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/workspace.hpp"
#include "git_fixture.hpp"
#include "run/gate.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::commit_file;
using testing::git;

// Each test gets its own temporary directory holding one repository, which the workspace knows as
// "web".
class InferGate : public ::testing::Test {
protected:
    void SetUp() override {
        testing::isolate_git(tmp.path());
        testing::init_repo(repo);
        ws.home = tmp.path() / "home";
        ws.registry.repos["web"] = RepoEntry{repo.string()};
    }

    testing::TempDir tmp;
    // Built from tmp.path(), so it has to stay declared after tmp: members initialise in
    // declaration order.
    fs::path repo = tmp.path() / "repo";
    Workspace ws;
};

TEST_F(InferGate, FirstManifestOfTheTableDecides) {
    struct Case {
        std::vector<std::string> files;
        std::string gate;
    };
    // The mixed rows pin precedence: pyproject.toml beats Cargo.toml, and both Cargo.toml and
    // go.mod beat package.json. A Makefile alone yields the empty string, meaning no gate.
    const std::vector<Case> cases = {
        {{"pyproject.toml", "uv.lock"}, "uv run --frozen pytest -q"},
        {{"pyproject.toml"}, "python -m pytest -q"},
        {{"Cargo.toml", "pyproject.toml"}, "python -m pytest -q"},
        {{"Cargo.toml", "package.json"}, "cargo test --workspace"},
        {{"go.mod", "package.json"}, "go test ./..."},
        {{"package.json"}, "npm test"},
        {{"Makefile"}, ""},
    };
    for (const Case& c : cases) {
        // Clears the previous row's files so they can't win the next one; --ignore-unmatch keeps
        // this from failing when nothing is tracked.
        git(repo, {"rm", "-rq", "--ignore-unmatch", "."});
        // The content is no valid manifest, so the expected gates depend on file names alone.
        for (const auto& f : c.files) testing::write(repo / f, "x\n");
        git(repo, {"add", "-A"});
        git(repo, {"commit", "-q", "--allow-empty", "-m", "manifests"});
        EXPECT_EQ(run::infer_gate(ws, "web"), c.gate) << c.files.front();
    }
}

TEST_F(InferGate, OnlyCommittedFilesOnTheDefaultBranchCount) {
    commit_file(repo, "README", "x\n");
    testing::write(repo / "Cargo.toml", "uncommitted\n");
    // Reading the working tree would find Cargo.toml here and give "cargo test --workspace".
    EXPECT_EQ(run::infer_gate(ws, "web"), "");

    git(repo, {"checkout", "-q", "-b", "side"});
    commit_file(repo, "go.mod", "module x\n");
    git(repo, {"checkout", "-q", "main"});
    EXPECT_EQ(run::infer_gate(ws, "web"), "");
}

TEST_F(InferGate, UnknownOrUnusableRepositoryHasNoGate) {
    EXPECT_EQ(run::infer_gate(ws, "nosuch"), "");
    // Registered, but its directory doesn't exist; the result is still an empty gate, not an
    // exception.
    ws.registry.repos["gone"] = RepoEntry{(tmp.path() / "missing").string()};
    EXPECT_EQ(run::infer_gate(ws, "gone"), "");
}

}  // namespace
}  // namespace tolvo
