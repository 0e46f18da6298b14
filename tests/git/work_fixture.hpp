#pragma once
// The fixture of the work modules' tests (git/work*): a registered checkout with a main and a
// feature branch, on repositories built with the real git command.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "git/oid.hpp"
#include "git_fixture.hpp"
#include "support/testenv.hpp"

namespace tolvo::testing {

class GitWork : public GitTest {
protected:
    // A registered checkout with a main and a feature branch.
    std::filesystem::path source() {
        std::filesystem::path s = repo_with_commit("src", "README", "hello\n");
        commit_file(s, "dir/a.txt", "a\n");
        git(s, {"branch", "feature"});
        return s;
    }
};

inline git::Oid hex_oid(const std::string& hex) { return *git::Oid::parse(hex); }

inline bool executable(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

}  // namespace tolvo::testing
