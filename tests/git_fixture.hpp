#pragma once
// Repositories built with the real git command for the tests of everything that works on a
// checkout. Every test isolates git and libgit2 from the machine's configuration: HOME is
// the test's own directory, system configuration is off, and the identity comes from the
// test's ~/.gitconfig.
#include <git2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "error.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo::testing {

/// About `size` bytes of text lines of words and numbers, the same for the same seed: files
/// whose versions a delta search can tell apart.
inline std::string text_of(std::size_t size, unsigned seed) {
    static const char* const words[] = {"delta", "pack", "tree", "blob", "commit", "offset",
                                        "base",  "push", "ref",  "wire", "remote", "object"};
    std::mt19937 rnd(seed);
    std::string out;
    while (out.size() < size) {
        const int n = 3 + static_cast<int>(rnd() % 9);
        for (int i = 0; i < n; ++i) out += std::string(words[rnd() % 12]) + (i + 1 < n ? " " : "");
        out += " " + std::to_string(rnd() % 100000) + "\n";
    }
    return out;
}

/// Scrubs the environment, points HOME (for git and for libgit2) at `home` and writes a
/// global configuration there with an identity and `main` as the initial branch.
inline void isolate_git(const std::filesystem::path& home) {
    scrub_env(home);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    write(home / ".gitconfig",
          "[user]\n\tname = Test Person\n\temail = test@example.com\n"
          "[init]\n\tdefaultBranch = main\n"
          "[advice]\n\tdetachedHead = false\n"
          "[protocol \"file\"]\n\tallow = always\n");
    git_libgit2_init();
    // libgit2 reads HOME once per process, and the tests of one binary share a process.
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_XDG, (home / "no-xdg").c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, (home / "no-system").c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_PROGRAMDATA, (home / "no-system").c_str());
}

/// Runs `git -C dir args…` and returns how it went, whatever the outcome.
inline child::Output git_result(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    child::Spec spec;
    spec.argv = {"git", "-C", dir.string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    return child::run(spec);
}

/// Runs `git -C dir args…`, fails the test when git fails, and returns standard output as is.
inline std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    auto out = git_result(dir, args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_TRUE(out.exit.success()) << "git " << line << "in " << dir.string() << ": " << out.err;
    return out.out;
}

/// The standard output of `git -C dir args…` without its final line feeds; fails the test
/// when git fails.
inline std::string git_line(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    std::string out = git(dir, args);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

/// A new repository with a work tree at `dir` (created), HEAD on `branch`.
/// The fields of `git verify-pack -v`'s line for object `id` (id, type, size, size in the
/// pack, offset, then depth and base for a delta), or none when no line names it.
inline std::vector<std::string> verify_pack_fields(const std::string& verified, const std::string& id) {
    const std::size_t at = verified.find(id + " ");
    if (at == std::string::npos) return {};
    std::istringstream line(verified.substr(at, verified.find('\n', at) - at));
    std::vector<std::string> out;
    for (std::string word; line >> word;) out.push_back(word);
    return out;
}

inline void init_repo(const std::filesystem::path& dir, const std::string& branch = "main") {
    std::filesystem::create_directories(dir);
    git(dir, {"init", "-q", "-b", branch});
}

/// The id `revision` names, without a line feed; empty when it does not resolve.
inline std::string rev(const std::filesystem::path& dir, const std::string& revision) {
    auto out = git_result(dir, {"rev-parse", "-q", "--verify", revision}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

/// Writes `content` to `path` in the worktree, stages everything and commits; returns HEAD.
inline std::string commit_file(const std::filesystem::path& dir, const std::string& path, const std::string& content,
                               const std::string& message = "change") {
    write(dir / path, content);
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "--allow-empty", "-m", message});
    return rev(dir, "HEAD");
}

/// A private directory `tmp` (kept when the test fails) that is also HOME, with git isolated
/// from the machine: the set-up of every test that works on real repositories.
struct GitSandbox {
    TempDir tmp;

    GitSandbox() { isolate_git(tmp.path()); }

    /// A new repository at `tmp/name` (HEAD on main) with one commit of `file`; returns its path.
    std::filesystem::path repo_with_commit(const std::string& name, const std::string& file,
                                           const std::string& content) const {
        const std::filesystem::path dir = tmp / name;
        init_repo(dir);
        commit_file(dir, file, content);
        return dir;
    }
};

/// A GitSandbox with a tolvo home, `tmp/home` (created), to run the built program against.
struct TolvoHome : GitSandbox {
    std::filesystem::path home = tmp / "home";

    TolvoHome() { std::filesystem::create_directories(home); }

    /// Runs `tolvo args…` with TOLVO_HOME at this home, HOME at `tmp` and git's system
    /// configuration off; `options` may add variables (or set these otherwise), a working
    /// directory, input and a time limit.
    RunResult tolvo(const std::vector<std::string>& args, RunOptions options = {}) const {
        options.env.try_emplace("TOLVO_HOME", home.string());
        options.env.try_emplace("HOME", tmp.path().string());
        options.env.try_emplace("GIT_CONFIG_NOSYSTEM", "1");
        return run_tolvo(args, options);
    }

    /// The one run directory under `home/runs`; a failure (and an empty path) when there is
    /// not exactly one.
    std::filesystem::path only_run() const {
        std::vector<std::filesystem::path> dirs;
        for (const auto& e : std::filesystem::directory_iterator(home / "runs")) dirs.push_back(e.path());
        EXPECT_EQ(dirs.size(), 1u);
        return dirs.empty() ? std::filesystem::path() : dirs.front();
    }
};

/// A TolvoHome whose registry names one checkout, `web` at `tmp/web` with one commit. The
/// registry root is `tmp/repos`: a root that held the home would make the guard refuse every
/// call of a run.
struct TolvoWebHome : TolvoHome {
    std::filesystem::path checkout = tmp / "web";

    TolvoWebHome() {
        init_repo(checkout);
        commit_file(checkout, "README.md", "hello\n");
        write(home / "repos.toml",
              "root = \"" + (tmp / "repos").string() + "\"\n[repos.web]\npath = \"" + checkout.string() + "\"\n");
    }
};

/// The fixtures: a test on real repositories, one that also runs the program, and one that runs
/// it against the registered `web`.
class GitTest : public ::testing::Test, public GitSandbox {};
class TolvoGitTest : public ::testing::Test, public TolvoHome {};
class TolvoWebTest : public ::testing::Test, public TolvoWebHome {};

}  // namespace tolvo::testing
