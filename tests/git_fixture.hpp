#pragma once
// Repositories built with the real git command for the git layer's tests. Every test
// isolates git and libgit2 from the machine's configuration: HOME is the test's own
// directory, system configuration is off, and the identity comes from the test's
// ~/.gitconfig.
#include <git2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "error.hpp"
#include "support/testenv.hpp"

namespace tolvo::testing {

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

/// A new repository with a work tree at `dir` (created), HEAD on `branch`.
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

/// The message of the tolvo::Error that `f` throws, or "(no error)".
inline std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "(no error)";
}

}  // namespace tolvo::testing
