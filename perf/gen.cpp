// Fills a home for the read benchmarks through the program's own writers, and writes the
// large files the record commands stream.
//
//   perf_gen <home> <repo> <tasks> <records>   N task files of a registered repository (every
//       status, kind and effort, every quoting form of the front matter, parents and `after`
//       edges) and M run records with 1 to 6 turns each
//   perf_gen transcript <file> <MiB>            a model transcript of about that size: turns of
//       prose, tool calls with large results and inputs, failed calls, results that arrive
//       after their turn's result event, and a last turn cut off mid-line
//   perf_gen log <file> <MiB>                   a run log of about that size
//
// The files are written with plain writes: the program's own writers make every text, but a
// benchmark home needs neither a flushed disk nor the start time of this process (reading it
// starts `ps`), which together made a record cost a fifth of a second.
#include <fmt/core.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "base/fsutil.hpp"
#include "json.hpp"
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

std::string body(std::size_t i) {
    std::string b = fmt::format(
        "## Context\n\nTask {} of the benchmark. The loader reads every file; "
        "the list prints what is open.\n\n## Acceptance\n\n",
        i);
    for (std::size_t k = 0; k < 4 + i % 5; ++k)
        b += fmt::format("- [ ] criterion {} holds for input {} and the edge case next to it\n", k, i * 7 + k);
    return b;
}

Task make_task(std::size_t i, std::size_t n) {
    const std::string id = fmt::format("{:04}", i);
    Task t = Task::make(id, "", body(i));
    // Set after `make`, which would fold the white space that some forms need.
    t.title = fmt::format("{} {}", kTitles[i % std::size(kTitles)], i);
    t.created = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:00Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    t.updated = t.created;
    t.status = static_cast<TaskStatus>(i % 7);
    t.kind = std::string(task::KIND_WORDS[i % 7]);
    t.effort = std::string(task::EFFORT_WORDS[i % 4]);
    t.priority = static_cast<std::uint8_t>(1 + i % 4);
    t.author = i % 5 == 0 ? "tolvo" : "human";
    t.assignee = i % 11 == 0 ? "human" : "tolvo";
    // Trees three deep and chains of `after` edges.
    if (i % 4 != 1 && i > 1) t.parent = fmt::format("{:04}", i - 1 - (i % 4 == 0 ? 1 : 0));
    if (i % 3 == 0 && i > 2) t.after = {fmt::format("{:04}", i - 2)};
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

record::RunRecord make_record(std::size_t i, const std::string& repo) {
    // What RunRecord::create fills, without asking `ps` for this process's start time.
    record::RunRecord r;
    r.id = fmt::format("{:016x}", 0x1000000 + i);
    r.repo = repo;
    r.mode = "task";
    r.prompt = fmt::format("Work task {:04}: {}\n\n{}", i % 9999 + 1, kTitles[i % std::size(kTitles)], body(i));
    r.gate = "pytest -q";
    r.model = "claude-sonnet-4";
    r.pid = 4000 + static_cast<std::uint32_t>(i % 30000);
    r.pid_started = "Mon Mar  2 09:14:07 2026";
    r.created_at = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:{:02}Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                               (i / 60) % 60);
    r.ended_at = r.created_at;
    r.status = static_cast<record::RunStatus>(1 + i % 5);
    r.branch = fmt::format("tolvo/{:04}", i % 400);
    r.task = fmt::format("{:04}", i % 9999 + 1);
    r.task_kind = std::string(task::KIND_WORDS[i % 7]);
    r.task_effort = std::string(task::EFFORT_WORDS[i % 4]);
    r.final_text = "Done. The gate passes; the change is small and covered by a new test.\nNEXT: tidy the module";
    r.cost_usd = 0.01 * static_cast<double>(i % 300);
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
        r.usage.add_assign(t.usage);
    }
    r.iteration = static_cast<std::uint32_t>(turns);
    return r;
}

// ---- a transcript ----------------------------------------------------------------------

// Appends to a file through one buffer.
class Out {
public:
    explicit Out(const fs::path& path) : f_(std::fopen(path.c_str(), "wb")) {
        if (f_ == nullptr) throw Error(fmt::format("cannot write {}", path.string()));
    }
    ~Out() { std::fclose(f_); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    void put(std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), f_);
        bytes_ += s.size();
    }
    void line(const json::Value& v) { put(json::dump(v) + "\n"); }
    std::size_t bytes() const { return bytes_; }

private:
    std::FILE* f_;
    std::size_t bytes_ = 0;
};

