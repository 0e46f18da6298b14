/*
 * Drives triage runs against a test queue home and checks what they leave behind: the returned
 * record, the captured log, the filed tasks and the git history. Each test writes its config first
 * and starts the log capture before the call, then reads the results back from the record and from
 * disk.
 */
#include "queue/queue_triage.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "queue_fixture.hpp"
#include "queueorder.hpp"
#include "support/fake_claude.hpp"
#include "support/logcapture.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

/// Files `n` proposals: open tasks the runner filed for a person.
void propose(const testing::QueueHome& h, int n) {
    for (int i = 0; i < n; ++i) {
        // The empty id makes file_task assign the next one, so n equal titles still become n
        // separate tasks.
        Task t = Task::make("", "Proposal", "");
        t.author = "tolvo";
        t.assignee = "human";
        taskstore::file_task(h.home, "web", t);
    }
}

TEST(QueueTriage, ATriageRunsUnderItsLabelsIdAndProposesTasks) {
    testing::QueueHome h;
    h.configure("[repos.web]\ngate = \"true\"\nmerge = \"auto\"\n");
    // The scripted reply commits NOTES.md, and the NEXT: line in its result becomes the title of
    // the proposal checked below.
    h.claude(R"({"calls":[{"write":{"NOTES.md":"notes\n"},"commit":"notes","events":[{"type":"result",)"
             R"("total_cost_usd":0.1,)"
             R"("result":"Looked around.\nNEXT: Add a changelog"}]}]})");
    testing::LogCapture log("tolvo_cli::queue");
    const std::optional<RunRecord> rec = queue::triage_repo(h.ws, h.op, "web", "the docs", " ", nullptr, {});

    ASSERT_TRUE(rec);
    EXPECT_EQ(log.text(), "info [" + rec->id + "] web: triage\n");
    EXPECT_EQ(h.runs(), std::vector<std::string>{rec->id});
    EXPECT_EQ(rec->mode, "triage");
    EXPECT_EQ(rec->prompt, "the docs");
    EXPECT_EQ(rec->status, RunStatus::Passed);
    const TaskList list = taskstore::list_tasks(h.home, "web");
    ASSERT_EQ(list.tasks.size(), 1u);
    EXPECT_EQ(list.tasks[0].title, "Add a changelog");
    EXPECT_TRUE(task::is_proposal(list.tasks[0]));
    // A triage writes no loop memory, and never lands its branch by itself, whatever `merge` says.
    EXPECT_FALSE(std::filesystem::exists(h.home / "memory"));
    EXPECT_EQ(rec->commits, 1u);
    // The run's one commit stays off main; landing it would raise this count above 1.
    EXPECT_EQ(testing::git_line(h.checkout("web"), {"rev-list", "--count", "main"}), "1");
}

TEST(QueueTriage, TheProposalsCapHoldsTheTriageOfADryQueue) {
    testing::QueueHome h;
    struct Case {
        const char* toml;
        int proposals;
        bool runs;
        const char* line;  // logged instead of a run
    };
    // With a cap of 3, three open proposals hold the triage and two let it run; a cap of 0 means
    // no limit, so five still run.
    const Case cases[] = {
        {"[proposals]\nmax_open = 3\n[repos.web]\ngate = \"true\"\n", 3, false,
         "info web: 3 proposals await review — at the [proposals] cap of 3, not triaging\n"},
        {"[proposals]\nmax_open = 3\n[repos.web]\ngate = \"true\"\n", 2, true, ""},
        {"[proposals]\nmax_open = 0\n[repos.web]\ngate = \"true\"\n", 5, true, ""},
        {"[repos.web]\nloop = true\n", 0, false, "no gate could be inferred — refusing an ungated unattended run\n"},
    };
    for (const auto& c : cases) {
        // The cases share one home: the first case's 3 proposals would push the second's 2 over
        // the cap, and an old run would break the check for no runs.
        std::filesystem::remove_all(h.home / "tasks");
        std::filesystem::remove_all(h.home / "runs");
        h.configure(c.toml);
        propose(h, c.proposals);
        testing::LogCapture log("tolvo_cli::queue");
        const std::optional<RunRecord> rec = queue::triage_if_idle(h.ws, h.op, "web", nullptr, {});
        EXPECT_EQ(rec.has_value(), c.runs) << c.toml << c.proposals;
        if (*c.line) {
            const std::string text = log.text();
            // Only the end of the log is compared, and min stops the start offset from wrapping
            // below zero when the log is shorter than the expected line.
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), std::string(c.line).size())), c.line);
            EXPECT_FALSE(std::filesystem::exists(h.home / "runs")) << c.toml;
        }
    }
}

}  // namespace
}  // namespace tolvo
