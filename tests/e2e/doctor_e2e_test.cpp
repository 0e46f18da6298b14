// `tolvo doctor`, run as a person runs it after `tolvo add`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "git_fixture.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

// Maps each path below `dir`, relative to it, to its bytes, or to "<dir>" for an entry that is not
// a regular file. Comparing two maps therefore shows entries added, removed or rewritten, new
// empty directories included, but not changed times or modes.
std::map<std::string, std::string> tree_snapshot(const fs::path& dir) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        all[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? testing::read(e.path()) : "<dir>";
    }
    return all;
}

TEST(DoctorE2E, AFreshRegistrationIsOkAndNothingChanges) {
    const testing::TolvoHome h;
    const testing::TempDir& tmp = h.tmp;
    auto tolvo = [&](const std::vector<std::string>& args) { return h.tolvo(args); };
    RunResult r = tolvo({"doctor"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "no repositories registered\n");

    ASSERT_EQ(tolvo({"add", "web"}).code, 0);
    // Taken after `add`, which changes the tree itself, so a difference at the end can only come
    // from the second `doctor`.
    const auto before = tree_snapshot(tmp.path());
    r = tolvo({"doctor"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "web: ok  (" + (tmp / "halvorn/web").string() + ")\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree_snapshot(tmp.path()), before);
}

}  // namespace
}  // namespace tolvo
