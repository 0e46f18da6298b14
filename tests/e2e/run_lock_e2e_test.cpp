// The run lock as `tolvo run` meets it: a lock left behind under tolvo's own process id.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture.hpp"
#include "records/record.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

class RunLockE2e : public testing::TolvoWebTest {
protected:
    /// Runs `tolvo args…` as process 1 of a new pid namespace, as a container runs it.
    testing::RunResult tolvo_as_pid_one(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"unshare", "--pid", "--fork", testing::tolvo_bin().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::RunOptions o;
        o.env = {{"TOLVO_HOME", home.string()}, {"HOME", tmp.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
        return testing::run_program(argv, o);
    }
};

TEST_F(RunLockE2e, ALockHoldingTolvosOwnPidDoesNotBlockARun) {
    if (testing::run_program({"unshare", "--pid", "--fork", "true"}).code != 0) {
        GTEST_SKIP() << "no new pid namespace here";
    }
    // An earlier tolvo that was pid 1 too left its lock behind; this one has the same id.
    testing::write(home / "locks" / "web.lock", "1\n");
    const testing::RunResult r = tolvo_as_pid_one(
        {"run", "web", "x", "--gate", "true", "--claude-bin", "/nonexistent/tolvo-test-claude"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("already in progress"), std::string::npos) << r.err;
    const fs::path dir = only_run();
    EXPECT_EQ(RunRecord::load(dir).pid, 1u);
    EXPECT_FALSE(fs::exists(home / "locks" / "web.lock"));
}

}  // namespace
}  // namespace tolvo
