/*
 * Saves a run state's counters to the record on disk and reads them back, then blocks the save and
 * checks that the run carries on. One state goes through one good checkpoint and two failed ones,
 * and both the record and the log are read from the same run directory.
 */
#include "run/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/workspace.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

struct StateFixture {
    testing::TempDir tmp;
    fs::path home = tmp.path() / "home";

    StateFixture() { testing::scrub_env(tmp.path()); }
};

TEST(Checkpoint, SavesTheCountersAndLogsAFailedSave) {
    StateFixture f;
    fs::path dir = f.home / "runs" / "0123456789abcdef";
    fs::create_directories(dir);
    RunRecord rec = RunRecord::create("0123456789abcdef", "web", RunMode::Prompt, "p", "true", "sonnet");
    RunState st(RunOptions{}, "web", Workspace{f.home, {}}, rec, dir, Ladder(LadderConfig{}, "unknown", ""));
    EXPECT_EQ(st.work_dir, dir / "web");
    st.iterations = 3;
    st.commits = 2;
    st.cost_usd = 0.25;
    run::checkpoint(st);
    RunRecord saved = RunRecord::load(dir);
    EXPECT_EQ(saved.iteration, 3u);
    EXPECT_EQ(saved.commits, 2u);
    EXPECT_EQ(saved.cost_usd, 0.25);

    // A directory where the temporary must go: every save fails, the run goes on.
    fs::create_directories(dir / "run.json.tmp");
    st.iterations = 4;
    run::checkpoint(st);
    run::checkpoint(st);
    std::string log = record::read_log(dir);
    std::size_t lines = 0;
    for (std::size_t at = log.find("checkpoint not saved: writing "); at != std::string::npos;
         at = log.find("checkpoint not saved: writing ", at + 1)) {
        ++lines;
    }
    // Two failed saves leave two lines: a repeated failure is logged again, not folded into the
    // first.
    EXPECT_EQ(lines, 2u) << log;
    // Still 3, not 4: a failed save leaves the last good record readable.
    EXPECT_EQ(RunRecord::load(dir).iteration, 3u);
}

}  // namespace
}  // namespace tolvo
