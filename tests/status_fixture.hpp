#pragma once
// A home with something of everything the status screen reports: looped and unlooped
// repositories, one whose checkout is gone, runs live, stale, finished and escalating, held,
// blocked, paused, proposed and intake-held tasks, run branches waiting to be merged and
// TODO.md items not yet filed. Its run times are set relative to a given `now`, halfway
// through their age unit, so the ages read the same for a while after it.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "clock.hpp"
#include "queue/memory.hpp"
#include "queue_fixture.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "records/record_liveness.hpp"
#include "support/record_series.hpp"
#include "support/testenv.hpp"
#include "tasks/taskstore.hpp"

namespace tolvo::testing {

/// Every file under `dir` with its bytes, and every directory: what "nothing changed" means.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        out[e.path().string()] = e.is_regular_file() ? read(e.path()) : std::string("(dir)");
    }
    return out;
}

/// A run record of `repo` created at `created`, with only what the screen reads set.
inline RunRecord status_run(const std::string& id, const std::string& repo, const std::string& mode,
                            const std::string& status, const std::string& created) {
    RunRecord r;
    r.id = id;
    r.repo = repo;
    r.mode = mode;
    r.status = Status::parse(status);
    r.created_at = created;
    r.branch = "tolvo";
    r.model = "sonnet";
    return r;
}

inline void save_run(const std::filesystem::path& home, const RunRecord& rec) {
    const std::filesystem::path dir = record::run_dir(home, rec.id);
    std::filesystem::create_directories(dir);
    rec.save(dir);
}

/// The home of the status screen, seen at `now` (see the file's comment). The repositories
/// are `api-gateway`, `docs`, `gone`, `site` and `web`; daemon.lock names `daemon_pid`.
struct StatusHome : QueueHome {
    clock::Timestamp now;

    explicit StatusHome(clock::Timestamp at, std::uint32_t daemon_pid)
        : QueueHome({"api-gateway", "docs", "gone", "site", "web"}), now(at) {
        configure(
            "[daemon]\ninterval_secs = 300\n[loop]\nenabled = true\nmax_attempts = 3\n"
            "[repos.web]\nloop = true\ngate = \"true\"\n[repos.api-gateway]\nloop = true\ngate = \"true\"\n"
            "[repos.site]\nloop = false\n");
        write(home / "daemon.lock", std::to_string(daemon_pid) + "\n");
        std::filesystem::remove_all(checkout("gone"));
        tasks_of_web();
        tasks_of_api();
        file_as("docs", "Proofread the guide", [](Task& t) { t.assignee = "human"; });
        file_as("docs", "Redraw the diagrams", [](Task& t) { t.assignee = "human"; });
        commit_file(checkout("site"), "TODO.md",
                    "## Open\n- **Document** every flag of the command line in the README `[auto]`\n"
                    "- Add a man page `[auto]`\n- Spell-check the guide `[auto]`\n- Not for the loop\n");
        branches();
        runs();
    }

    /// `now` minus `seconds`, as a run record writes it.
    std::string ago(std::int64_t seconds) const { return clock::rfc3339(now - std::chrono::seconds(seconds)); }

    template <class Change>
    Task file_as(const std::string& repo, const std::string& title, Change change) const {
        Task t = file(repo, title);
        change(t);
        taskstore::save_task(home, repo, t);
        return t;
    }

    void tasks_of_web() const {
        file_as("web", "Retry the flaky upload", [](Task& t) { t.attempts = 3; });  // 0001, given up
        file("web", "Fix the login redirect");                                      // 0002, next
        file_as("web", "Migrate the sessions table", [](Task& t) { t.status = TaskStatus::Blocked; });
        file_as("web", "Pick a cache size", [](Task& t) { t.status = TaskStatus::Paused; });
        file_as("web", "Add dark mode", [](Task& t) {  // 0005, a proposal
            t.assignee = "human";
            t.author = "tolvo";
        });
        file_as("web", "Update the vendored parser", [](Task& t) {  // 0006, held by the intake check
            t.assignee = " Human ";
            t.author = "todo";
            t.note = "intake: the work is in `vendor/`";
        });
        file_as("web", "Ship 1.0", [](Task& t) { t.status = TaskStatus::Done; });
        file_as("web", "Add a changelog page", [](Task& t) {  // 0008, a proposal
            t.assignee = "human";
            t.author = "TOLVO";
        });
        commit_file(checkout("web"), "TODO.md",
                    "## Open\n- Tidy the changelog `[auto]`\n- Bump the toolchain `[auto]`\n");
    }