// Source-like text of about `size` bytes, different for every `seed`.
std::string file_text(std::size_t seed, std::size_t size) {
    std::string s;
    for (std::size_t k = 0; s.size() < size; ++k) {
        s += fmt::format("{:5}\tstatic int step_{}_{}(struct ctx *c) {{ return c->n[{}] * 2; /* \"über\" */ }}\n",
                         k + 1, seed, k, (seed + k) % 97);
    }
    return s;
}

json::Value text_block(std::string text) {
    json::Value b = json::Value::object();
    b.set("type", "text");
    b.set("text", std::move(text));
    return b;
}

json::Value message_event(std::string_view type, json::Value content, std::size_t seq) {
    json::Value message = json::Value::object();
    message.set("id", fmt::format("msg_{:024x}", seq));
    message.set("type", "message");
    message.set("role", type);
    message.set("model", "claude-sonnet-4");
    message.set("content", std::move(content));
    json::Value usage = json::Value::object();
    usage.set("input_tokens", 4);
    usage.set("cache_read_input_tokens", 41000 + seq % 1000);
    usage.set("output_tokens", 120 + seq % 300);
    message.set("usage", std::move(usage));
    json::Value e = json::Value::object();
    e.set("type", type);
    e.set("message", std::move(message));
    e.set("session_id", "5f0c1e2a-7d44-4b1e-9a43-0c2d8f6b7e11");
    return e;
}

json::Value tool_use(const std::string& id, std::size_t seq) {
    json::Value input = json::Value::object();
    std::string name;
    switch (seq % 4) {
    case 0:
        name = "Read";
        input.set("file_path", fmt::format("/work/run/web/src/module_{}.c", seq % 211));
        break;
    case 1:
        name = "Bash";
        input.set("command", fmt::format("make -j4 test   TESTS='unit/{}'  2>&1 | tail -n 80", seq % 37));
        input.set("description", "Run the unit tests");
        break;
    case 2:
        name = "Edit";
        input.set("file_path", fmt::format("/work/run/web/src/module_{}.c", seq % 211));
        input.set("old_string", file_text(seq, 3000));
        input.set("new_string", file_text(seq + 1, 3200));
        break;
    default:
        name = "Write";
        input.set("file_path", fmt::format("/work/run/web/tests/test_{}.c", seq % 89));
        input.set("content", file_text(seq * 3, 6000));
        break;
    }
    json::Value b = json::Value::object();
    b.set("type", "tool_use");
    b.set("id", id);
    b.set("name", name);
    b.set("input", std::move(input));
    return b;
}

json::Value tool_result(const std::string& id, std::size_t seq, bool fails) {
    json::Value b = json::Value::object();
    b.set("tool_use_id", id);
    b.set("type", "tool_result");
    if (fails) {
        // A failing call whose result is a list of text blocks.
        json::Value list = json::Value::array();
        list.push(text_block(
            fmt::format("Exit code 2\nFAILED unit/{}: expected 4, got 5\n{}", seq % 37, file_text(seq, 1500))));
        list.push(text_block("make: *** [Makefile:31: test] Error 2"));
        b.set("content", std::move(list));
        b.set("is_error", true);
    } else {
        b.set("content", file_text(seq, 12000 + (seq % 7) * 4000));
        b.set("is_error", false);
    }
    return b;
}

json::Value result_event(std::size_t turn) {
    json::Value e = json::Value::object();
    e.set("type", "result");
    e.set("subtype", "success");
    e.set("is_error", false);
    e.set("duration_ms", 91000 + turn * 13);
    e.set("num_turns", 31);
    e.set("result", fmt::format("Turn {} done: the parser handles the empty case now; two tests still fail — "
                                "looking at the fixture next.\nNEXT: tidy the module",
                                turn));
    e.set("session_id", "5f0c1e2a-7d44-4b1e-9a43-0c2d8f6b7e11");
    e.set("total_cost_usd", 0.0431 * static_cast<double>(turn % 9 + 1));
    json::Value per_model = json::Value::object();
    json::Value u = json::Value::object();
    u.set("inputTokens", 1200 + turn);
    u.set("outputTokens", 800 + turn);
    u.set("cacheReadInputTokens", 410000 + turn);
    u.set("cacheCreationInputTokens", 9000);
    u.set("costUSD", 0.0431);
    per_model.set("claude-sonnet-4", std::move(u));
    e.set("modelUsage", std::move(per_model));
    return e;
}

