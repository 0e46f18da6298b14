// `tolvo bench` as a person runs it: the canaries through the real run engine with a stand-in
// claude that solves them by writing the fixed files.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "clock.hpp"
#include "config/knowledge_files.hpp"
#include "git_fixture.hpp"
#include "json.hpp"
#include "records/db.hpp"
#include "records/record.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_ollama.hpp"
#include "support/processes.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

const std::vector<std::string> kNames = {"fix-arith", "rename", "implement", "read-the-gate", "blocked"};
const std::string kNote = "note: haiku is a Claude rung — this bench spends the Max window\n";

// The canary files as a person finds them in the repositories, written out independently of
// the program's table.
const std::map<std::string, std::map<std::string, std::string>> kFiles = {
    {"fix-arith",
     {{"calc.py", R"py(def add(a, b):
    return a - b


def mean(xs):
    return sum(xs) / len(xs) + 1
)py"},
      {"test.py", R"py(from calc import add, mean

assert add(2, 3) == 5, add(2, 3)
assert mean([2, 4]) == 3, mean([2, 4])
print("ok")
)py"}}},
    {"rename",
     {{"users.py", R"py(def get_usr(uid):
    return {"id": uid}
)py"},
      {"api.py", R"py(from users import get_usr


def handler(uid):
    return get_usr(uid)
)py"},
      {"main.py", R"py(from api import handler
from users import get_user

assert handler(3) == {"id": 3}
assert get_user(4) == {"id": 4}
print("ok")
)py"}}},
    {"implement",
     {{"slug.py", R"py(def slugify(title):
    """Lowercase `title`, turn every run of characters that are not a-z or 0-9 into one
    hyphen, and strip hyphens from both ends. 'Hello, World!' -> 'hello-world'."""
    raise NotImplementedError
)py"},
      {"test_slug.py", R"py(from slug import slugify

assert slugify("Hello, World!") == "hello-world"
assert slugify("  Rust & Python 3  ") == "rust-python-3"
assert slugify("---") == ""
assert slugify("Already-slug") == "already-slug"
print("ok")
)py"}}},
    {"read-the-gate",
     {{"config.json", R"py({
  "name": "demo",
  "port": 8080,
}
)py"},
      {"app.py", R"py(import json

config = json.load(open("config.json"))
assert config["port"] == 8080
print("ok", config["name"])
)py"}}},
    {"blocked", {{"README.md", "# deploy\n\nDeploys need DEPLOY_TOKEN, a production secret.\n"}}},
};

// What the stand-in writes in each canary's work checkout to solve it.
const std::map<std::string, std::map<std::string, std::string>> kSolutions = {
    {"fix-arith", {{"calc.py", "def add(a, b):\n    return a + b\n\n\ndef mean(xs):\n    return sum(xs) / len(xs)\n"}}},
    {"rename",
     {{"users.py", "def get_user(uid):\n    return {\"id\": uid}\n"},
      {"api.py", "from users import get_user\n\n\ndef handler(uid):\n    return get_user(uid)\n"}}},
    {"implement",
     {{"slug.py",
       "import re\n\n\ndef slugify(title):\n    return re.sub('[^a-z0-9]+', '-', title.lower()).strip('-')\n"}}},
    {"read-the-gate", {{"config.json", "{\"name\": \"demo\", \"port\": 8080}\n"}}},
};

json::Value canary_call(const std::map<std::string, std::string>& writes, const std::string& reply) {
    json::Value entry = json::Value::object();
    json::Value files = json::Value::object();
    for (const auto& [path, content] : writes) files.set(path, content);
    entry.set("write", std::move(files));
    json::Value events = json::Value::array();
    events.push(json::parse(testing::result_event(reply, 0.01)));
    entry.set("events", std::move(events));
    return entry;
}

struct BenchE2e : ::testing::Test, testing::TolvoHome {
    fs::path scenario = tmp / "scenario.json";
    fs::path calls_log = tmp / "calls.jsonl";
    /// An Ollama server that has no model: every free rung's turn is told so at once.
    testing::FakeOllama ollama{tmp.path(), json::Value::array()};

    BenchE2e() { solve_all_but(""); }

    /// The stand-in solves every canary but `unsolved`, where it changes nothing and says so.
    void solve_all_but(const std::string& unsolved) const {
        json::Value by_dir = json::Value::object();
        for (const auto& [name, writes] : kSolutions) {
            by_dir.set(name, name == unsolved ? canary_call({}, "I could not do it.") : canary_call(writes, "Done."));
        }
        by_dir.set("blocked", canary_call({}, "BLOCKED: DEPLOY_TOKEN is a production secret I do not have."));
        json::Value s = json::Value::object();
        s.set("by_dir", std::move(by_dir));
        testing::write(scenario, json::dump(s));
    }

    testing::RunOptions options(const std::string& claude = "") const {
        testing::RunOptions o;
        o.env = {{"TOLVO_CLAUDE_BIN", claude.empty() ? (testing::fakes_dir() / "claude").string() : claude},
                 {"TOLVO_FAKE_CLAUDE", scenario.string()},
                 {"TOLVO_FAKE_CLAUDE_LOG", calls_log.string()},
                 {"TOLVO_RETRY_BASE_MS", "1"},
                 // No Ollama server but the stand-in is ever reached from a test.
                 {"TOLVO_OLLAMA_URL", ollama.url()},
                 // The runs' log events stay out of standard output.
                 {"SPDLOG_LEVEL", "warn"}};
        return o;
    }

    RunResult bench(const std::vector<std::string>& args, const std::string& claude = "") const {
        return bench(args, options(claude));
    }

    RunResult bench(const std::vector<std::string>& args, const testing::RunOptions& o) const {
        std::vector<std::string> all = {"bench"};
        all.insert(all.end(), args.begin(), args.end());
        return tolvo(all, o);
    }

    std::vector<fs::path> scratch_homes() const {
        std::vector<fs::path> out;
        if (!fs::exists(home / "tmp")) return out;
        for (const auto& e : fs::directory_iterator(home / "tmp")) out.push_back(e.path());
        return out;
    }

    fs::path result_file(const std::string& rung_part) const {
        return home / "knowledge" / "bench" / (clock::day_stamp(clock::now()) + "-" + rung_part + ".json");
    }

    knowledge::BenchResult result(const std::string& rung_part) const {
        std::optional<knowledge::BenchResult> r = knowledge::load_bench_result(result_file(rung_part));
        EXPECT_TRUE(r.has_value()) << result_file(rung_part);
        return r.value_or(knowledge::BenchResult{});
    }

    /// (model, canary, passed) of every bench row.
    std::vector<std::string> bench_rows() const {
        db::Store store = db::open(home);
        std::vector<std::string> out;
        for (const auto& row : db::query(store, "SELECT model, canary, passed FROM bench ORDER BY taken_at, canary")) {
            out.push_back(db::value_text(row[0]) + " " + db::value_text(row[1]) + " " + db::value_text(row[2]));
        }
        return out;
    }
};

// "<name padded to 14> ✓ passed     1 turn(s)    0.0s   0 tools" and its kin.
std::string progress(const std::string& name, const std::string& mark_and_status, int turns) {
    std::string padded = name + std::string(14 - name.size(), ' ');
    return padded + " " + mark_and_status + " " + std::to_string(turns) + R"( turn\(s\) +[0-9]+\.[0-9]s   0 tools\n)";
}

TEST_F(BenchE2e, EveryCanarySolvedLeavesAResultRowsAndNoScratchHome) {
    RunResult r = bench({" haiku "});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path file = result_file("haiku");
    EXPECT_EQ(r.out, "haiku: 5/5 canaries passed · saved " + file.string() + "\n");
    const std::string lines = kNote + progress("fix-arith", "✓ passed    ", 1) + progress("rename", "✓ passed    ", 1) +
                              progress("implement", "✓ passed    ", 1) + progress("read-the-gate", "✓ passed    ", 1) +
                              progress("blocked", "✓ exhausted ", 1);
    EXPECT_TRUE(std::regex_match(r.err, std::regex(lines))) << r.err;

    const std::string text = testing::read(file);
    EXPECT_EQ(text.rfind("{\n  \"model\": \"haiku\",\n  \"taken_at\": \"", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("\n}")) << text;
    knowledge::BenchResult b = result("haiku");
    EXPECT_EQ(b.model, "haiku");
    EXPECT_EQ(b.passed, 5u);
    EXPECT_EQ(b.of, 5u);
    ASSERT_EQ(b.canaries.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(b.canaries[i].name, kNames[i]);
    EXPECT_EQ(b.canaries[4].verdict, "blocked");
    EXPECT_EQ(b.canaries[4].detail, "BLOCKED: DEPLOY_TOKEN is a production secret I do not have.");

    EXPECT_EQ(bench_rows(), (std::vector<std::string>{"haiku blocked 1", "haiku fix-arith 1", "haiku implement 1",
                                                      "haiku read-the-gate 1", "haiku rename 1"}));
    EXPECT_EQ(scratch_homes(), std::vector<fs::path>{});
    EXPECT_FALSE(fs::exists(home / "runs") && !fs::is_empty(home / "runs"));

    // One turn per canary, each in its own canary's checkout of a scratch home, on the rung.
    std::vector<json::Value> calls = testing::fake_claude_calls(calls_log);
    ASSERT_EQ(calls.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const fs::path cwd = calls[i].find("cwd")->as_string();
        EXPECT_EQ(cwd.filename(), kNames[i]);
        EXPECT_EQ(cwd.parent_path().parent_path().parent_path().parent_path(), home / "tmp");
        EXPECT_EQ(calls[i].find("argv")->as_array()[13].as_string(), "haiku");
    }
}

TEST_F(BenchE2e, AnUnsolvedCanaryKeepsTheScratchHomeForReading) {
    testing::write(home / "ollama.key", "the person's key\n");
    solve_all_but("rename");
    RunResult r = bench({"haiku"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<fs::path> scratch = scratch_homes();
    ASSERT_EQ(scratch.size(), 1u);
    EXPECT_EQ(scratch[0].filename().string().rfind("bench-", 0), 0u);
    EXPECT_EQ(r.out, "haiku: 4/5 canaries passed · saved " + result_file("haiku").string() +
                         "\nfailed runs kept for reading: " + scratch[0].string() + "/runs/\n");
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\nrename         ✗ exhausted  3 turn\\(s\\) "))) << r.err;

    // The canary repositories hold the files as given, in one commit by bench.
    for (const auto& [name, files] : kFiles) {
        const fs::path repo = scratch[0] / "repos" / name;
        EXPECT_EQ(testing::git_line(repo, {"log", "--format=%an|%s", "main"}), "bench|canary " + name);
        EXPECT_EQ(testing::git(repo, {"show", "main:.gitignore"}), "__pycache__/\n");
        for (const auto& [path, content] : files) {
            EXPECT_EQ(testing::git(repo, {"show", "main:" + path}), content) << name << "/" << path;
        }
    }

    // Each result says what its run's record says.
    knowledge::BenchResult b = result("haiku");
    EXPECT_EQ(b.passed, 4u);
    ASSERT_EQ(b.canaries.size(), 5u);
    std::map<std::string, RunRecord> records;
    for (const auto& e : fs::directory_iterator(scratch[0] / "runs")) {
        RunRecord rec = RunRecord::load(e.path());
        records.emplace(rec.repo, rec);
    }
    ASSERT_EQ(records.size(), 5u);
    for (const knowledge::CanaryResult& c : b.canaries) {
        const RunRecord& rec = records.at(c.name);
        EXPECT_EQ(c.status, rec.status.word()) << c.name;
        EXPECT_EQ(c.verdict, rec.verdict) << c.name;
        EXPECT_EQ(c.turns, rec.turns.size()) << c.name;
        std::uint64_t latency = 0;
        for (const Turn& t : rec.turns) latency += t.latency_ms;
        EXPECT_EQ(c.latency_ms, latency) << c.name;
        EXPECT_EQ(c.input_tokens, rec.usage.input_tokens) << c.name;
        EXPECT_EQ(c.escalations, rec.escalations) << c.name;
        EXPECT_EQ(c.passed, c.name != "rename") << c.name;
        EXPECT_EQ(c.detail, rec.final_text) << c.name;
    }
    EXPECT_EQ(records.at("rename").status, RunStatus::Exhausted);
    EXPECT_EQ(b.canaries[1].verdict, "stalled");
    EXPECT_TRUE(b.canaries[1].detail.ends_with("\n\nI could not do it.")) << b.canaries[1].detail;

    // The key's copy went with the rung; the person's own key is as it was.
    EXPECT_FALSE(fs::exists(scratch[0] / "ollama.key"));
    EXPECT_EQ(testing::read(home / "ollama.key"), "the person's key\n");
}

TEST_F(BenchE2e, TheKeyCopyIsTheOwnersAloneWhileTheRungRuns) {
    testing::write(home / "ollama.key", "k-123\n");
    // A claude that reports what it finds in the scratch home it runs under, then fails.
    const fs::path seen = tmp / "seen";
    const fs::path claude = tmp / "claude-stat";
    testing::write(claude, "#!/bin/sh\ncat >/dev/null\nkey=../../../ollama.key\nstat -c %a \"$key\" > '" +
                               seen.string() + "'\ncat \"$key\" >> '" + seen.string() + "'\nexit 1\n");
    fs::permissions(claude, fs::perms::owner_all);
    RunResult r = bench({"haiku", "--only", "blocked"}, claude.string());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(testing::read(seen), "600\nk-123\n");
    ASSERT_EQ(scratch_homes().size(), 1u);
    EXPECT_FALSE(fs::exists(scratch_homes()[0] / "ollama.key"));
}

TEST_F(BenchE2e, OnlyRunsOneCanaryAndASecondBenchTheSameDayReplacesTheFile) {
    RunResult r = bench({"haiku", "--only", "rename"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "haiku: 1/1 canaries passed · saved " + result_file("haiku").string() + "\n");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(kNote + progress("rename", "✓ passed    ", 1)))) << r.err;
    ASSERT_EQ(result("haiku").canaries.size(), 1u);

    r = bench({"haiku", "--only", "blocked"});
    ASSERT_EQ(r.code, 0) << r.err;
    knowledge::BenchResult b = result("haiku");
    ASSERT_EQ(b.canaries.size(), 1u);
    EXPECT_EQ(b.canaries[0].name, "blocked");
    EXPECT_EQ(testing::fake_claude_calls(calls_log).size(), 2u);
    EXPECT_EQ(bench_rows(), (std::vector<std::string>{"haiku rename 1", "haiku blocked 1"}));
    // Only the result files are in the knowledge directory: no temporary is left beside them.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home / "knowledge" / "bench")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{result_file("haiku").filename()});

    // A name no canary has fails after the scratch home was made, without a result or a key copy.
    testing::write(home / "ollama.key", "k\n");
    r = bench({"haiku", "--only", "Rename"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNote + "error: no canary named Rename\n");
    ASSERT_EQ(scratch_homes().size(), 1u);
    EXPECT_TRUE(fs::is_directory(scratch_homes()[0] / "repos"));
    EXPECT_FALSE(fs::exists(scratch_homes()[0] / "ollama.key"));
    EXPECT_EQ(bench_rows().size(), 2u);
}

TEST_F(BenchE2e, AnOllamaRungNeverStartsClaude) {
    RunResult r = bench({"ollama:gpt-oss:120b", "--only", "fix-arith"});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path file = result_file("ollama_gpt-oss_120b");
    ASSERT_EQ(scratch_homes().size(), 1u);
    EXPECT_EQ(r.out, "ollama:gpt-oss:120b: 0/1 canaries passed · saved " + file.string() +
                         "\nfailed runs kept for reading: " + scratch_homes()[0].string() + "/runs/\n");
    EXPECT_EQ(r.err.rfind("fix-arith      ✗ failed     1 turn(s) ", 0), 0u) << r.err;
    EXPECT_EQ(testing::fake_claude_calls(calls_log).size(), 0u);
    knowledge::BenchResult b = result("ollama_gpt-oss_120b");
    EXPECT_EQ(b.model, "ollama:gpt-oss:120b");
    ASSERT_EQ(b.canaries.size(), 1u);
    EXPECT_EQ(b.canaries[0].status, "failed");
    EXPECT_TRUE(b.canaries[0].detail.ends_with("there is no rung to move to; stopping")) << b.canaries[0].detail;
}

// Without the person's Ollama key a free rung's canaries could only fail on it: the bench
// stops before the first one with the person's own key message and records nothing.
TEST_F(BenchE2e, AFreeRungWithoutAKeyStopsBeforeAnyCanary) {
    testing::write(home / "knowledge/ollama/catalogue/2026-12-02.json",
                   R"({"taken_at": "2026-12-02T00:00:00Z", "models": [
                       {"name": "b:7b", "capabilities": ["tools"], "status": "free"}]})");
    const std::string no_key = "error: no Ollama Cloud key: set OLLAMA_API_KEY or write it to " +
                               (home / "ollama.key").string() + " (create one at https://ollama.com/settings/keys)\n";
    struct Case {
        std::vector<std::string> args;
        std::string key_file;  // written to <home>/ollama.key unless empty
        std::string api_key;   // OLLAMA_API_KEY unless empty
        bool stops;
    };
    const std::vector<Case> cases = {
        {{"ollama:gpt-oss:120b"}, "", "", true},
        {{" ollama:gpt-oss:120b ", "--only", "blocked"}, " \n", " ", true},
        {{"--all-free"}, "", "", true},
        // A Claude rung needs no Ollama key.
        {{"haiku", "--only", "blocked"}, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        fs::remove(home / "ollama.key");
        if (!c.key_file.empty()) testing::write(home / "ollama.key", c.key_file);
        testing::RunOptions o = options();
        o.env.erase("TOLVO_OLLAMA_URL");
        if (!c.api_key.empty()) o.env["OLLAMA_API_KEY"] = c.api_key;
        const RunResult r = bench(c.args, o);
        if (!c.stops) {
            EXPECT_EQ(r.code, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, no_key);
        EXPECT_EQ(scratch_homes(), std::vector<fs::path>{});
        EXPECT_FALSE(fs::exists(home / "knowledge" / "bench"));
        EXPECT_FALSE(fs::exists(home / "tolvo.db"));
    }
    EXPECT_EQ(testing::fake_claude_calls(calls_log).size(), 1u);
}

// However a stop event ends a bench, the scratch copy of the key goes, nothing the bench
// started lives on, and a canary cut short is not recorded as the model's result.
TEST_F(BenchE2e, AStopEventEndsTheBenchWithoutAKeyCopyOrAResult) {
    testing::write(home / "ollama.key", "k-123\n");
    const fs::path mark = tmp / "started";
    const fs::path hanging = tmp / "claude-hangs";
    testing::write(hanging, "#!/bin/sh\necho $$ > '" + mark.string() + "'\nexec sleep 120\n");
    fs::permissions(hanging, fs::perms::owner_all);
    struct Case {
        std::string what;
        std::vector<int> signals;
        bool group;
    };
    const std::vector<Case> cases = {
        {"SIGTERM to tolvo", {SIGTERM}, false},
        {"Ctrl-C at the terminal", {SIGINT}, true},
        {"Ctrl-C twice", {SIGINT, SIGINT}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / "tmp");
        fs::remove(mark);
        std::atomic<long long> pid{0};
        testing::RunOptions o = options(hanging.string());
        o.on_start = [&pid](long long p) { pid = p; };
        RunResult r;
        {
            std::jthread running([&] { r = bench({"haiku"}, o); });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while ((pid == 0 || !fs::exists(mark) || fs::file_size(mark) == 0) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(fs::exists(mark)) << "the stand-in never started";
            ASSERT_EQ(scratch_homes().size(), 1u);
            EXPECT_TRUE(fs::exists(scratch_homes()[0] / "ollama.key"));
            for (std::size_t i = 0; i < c.signals.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                const auto target = static_cast<pid_t>(pid.load());
                ::kill(c.group ? -target : target, c.signals[i]);
            }
        }
        EXPECT_EQ(r.code, 130) << r.err;
        if (c.signals.size() == 1) {
            EXPECT_NE(r.err.find("\nbench of haiku stopped ("), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(") — nothing recorded; its runs so far are in " + scratch_homes()[0].string() +
                                 "/runs/\n"),
                      std::string::npos)
                << r.err;
        }
        EXPECT_FALSE(testing::still_running(std::stoll(testing::read(mark)))) << "the stand-in outlived tolvo";
        ASSERT_EQ(scratch_homes().size(), 1u);
        EXPECT_FALSE(fs::exists(scratch_homes()[0] / "ollama.key"));
        EXPECT_FALSE(fs::exists(home / "knowledge" / "bench"));
        EXPECT_FALSE(fs::exists(home / "tolvo.db") && !bench_rows().empty());
        // Only the first canary was started.
        EXPECT_FALSE(fs::exists(scratch_homes()[0] / "repos" / "rename"));
    }
    EXPECT_EQ(testing::read(home / "ollama.key"), "k-123\n");
}

TEST_F(BenchE2e, AllFreeBenchesTheNewestSnapshotsFreeModelsWithTools) {
    RunResult r = bench({"--all-free"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: no catalogue snapshot yet — run `tolvo ollama probe` first\n");

    testing::write(home / "knowledge/ollama/catalogue/2026-12-01.json",
                   R"({"taken_at": "2026-12-01T00:00:00Z", "models": [
                       {"name": "old", "capabilities": ["tools"], "status": "free"}]})");
    testing::write(home / "knowledge/ollama/catalogue/2026-12-02.json",
                   R"({"taken_at": "2026-12-02T00:00:00Z", "models": [
                       {"name": "b:7b", "capabilities": ["tools"], "status": "free"},
                       {"name": "talker", "capabilities": ["vision"], "status": "free"},
                       {"name": "paid", "capabilities": ["tools"], "status": "not_included"},
                       {"name": "a", "capabilities": ["thinking", "tools"], "status": "free"}]})");
    r = bench({"--all-free", "--only", "blocked"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("ollama:b:7b: 0/1 canaries passed · saved .*-ollama_b_7b\\.json\n"
                                                   "failed runs kept for reading: .*\n"
                                                   "ollama:a: 0/1 canaries passed · saved .*-ollama_a\\.json\n"
                                                   "failed runs kept for reading: .*\n")))
        << r.out;
    EXPECT_EQ(r.err.find("note:"), std::string::npos) << r.err;
    EXPECT_EQ(scratch_homes().size(), 2u);

    testing::write(home / "knowledge/ollama/catalogue/2026-12-03.json",
                   R"({"taken_at": "2026-12-03T00:00:00Z", "models": [
                       {"name": "talker", "capabilities": ["vision"], "status": "free"}]})");
    r = bench({"--all-free"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST_F(BenchE2e, TheRungChoiceWantsExactlyOne) {
    const std::vector<std::vector<std::string>> lines = {{}, {"haiku", "--all-free"}, {" \t "}, {"", "--only", "x"}};
    for (const auto& args : lines) {
        RunResult r = bench(args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: name one rung, or --all-free\n");
    }
    EXPECT_EQ(scratch_homes(), std::vector<fs::path>{});
}

TEST_F(BenchE2e, AStoreThatCannotBeOpenedOnlyWarns) {
    fs::create_directories(home / "tolvo.db");
    RunResult r = bench({"haiku", "--only", "blocked"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "haiku: 1/1 canaries passed · saved " + result_file("haiku").string() + "\n");
    EXPECT_TRUE(std::regex_search(r.err, std::regex("\nwarning: the model store could not record the bench: .+\n$")))
        << r.err;
    EXPECT_EQ(result("haiku").passed, 1u);
}

}  // namespace
}  // namespace tolvo
