// Fills a home for the read benchmarks through the program's own writers: N task files of a
// registered repository (every status, kind and effort, every quoting form of the front
// matter, parents and `after` edges) and M run records with 1 to 6 turns each.
//
//   bench_gen <home> <repo> <tasks> <records>
#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "records/record.hpp"
#include "task.hpp"
#include "tasks/taskstore.hpp"

namespace fs = std::filesystem;
using namespace tolvo;

namespace {

// Titles that take every written form: bare, single-quoted, double-quoted with escapes.
constexpr std::string_view kTitles[] = {
    "Fix the login redirect",
    "Fix: crash on an empty config",
    "0007",
    "add #tags to the report",
    "[WIP] split the parser",
    "it's the cache again",
    " leading space",
    "tab\tinside",
    "yes",
    "Über naïve café — résumé",
    "'quoted' start",
    "true",
};

// The text grows with `i`: 4 + i % 5 gives four to eight criteria. For i = 7 there are six, with
// inputs 49 to 54.
std::string body(std::size_t i) {
    std::string b = fmt::format(
        "## Context\n\nTask {} of the benchmark. The loader reads every file; "
        "the list prints what is open.\n\n## Acceptance\n\n",
        i);
    for (std::size_t k = 0; k < 4 + i % 5; ++k)
        b += fmt::format("- [ ] criterion {} holds for input {} and the edge case next to it\n", k, i * 7 + k);
    return b;
}

// `i` must start at 1. Every field follows from the arguments alone, so a rerun with the same
// counts builds the same tasks. The different moduli mix the field values across tasks, and `n`
// serves only to keep a forward edge inside the generated range.
Task make_task(std::size_t i, std::size_t n) {
    const std::string id = fmt::format("{:04}", i);
    Task t = Task::make(id, "", body(i));
    // Set after `make`, which would fold the white space that some forms need.
    t.title = fmt::format("{} {}", kTitles[i % std::size(kTitles)], i);
    // The day stops at 28, so the date exists in every month. For i = 30 this gives
    // 2026-07-03T06:30:00Z.
    t.created = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:00Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    t.updated = t.created;
    // The cast needs enumerators for 0 to 6. Kind uses the same remainder, so each status comes
    // with one fixed kind, while effort and priority run on a cycle of four.
    t.status = static_cast<TaskStatus>(i % 7);
    t.kind = std::string(task::KIND_WORDS[i % 7]);
    t.effort = std::string(task::EFFORT_WORDS[i % 4]);
    t.priority = static_cast<std::uint8_t>(1 + i % 4);
    t.author = i % 5 == 0 ? "tolvo" : "human";
    t.assignee = i % 11 == 0 ? "human" : "tolvo";
    // Trees three deep and chains of `after` edges.
    if (i % 4 != 1 && i > 1) t.parent = fmt::format("{:04}", i - 1 - (i % 4 == 0 ? 1 : 0));
    // The edge points two tasks back, so task 3 waits for 0001; the guard keeps the unsigned
    // subtraction above zero.
    if (i % 3 == 0 && i > 2) t.after = {fmt::format("{:04}", i - 2)};
    // This edge points forward, and the bound against `n` keeps it from naming a task that is not
    // generated. It is added to the one above: with n >= 56, task 51 gets both 0049 and 0056.
    if (i % 17 == 0 && i + 5 <= n) t.after.push_back(fmt::format("{:04}", i + 5));
    t.labels = i % 2 ? std::vector<std::string>{"runtime", "retry"} : std::vector<std::string>{};
    t.attempts = static_cast<std::uint32_t>(i % 4);
    if (i % 6 == 0) {
        t.run = fmt::format("{:016x}", i);
        t.branch = fmt::format("tolvo/{:04}", i % 400);
    }
    if (i % 9 == 0) t.note = "first line of the note\nsecond line: with a colon\n";
    if (i % 13 == 0) t.gate = "pytest -q tests/unit";
    return t;
}

// `i` may start at 0 here. It gives each record its own id, counted up from 0x1000000 and padded
// to 16 hex digits, so the ids sort in the order of `i`.
record::RunRecord make_record(std::size_t i, const std::string& repo) {
    auto r = record::RunRecord::create(fmt::format("{:016x}", 0x1000000 + i), repo, RunMode::Task,
                                       fmt::format("Work task {:04}: {}\n\n{}", i % 9999 + 1,
                                                   kTitles[i % std::size(kTitles)], body(i)),
                                       "pytest -q", "claude-sonnet-4");
    // Seconds move on once per 60 records because minutes already take i % 60. Record 125 gets
    // 2026-06-14T05:05:02Z. Times do not rise with `i`, so id order and time order differ.
    r.created_at = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:{:02}Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                               (i / 60) % 60);
    r.ended_at = r.created_at;
    // The remainder is shifted by one, so the enumerator with value 0 is not used.
    r.status = std::string(record::word(static_cast<record::RunStatus>(1 + i % 5)));
    r.branch = fmt::format("tolvo/{:04}", i % 400);
    // The number wraps from 9999 to 0001, which keeps it at four digits; the prompt above uses the
    // same expression and has to change with it.
    r.task = fmt::format("{:04}", i % 9999 + 1);
    r.task_kind = std::string(task::KIND_WORDS[i % 7]);
    r.task_effort = std::string(task::EFFORT_WORDS[i % 4]);
    r.final_text = "Done. The gate passes; the change is small and covered by a new test.\nNEXT: tidy the module";
    r.cost_usd = 0.01 * static_cast<double>(i % 300);
    // Only the last turn passes its gate, and turns from the fourth on use the second model.
    // Record 4 has five turns: 1 to 4 fail, 4 and 5 run on the second model, and 5 passes.
    const std::size_t turns = 1 + i % 6;
    for (std::size_t k = 0; k < turns; ++k) {
        record::Turn t;
        t.n = static_cast<std::uint32_t>(k + 1);
        t.model = k < 3 ? "claude-sonnet-4" : "claude-opus-4";
        t.cost_usd = 0.013 * static_cast<double>(k + 1);
        t.ok = k + 1 == turns;
        t.gate = t.ok ? "passed" : "failed: 2 tests";
        t.usage.input_tokens = 1200 + k * 31;
        t.usage.output_tokens = 800 + k * 17;
        t.usage.cache_read_tokens = 40000 + k;
        t.usage.list_usd = t.cost_usd;
        t.vendor = "anthropic";
        t.latency_ms = 20000 + k * 1000;
        t.tool_calls = static_cast<std::uint32_t>(5 + k);
        r.turns.push_back(t);
        // The record's usage is built up turn by turn, so it has to be added after the turn's
        // token counts are set. Two turns give 1200 + 1231 = 2431 input tokens.
        r.usage.add_assign(t.usage);
    }
    r.iteration = static_cast<std::uint32_t>(turns);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: bench_gen <home> <repo> <tasks> <records>\n";
        return 2;
    }
    const fs::path home = argv[1];
    const std::string repo = argv[2];
    const std::size_t n = std::strtoul(argv[3], nullptr, 10);
    const std::size_t m = std::strtoul(argv[4], nullptr, 10);
    try {
        // Tasks count from 1 to `n` inclusive, matching the parent and edge arithmetic, while
        // records count from 0.
        for (std::size_t i = 1; i <= n; ++i) taskstore::write_task(home, repo, make_task(i, n));
        for (std::size_t i = 0; i < m; ++i) {
            auto r = make_record(i, repo);
            const fs::path dir = home / "runs" / r.id;
            fs::create_directories(dir);
            r.save(dir);
        }
    } catch (const Error& e) {
        std::cerr << "error: " << e.message() << "\n";
        return 1;
    }
    return 0;
}