// Turns of about 2 MiB each until `size` bytes are written; the last turn is cut off.
void write_transcript(const fs::path& path, std::size_t size) {
    Out out(path);
    std::size_t seq = 0;
    std::string late;  // a call whose result comes after its turn's result event
    for (std::size_t turn = 1; out.bytes() < size; ++turn) {
        json::Value init = json::Value::object();
        init.set("type", "system");
        init.set("subtype", "init");
        init.set("model", "claude-sonnet-4");
        out.line(init);
        if (!late.empty()) {
            json::Value content = json::Value::array();
            // Every other late result is a failure, whose line shows under the turn before.
            content.push(tool_result(late, seq, turn % 2 == 0));
            out.line(message_event("user", std::move(content), ++seq));
            late.clear();
        }
        if (turn == 1) {
            json::Value content = json::Value::array();
            content.push(text_block("  Work task 0042: make the parser accept an empty input  \n"));
            out.line(message_event("user", std::move(content), ++seq));
        }
        const std::size_t turn_end = out.bytes() + (2u << 20);
        while (out.bytes() < turn_end && out.bytes() < size) {
            json::Value said = json::Value::array();
            said.push(
                text_block(fmt::format("Step {}: reading the module — the café case (naïve input) "
                                       "goes wrong in the lexer.\n\nThen I run the tests.",
                                       seq)));
            out.line(message_event("assistant", std::move(said), ++seq));
            const std::string id = fmt::format("toolu_{:020x}", seq);
            json::Value call = json::Value::array();
            call.push(tool_use(id, seq));
            out.line(message_event("assistant", std::move(call), ++seq));
            json::Value back = json::Value::array();
            back.push(tool_result(id, seq, seq % 11 == 5));
            out.line(message_event("user", std::move(back), ++seq));
            if (seq % 29 == 0)
                out.put("{\"type\":\"rate_limit_event\",\"rate_limit_info\":{\"status\":\"allowed\"}}\n");
        }
        // The turn's last call is answered only in the next turn.
        late = fmt::format("toolu_{:020x}", ++seq);
        json::Value call = json::Value::array();
        call.push(tool_use(late, seq));
        out.line(message_event("assistant", std::move(call), ++seq));
        out.line(result_event(turn));
    }
    // A last turn cut off mid-write.
    json::Value said = json::Value::array();
    said.push(text_block("Picking up where the last turn stopped."));
    out.line(message_event("assistant", std::move(said), ++seq));
    out.put("{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"cut");
}

// ---- a run log ----------------------------------------------------------------------------

void write_log(const fs::path& path, std::size_t size) {
    Out out(path);
    for (std::size_t i = 0; out.bytes() < size; ++i) {
        const std::string stamp = fmt::format("[{:02}:{:02}:{:02}] ", (i / 3600) % 24, (i / 60) % 60, i % 60);
        switch (i % 5) {
        case 0:
            out.put(stamp + fmt::format("iteration {}: turn on claude-sonnet-4 (rung 1 of 3)\n", i % 12 + 1));
            break;
        case 1: out.put(stamp + fmt::format("gate: failed in {} ms — 2 of 318 tests fail\n", 4000 + i % 900)); break;
        case 2:
            // A gate's output: continuation lines without a time.
            out.put(stamp + "gate output:\n" + file_text(i, 2000));
            break;
        case 3:
            out.put(stamp + fmt::format("sweep: {} file(s) changed, commit {:07x} — “naïve” café fix\n", i % 9 + 1,
                                        i * 2654435761u % 0xfffffff));
            break;
        default: out.put(stamp + "model: I will look at the lexer next.\n"); break;
        }
    }
}

std::size_t mebibytes(const char* arg) { return static_cast<std::size_t>(std::strtoul(arg, nullptr, 10)) << 20; }

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string_view(argv[1]) == "transcript") {
            write_transcript(argv[2], mebibytes(argv[3]));
            return 0;
        }
        if (argc == 4 && std::string_view(argv[1]) == "log") {
            write_log(argv[2], mebibytes(argv[3]));
            return 0;
        }
        if (argc != 5) {
            std::cerr << "usage: perf_gen <home> <repo> <tasks> <records>\n"
                         "       perf_gen transcript|log <file> <MiB>\n";
            return 2;
        }
        const fs::path home = argv[1];
        const std::string repo = argv[2];
        const std::size_t n = std::strtoul(argv[3], nullptr, 10);
        const std::size_t m = std::strtoul(argv[4], nullptr, 10);
        for (std::size_t i = 1; i <= n; ++i) {
            const Task t = make_task(i, n);
            // The first task through the store itself, which lays out the tasks tree.
            if (i == 1) {
                taskstore::write_task(home, repo, t);
            } else {
                fsutil::write_file(taskstore::task_path(home, repo, t), task::render(t));
            }
        }
        for (std::size_t i = 0; i < m; ++i) {
            const auto r = make_record(i, repo);
            const fs::path dir = home / "runs" / r.id;
            fs::create_directories(dir);
            fsutil::write_file(dir / "run.json", r.to_json());
        }
    } catch (const Error& e) {
        std::cerr << "error: " << e.message() << "\n";
        return 1;
    }
    return 0;
}
