#include "queue/queue_pass.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "queue_fixture.hpp"
#include "records/record.hpp"
#include "support/fake_claude.hpp"
#include "support/logcapture.hpp"
#include "support/processes.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A pass over `h`'s home with its operator, no cap, no names, triage off, never stopped.
queue::LoopPass pass_of(const testing::QueueHome& h) {
    queue::LoopPass p;
    p.workspace = h.ws;
    p.op = h.op;
    p.stop = {};
    return p;
}

/// A stand-in worker that notes when each repository starts and how many run at once. Each
/// holds its place until `together` workers are in flight or every repository has started,
/// so that a pass that admits too few shows it (after a while) and one that admits too many
/// shows it at once.
struct Recorder {
    // Set by the test before the pass starts; the fields after the mutex are changed by the
    // workers and are touched under it.
    std::size_t together = 1;
    std::size_t total = 0;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> started;
    std::size_t in_flight = 0;
    std::size_t most = 0;

    queue::WorkerResult operator()(const std::string& repo, const queue::PassShare&) {
        std::unique_lock lock(m);
        started.push_back(repo);
        most = std::max(most, ++in_flight);
        cv.notify_all();
        // Releases the mutex while waiting, so that other workers can enter. The second condition
        // lets the last ones go when fewer than `together` repositories remain; without it they
        // would sit out the full 3 seconds. The timeout keeps a pass that admits too few from
        // hanging: it ends, and `most` comes out too low.
        cv.wait_for(lock, 3s, [&] { return in_flight >= together || started.size() == total; });
        --in_flight;
        cv.notify_all();
        return {1, false};
    }
};

