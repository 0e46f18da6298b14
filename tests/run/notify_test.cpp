/*
 * Checks the title, body and pass flag built from one run record that is changed step by step.
 */
#include "run/notify.hpp"

#include <gtest/gtest.h>

#include "records/record.hpp"

namespace tolvo {
namespace {

TEST(Notify, RunOutcome) {
    RunRecord rec;
    rec.repo = "alpha";
    rec.status = RunStatus::Passed;
    rec.commits = 3;
    rec.pushed = true;
    rec.branch = "tolvo";
    rec.cost_usd = 0.4567;
    // The cost is rounded, 0.4567 to $0.46, and the empty detail leaves the body ending in its
    // line break.
    EXPECT_EQ(notify::run_notification(rec),
              (notify::Notification{"tolvo: alpha passed", "3 commits, pushed tolvo · $0.46\n", true}));
    rec.status = RunStatus::Failed;
    rec.commits = 1;
    rec.pushed = false;
    rec.cost_usd = 2;
    rec.detail = "1 commits, 4 iterations";
    // The branch is still set, but unpushed it goes unmentioned.
    EXPECT_EQ(notify::run_notification(rec),
              (notify::Notification{"tolvo: alpha failed", "1 commits · $2.00\n1 commits, 4 iterations", false}));
    rec.status = RunStatus::Exhausted;
    EXPECT_FALSE(notify::run_notification(rec).passed);
    notify::run_outcome(rec);  // delivers nothing, and cannot fail
}

}  // namespace
}  // namespace tolvo
