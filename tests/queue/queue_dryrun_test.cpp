/*
 * Checks the text queue::dry_run reports for four repositories, and that producing it changes
 * nothing on disk. One home is set up with a different situation in each repository: attempts used
 * up and a pinned model, a remembered model, no gate, and an empty queue. The first snapshots are
 * taken after that setup and compared after the last report, so anything that writes tasks or
 * memory has to come before them.
 */
#include "queue/queue_dryrun.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "queue/memory.hpp"
#include "queue_fixture.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

/// Every entry under `dir` with the bytes of each file.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keyed by path, so two snapshots compare equal whatever order the directory is walked in.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Directories are entered too, so that a newly created empty one shows up as a difference.
        out[e.path().string()] = e.is_regular_file() ? testing::read(e.path()) : std::string("(dir)");
    }
    return out;
}

TEST(QueueDryRun, TheReportSaysWhatAPassWouldDoAndChangesNothing) {
    testing::QueueHome h({"api", "bare", "idle", "web"});
    h.configure(
        "[repos.web]\ngate = \"true\"\n[repos.api]\ngate = \"true\"\n[repos.idle]\ngate = \"true\"\n"
        "[repos.bare]\nloop = true\n");
    Task tried = h.file("web", "Tried thrice");
    tried.attempts = 3;
    taskstore::save_task(h.home, "web", tried);
    Task pinned = h.file("web", "Pinned to opus");
    pinned.model = "opus";
    taskstore::save_task(h.home, "web", pinned);
    testing::write(h.home / "tasks" / "web" / "0009-broken.md", "not a task file\n");
    h.file("api", "Retried");
    TaskState memory = TaskState::load(h.home, "api");
    memory.tasks["0001"].last_model = "opus";  // the run will not start below opus
    memory.save();
    h.file("bare", "No gate here");
    Task done = h.file("idle", "Finished");
    done.status = TaskStatus::Done;
    taskstore::save_task(h.home, "idle", done);

    std::string warnings;
    // The expected warnings come from the task store itself, so their wording is not pinned here.
    // They must not be empty, or the broken file would go unchecked.
    for (const auto& w : taskstore::list_tasks(h.home, "web").warnings) warnings += "  warning: " + w + "\n";
    ASSERT_FALSE(warnings.empty());
    const auto home_before = snapshot(h.home);
    const auto web_before = snapshot(h.checkout("web"));

    // Deliberately not in alphabetical order: the report follows the order it is given.
    const std::vector<std::string> repos = {"web", "api", "bare", "idle"};
    EXPECT_EQ(queue::dry_run(h.ws, h.op, repos, true),
              "web:\n" + warnings +
                  "  skip 0001: 3 attempts already — leaving it for a human\n"
                  "  work #0002 — Pinned to opus (model: opus)\n"
                  "\n"
                  "api:\n"
                  "  work #0001 — Retried (model: opus)\n"
                  "\n"
                  "bare:\n"
                  "  work #0001 — No gate here (model: sonnet)\n"
                  "    ⚠ no gate could be inferred — refusing an ungated unattended run\n"
                  "\n"
                  "idle:\n"
                  "  triage (proposing new tasks)\n"
                  "\n");
    h.op.loop.triage_when_idle = false;
    // Triage needs both the configuration switch and the last argument; with either one off, an
    // idle repository has nothing to do.
    EXPECT_EQ(queue::dry_run(h.ws, h.op, {"idle"}, true), "idle:\n  nothing to do\n\n");
    h.op.loop.triage_when_idle = true;
    EXPECT_EQ(queue::dry_run(h.ws, h.op, {"idle"}, false), "idle:\n  nothing to do\n\n");

    EXPECT_EQ(snapshot(h.home), home_before);
    EXPECT_EQ(snapshot(h.checkout("web")), web_before);
}

}  // namespace
}  // namespace tolvo