    void tasks_of_api() const {
        file_as("api-gateway", "Rotate the signing keys", [](Task& t) { t.after = {"0002"}; });
        file("api-gateway", "Pin the base image");                     // 0002, its last run misconfigured
        file_as("api-gateway", "Cut the release notes", [](Task& t) {  // 0003, its run's process died
            t.attempts = 4;
            t.status = TaskStatus::Doing;
            t.run = "0000000000000002";
        });
        for (const char* title : {"Choose a region", "Name the new service", "Pick a rate limit"}) {
            file_as("api-gateway", title, [](Task& t) { t.status = TaskStatus::Paused; });
        }
        file_as("api-gateway", "Split the router module", [](Task& t) {
            t.assignee = "human";
            t.author = "tolvo";
        });
        TaskState memory = TaskState::load(home, "api-gateway");
        memory.tasks["0002"].last_status = "misconfigured";
        memory.save();
    }

    // Run branches: two of web's ahead of main (a legacy one and one a later run kept) and one
    // already merged; docs' run branch ahead (it holds no loop task there: docs has only a
    // person's tasks).
    void branches() const {
        git(checkout("web"), {"branch", "morv/merged"});
        for (const char* branch : {"morv/spike", "tolvo-00000000000000aa"}) branch_ahead("web", branch);
        branch_ahead("docs", "tolvo");
    }

    void branch_ahead(const std::string& repo, const std::string& branch) const {
        git(checkout(repo), {"checkout", "-q", "-b", branch});
        commit_file(checkout(repo), "work.txt", branch);
        git(checkout(repo), {"checkout", "-q", "main"});
    }

    void runs() const {
        RunRecord live = status_run("0000000000000001", "web", "task", "running", ago(150));
        live.task = "0002";
        live.prompt = "Fix the login redirect";
        live.iteration = 3;
        live.model = "haiku";
        set_turns(live, {"haiku", "sonnet"});
        live.pid = static_cast<std::uint32_t>(::getpid());
        live.pid_started = record::process_started(*live.pid);
        // A running run is not finished: were it counted, feature/medium would be a hot spot.
        live.task_kind = "feature";
        live.task_effort = "medium";
        live.escalations = 2;
        save_run(home, live);

        RunRecord stale = status_run("0000000000000002", "api-gateway", "prompt", "running", ago(30 * 3600));
        stale.prompt = "Look into the flaky deploy step\nand tell me why it fails";
        stale.iteration = 1;
        stale.model = "opus";
        stale.pid = INT_MAX;  // no such process
        save_run(home, stale);

        save_run(home, status_run("0000000000000003", "docs", "triage", "exhausted", ago(3 * 3600 + 1800)));
        save_run(home, status_run("0000000000000004", "web", "prompt", "passed", ago(600)));
        save_run(home, status_run("0000000000000005", "site", "task", "abandoned", "not a time"));
        save_run(home, status_run("0000000000000006", "docs", "fix", "passed", ago(40 * 3600)));

        // Files caught half-written: they count as nothing, and nothing fails on them.
        write(record::run_dir(home, "00000000000000ff") / "run.json",
              R"({"id": "00000000000000ff", "repo": "web", "sta)");
        write(home / "tasks" / "docs" / "0003-half.md", "---\nid: \"0003\"\ntitle: Half a");
        write(home / "memory" / "web.json", R"({"repo": "web", "tasks": {"0002": {"attem)");

        // Task runs of two kinds: bug/small escalates in two of three, feature/medium in one.
        const std::pair<const char*, std::uint32_t> finished[] = {{"bug", 1},     {"bug", 1},     {"bug", 0},
                                                                  {"feature", 1}, {"feature", 0}, {"feature", 0}};
        int n = 0x10;
        for (const auto& [kind, escalations] : finished) {
            RunRecord r = status_run(fmt::format("{:016x}", n++), "web", "task", "passed", ago(20 * 86400));
            r.task_kind = kind;
            r.task_effort = std::string(kind) == "bug" ? "small" : "medium";
            r.escalations = escalations;
            save_run(home, r);
        }
    }
};

}  // namespace tolvo::testing
