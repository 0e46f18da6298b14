/*
 * Covers the two steps between picking a task and starting its run. repo_run_options builds the
 * RunOptions from the configuration, the task and the loop memory, but leaves the run id and the
 * gate slots unset. ready_to_run then fills those in from a label and ties in the stop token, or
 * returns false when there is no gate or a stop has been requested.
 */
#include "queue/queue_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>

#include "queue/memory.hpp"
#include "queue_fixture.hpp"
#include "records/record_dir.hpp"
#include "runid.hpp"
#include "support/logcapture.hpp"

namespace tolvo {
namespace {

// Built in memory and not filed in the store: the options are derived from the task as passed in.
Task queued(const std::string& id, const std::string& kind, const std::string& effort) {
    Task t = Task::make(id, "t", "");
    t.kind = kind;
    t.effort = effort;
    return t;
}

TEST(QueueOptions, AQueuedRunFollowsTheConfigurationAndTheTasksMemory) {
    testing::QueueHome h;
    h.configure(
        "[daemon]\nturn_timeout_secs = 120\n"
        "[repos.web]\ngate = \"make test\"\nmerge_kinds = [\"docs\"]\ngate_timeout_secs = 90\npr = true\n");
    TaskState memory = TaskState::load(h.home, "web");
    // Gives "0001" alone a remembered model, so the other cases must come out with an empty ladder
    // floor.
    memory.tasks["0001"].last_model = "sonnet";
    memory.save();

    struct Case {
        const char* what;
        std::optional<Task> task;
        const char* gate_override;
        RunMode mode;
        const char* gate;
        double budget;
        const char* floor;
        bool auto_merge;
    };
    // Budgets follow the effort after trimming: "small" gives 5 and " large " gives 30. "Large"
    // gets 12, the same as no task at all, because the match is case-sensitive. A blank override
    // counts as none and the configured gate stands. Auto-merge follows `merge_kinds`, which lists
    // "docs" and not "bug".
    const Case cases[] = {
        {"a retried docs task", queued("0001", "docs", "small"), "", RunMode::Task, "make test", 5.0, "sonnet", true},
        {"a fresh large bug", queued("0002", "bug", " large "), "  ", RunMode::Task, "make test", 30.0, "", false},
        {"an override, trimmed", queued("0003", "bug", "Large"), " make check ", RunMode::Task, "make check", 12.0, "",
         false},
        {"a triage", std::nullopt, "", RunMode::Triage, "make test", 12.0, "", false},
    };
    for (const auto& c : cases) {
        const RunOptions o = queue::repo_run_options(h.ws, h.op, "web", c.task, c.gate_override, "focus", c.mode);
        EXPECT_EQ(o.gate, c.gate) << c.what;
        EXPECT_EQ(o.budget_usd, c.budget) << c.what;
        EXPECT_EQ(o.ladder.floor, c.floor) << c.what;
        EXPECT_EQ(o.auto_merge, c.auto_merge) << c.what;
        EXPECT_EQ(o.mode, c.mode) << c.what;
        EXPECT_EQ(o.prompt, "focus") << c.what;
        EXPECT_EQ(o.task, c.task) << c.what;
        EXPECT_EQ(o.turn_timeout_secs, 120u) << c.what;
        EXPECT_EQ(o.gate_timeout_secs, 90u) << c.what;
        EXPECT_TRUE(o.pr) << c.what;
        EXPECT_EQ(o.claude_bin, testing::QueueHome::stand_in_claude()) << c.what;
        // The caller's to set.
        EXPECT_FALSE(o.run_id) << c.what;
        EXPECT_EQ(o.gate_slots, nullptr) << c.what;
    }
}

TEST(QueueOptions, AStepIsReadiedOnlyWithAGateAndBeforeAStop) {
    testing::LogCapture log("tolvo_cli::queue");
    const queue::Label label = queue::new_label("web");
    EXPECT_TRUE(runid::is_valid(label.id));
    EXPECT_EQ(label.text, "[" + label.id + "] web:");
    EXPECT_NE(queue::new_label("web").id, label.id);

    auto slots = std::make_shared<run::GateSlots>(1);
    std::stop_source source;
    RunOptions ungated;
    // A gate of nothing but blanks counts as no gate.
    ungated.gate = " \t";
    EXPECT_FALSE(queue::ready_to_run(ungated, label, slots, source.get_token()));
    EXPECT_EQ(log.text(),
              "warning " + label.text + " no gate could be inferred — refusing an ungated unattended run\n");

    RunOptions gated;
    gated.gate = "true";
    EXPECT_TRUE(queue::ready_to_run(gated, label, slots, source.get_token()));
    EXPECT_EQ(gated.run_id, label.id);
    EXPECT_EQ(gated.gate_slots, slots);
    source.request_stop();
    // The stop is requested after the options were readied, which shows that they hold the live
    // token and not a copy of its state.
    EXPECT_TRUE(gated.stop.stop_requested());

    RunOptions late;
    late.gate = "true";
    // The stop was already requested, so the step is refused although it has a gate. The options
    // are left without an id, and no gate warning is logged.
    EXPECT_FALSE(queue::ready_to_run(late, label, slots, source.get_token()));
    EXPECT_FALSE(late.run_id);
    EXPECT_EQ(log.text().find("refusing", log.text().find('\n') + 1), std::string::npos);  // no second warning
}

}  // namespace
}  // namespace tolvo