TEST(QueuePass, TheRepositoriesOfAPass) {
    testing::QueueHome h({"api", "web", "zeta"});
    // "ghost" is configured but not among the repositories the fixture made, so configuration
    // alone must not bring it into a pass.
    h.configure(
        "[repos.zeta]\nloop = true\n[repos.api]\nloop = true\n[repos.web]\nloop = false\n"
        "[repos.ghost]\nloop = true\n");
    fs::remove_all(h.checkout("api") / ".git");  // registered, but no checkout any more
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> repos;
    };
    // Without names, the pass takes what has `loop = true` and a checkout, which leaves zeta.
    // Names given outright override `loop = false`, keep their order and lose repeats, so web
    // comes first and once; the unknown name and api, which has no checkout, are dropped without
    // an error.
    const Case cases[] = {
        {{}, {"zeta"}},
        {{"web", "zeta", "web", "nosuch", "api"}, {"web", "zeta"}},
        {{"nosuch"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(queue::pass_repos(h.ws, h.op, c.names), c.repos);
}

TEST(QueuePass, WorkersAreAdmittedWithinTheLoopLimitsInNameOrder) {
    const std::vector<std::string> names = {"a1", "a2", "a3", "a4", "a5"};
    testing::QueueHome h(names);
    struct Case {
        std::size_t parallel;
        double cpu_high_water;
        std::size_t together;
    };
    // `together` is the number expected in flight at once. A parallel of 0 still admits one. A
    // high-water mark that is negative or not a number brings 4 down to one at a time, while 0.0
    // leaves 2 as they are. A parallel of 9 ends at 5 because there are no more repositories.
    const Case cases[] = {
        {1, 0.75, 1}, {3, 0.75, 3}, {0, 0.75, 1}, {4, -1.0, 1}, {4, std::nan(""), 1}, {2, 0.0, 2}, {9, 0.75, 5},
    };
    for (const auto& c : cases) {
        queue::LoopPass p = pass_of(h);
        p.filter = names;
        p.op.loop.parallel = c.parallel;
        p.op.loop.cpu_high_water = c.cpu_high_water;
        Recorder r;
        r.together = c.together;
        r.total = names.size();
        // Passed by reference because the Recorder holds a mutex and cannot be copied, and because
        // its counts are read afterwards. The 5 is one reported run for each repository.
        EXPECT_EQ(queue::loop_pass(p, std::ref(r)), 5u);
        EXPECT_EQ(r.most, c.together) << c.parallel << " " << c.cpu_high_water;
        // The order can be checked only when workers run one at a time; otherwise they race for
        // the mutex, and `started` shows who won it.
        if (c.together == 1) {
            EXPECT_EQ(r.started, names);
        }
    }
}

TEST(QueuePass, AdmissionClosesOnAnUsedUpCapOrAStop) {
    testing::QueueHome h({"a", "b", "c"});
    queue::LoopPass p = pass_of(h);
    p.filter = {"a", "b", "c"};
    p.run_cap = 2;

    std::vector<std::string> started;
    std::stop_source source;
    auto worker = [&](const std::string& repo, const queue::PassShare& share) {
        started.push_back(repo);
        EXPECT_EQ(share.stop, p.stop);
        // Take what the cap allows, as a worker does.
        std::uint32_t runs = 0;
        while (share.run_cap->try_acquire()) ++runs;
        // Reports the runs made and that the cap ended the work. "a" takes both permits, so the
        // pass returns 2 and neither "b" nor "c" is started.
        return queue::WorkerResult{runs, true};
    };
    EXPECT_EQ(queue::loop_pass(p, worker), 2u);
    EXPECT_EQ(started, std::vector<std::string>{"a"});

    started.clear();
    // An unset cap means no limit, so the stop alone has to close admission below.
    p.run_cap.reset();
    p.stop = source.get_token();
    auto stopping = [&](const std::string& repo, const queue::PassShare&) {
        started.push_back(repo);
        source.request_stop();  // Ctrl-C while the first repository is worked
        return queue::WorkerResult{1, false};
    };
    // The run of the repository at work when the stop came still counts.
    EXPECT_EQ(queue::loop_pass(p, stopping), 1u);
    EXPECT_EQ(started, std::vector<std::string>{"a"});
    EXPECT_EQ(queue::loop_pass(p, stopping), 0u);  // stopped before it begins: nothing starts
}

TEST(QueuePass, AWorkerThatThrowsCostsOnlyItsOwnRuns) {
    testing::QueueHome h({"a", "b", "c"});
    queue::LoopPass p = pass_of(h);
    p.filter = {"a", "b", "c"};
    p.op.loop.parallel = 2;
    testing::LogCapture log("tolvo_cli::queue");
    auto worker = [](const std::string& repo, const queue::PassShare&) {
        if (repo == "b") throw std::runtime_error("out of luck");
        return queue::WorkerResult{2, false};
    };
    // Two runs each from "a" and "c". "b" adds nothing, and its exception neither leaves loop_pass
    // nor keeps "c" from being worked.
    EXPECT_EQ(queue::loop_pass(p, worker), 4u);
    EXPECT_EQ(log.text(), "warning loop: a repo worker did not finish cleanly: the worker of b threw: out of luck\n");
}

TEST(QueuePass, EachPassHasItsOwnGateSlotsAndRunCap) {
    testing::QueueHome h;
    struct Case {
        std::size_t gate_slots;
        std::optional<std::uint32_t> cap;
        int slots;
        int permits;  // -1: no cap
    };
    // Zero gate slots are raised to one, since otherwise no gate could ever run. A cap of 0 is
    // different from no cap: the worker still starts, but finds no permit to take.
    const Case cases[] = {{0, std::nullopt, 1, -1}, {1, 0, 1, 0}, {3, 2, 3, 2}};
    for (const auto& c : cases) {
        queue::LoopPass p = pass_of(h);
        p.filter = {"web"};
        p.op.loop.gate_slots = c.gate_slots;
        p.run_cap = c.cap;
        int slots = 0;
        int permits = -1;
        for (int pass = 0; pass < 2; ++pass) {  // nothing carries over to the next pass
            queue::loop_pass(p, [&](const std::string&, const queue::PassShare& share) {
                // Takes slots until none is left and does not give them back, so a second pass
                // sharing the first one's slots would count 0. The run cap is drained in the same
                // way below.
                for (slots = 0; share.gate_slots->try_acquire(); ++slots) {
                }
                // A null pointer stands for a pass without a cap, and `permits` then keeps its -1.
                if (share.run_cap != nullptr)
                    for (permits = 0; share.run_cap->try_acquire(); ++permits) {
                    }
                return queue::WorkerResult{};
            });
            EXPECT_EQ(slots, c.slots) << c.gate_slots;
            EXPECT_EQ(permits, c.permits) << c.gate_slots;
        }
    }
}

TEST(QueuePass, StaleRunsAreReapedBeforeAnyWorkerStarts) {
    testing::QueueHome h;
    for (const char* id : {"00000000000000b1", "00000000000000b2"}) {
        RunRecord rec = RunRecord::create(id, "web", RunMode::Task, "p", "true", "sonnet");
        rec.pid.reset();  // no driver: gone
        rec.pid_started.reset();
        fs::create_directories(h.home / "runs" / id);
        rec.save(h.home / "runs" / id);
    }
    testing::LogCapture log("tolvo_cli::queue");
    queue::LoopPass p = pass_of(h);
    p.filter = {"web"};
    std::string text;  // what was logged when the worker started
    queue::loop_pass(p, [&](const std::string&, const queue::PassShare&) {
        // Copied at this moment because reading the log after the pass could not tell whether the
        // reaping came before the worker.
        text = log.text();
        return queue::WorkerResult{};
    });
    // The ids come in the order the directory lists them.
    const std::string b1 = "info loop: reaped stale run 00000000000000b1\n";
    const std::string b2 = "info loop: reaped stale run 00000000000000b2\n";
    const std::string head = "info loop: checked for stale runs, found 2 to reap\n";
    EXPECT_TRUE(text == head + b1 + b2 || text == head + b2 + b1) << text;
    // The reaping is also written to the run's saved record, not just logged.
    EXPECT_EQ(RunRecord::load(h.home / "runs" / "00000000000000b1").status, RunStatus::Failed);
}

TEST(QueuePass, AWorkerFilesTodoItemsThenRunsUnderTheCap) {
    testing::QueueHome h;
    h.configure("[loop]\nmax_tasks_per_pass = 3\n[repos.web]\ngate = \"true\"\n");
    // The items marked `[auto]` are filed as tasks, the first with its kind and effort; "By hand"
    // has no mark and is left alone.
    testing::commit_file(h.checkout("web"), "TODO.md",
                         "## Next up\n- First `[auto: bug/small]`\n## Open\n- Second `[auto]`\n- By hand\n");
    Task gone = h.file("web", "Its item is gone");
    gone.source = "todo:0123456789ab";
    taskstore::save_task(h.home, "web", gone);

    testing::LogCapture log("tolvo_cli::queue");
    auto slots = std::make_shared<run::GateSlots>(1);
    queue::RunCap cap(1);
    const queue::PassShare share{h.ws, h.op, &cap, slots, false, {}};
    // The single permit goes to task 0002. The `true` says that the cap, and not an empty queue,
    // ended the work with 0003 still open.
    EXPECT_EQ(queue::work_repo("web", share), (queue::WorkerResult{1, true}));
    const std::string text = log.text();
    EXPECT_EQ(text.rfind("info loop web: TODO.md filed [\"0002\", \"0003\"], retired [\"0001\"]\n", 0), 0u) << text;
    EXPECT_NE(text.find("] web: task 0002 — First\n"), std::string::npos) << text;
    const std::string cap_line = "info loop: the day's run cap is reached — stopping this pass\n";
    // Compares the end of the log. The min() keeps the subtraction from wrapping around when the
    // log is shorter than the expected line.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), cap_line.size())), cap_line);
    EXPECT_EQ(h.runs().size(), 1u);

    // The passed run closed its TODO.md item on the run branch, which now waits to be merged:
    // the next task waits with it.
    testing::LogCapture next("tolvo_cli::queue");
    const queue::PassShare uncapped{h.ws, h.op, nullptr, slots, false, {}};
    EXPECT_EQ(queue::work_repo("web", uncapped), (queue::WorkerResult{0, false}));
    EXPECT_NE(next.text().find("] web: skipped 0003: branch tolvo is waiting to be merged"), std::string::npos)
        << next.text();
    EXPECT_EQ(h.runs().size(), 1u);
    EXPECT_EQ(taskstore::find_task(h.home, "web", "0001").status, TaskStatus::Wontfix);
}

TEST(QueuePass, ADryQueueIsTriagedEachCycleWhenAllowed) {
    testing::QueueHome h;
    h.configure("[loop]\nmax_tasks_per_pass = 2\n[repos.web]\ngate = \"true\"\n");
    auto slots = std::make_shared<run::GateSlots>(1);
    // Shared by all the cases, so the permits left at the end tell what the whole series used.
    queue::RunCap cap(5);
    struct Case {
        bool triage;
        const char* toml;
        std::uint32_t runs;
    };
    // Triage runs when both the share's flag and `triage_when_idle` allow it. The queue stays dry,
    // so the last case triages in each of its two cycles, as `max_tasks_per_pass` allows, and
    // makes 2 runs.
    const Case cases[] = {
        {false, "[loop]\nmax_tasks_per_pass = 2\n[repos.web]\ngate = \"true\"\n", 0},
        {true, "[loop]\nmax_tasks_per_pass = 2\ntriage_when_idle = false\n[repos.web]\ngate = \"true\"\n", 0},
        {true, "[loop]\nmax_tasks_per_pass = 2\n[repos.web]\ngate = \"true\"\n", 2},
    };
    std::size_t runs = 0;
    for (const auto& c : cases) {
        h.configure(c.toml);
        const queue::PassShare share{h.ws, h.op, &cap, slots, c.triage, {}};
        EXPECT_EQ(queue::work_repo("web", share), (queue::WorkerResult{c.runs, false})) << c.toml;
        runs += c.runs;
        EXPECT_EQ(h.runs().size(), runs);
    }
    EXPECT_EQ(RunRecord::load(h.home / "runs" / h.runs().front()).mode, "triage");
    // Two permits went with the two triage runs; the cycles that ran nothing gave theirs back.
    int left = 0;
    while (cap.try_acquire()) ++left;
    EXPECT_EQ(left, 3);
}

TEST(QueuePass, ARepositoryWhoseRunCannotStartWarnsAndTheOthersRun) {
    testing::QueueHome h({"api", "web"});
    h.configure(
        "[loop]\nparallel = 2\n[repos.api]\nloop = true\ngate = \"true\"\n"
        "[repos.web]\nloop = true\ngate = \"true\"\n");
    h.file("api", "Fix the api");
    h.file("web", "Fix the web");
    const testing::LockHolder other(h.home / "locks" / "web.lock");  // a run of another process
    const std::string holder = std::to_string(other.pid());
    testing::LogCapture log("tolvo_cli::queue");
    // The one run is api's. web is admitted too, but its run fails on the lock, which ends up as a
    // warning and not as an error of the pass.
    EXPECT_EQ(queue::loop_pass(pass_of(h)), 1u);
    EXPECT_NE(log.text().find("warning loop web: a run for `web` is already in progress (pid " + holder + ")\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(RunRecord::load(h.home / "runs" / h.runs().front()).repo, "api");
}

TEST(QueuePass, GatesOfAPassNeverOutnumberItsSlots) {
    testing::QueueHome h({"api", "web"});
    const fs::path marks = h.tmp.path() / "marks";
    fs::create_directories(marks);
    // Each gate holds a place for a moment; one that finds it taken notes an overlap.
    const std::string gate = "if mkdir '" + (marks / "busy").string() + "' 2>/dev/null; then sleep 0.2; rmdir '" +
                             (marks / "busy").string() + "'; else echo x >> '" + (marks / "overlap").string() +
                             "'; fi; echo $$ >> '" + (marks / "gates").string() + "'";
    // Two workers go in parallel, but zero gate slots count as one, so gates of different
    // repositories have to take turns. `mkdir` either creates the directory or fails, in one step,
    // which makes it a dependable test for a second gate running at the same time.
    h.configure("[loop]\nparallel = 2\ngate_slots = 0\n[repos.api]\nloop = true\ngate = \"" + gate +
                "\"\n[repos.web]\nloop = true\ngate = \"" + gate + "\"\n");
    h.file("api", "Fix the api");
    h.file("web", "Fix the web");
    EXPECT_EQ(queue::loop_pass(pass_of(h)), 2u);
    EXPECT_EQ(testing::json_lines(h.calls_log).size(), 2u);
    const std::string gates = testing::read(marks / "gates");
    EXPECT_EQ(std::count(gates.begin(), gates.end(), '\n'), 4);  // two gates per run
    // Without the shared slot, the 0.2 seconds a gate holds its place would give the other
    // repository's gate time to find it taken and write this file.
    EXPECT_FALSE(fs::exists(marks / "overlap"));
}

}  // namespace
}  // namespace tolvo
