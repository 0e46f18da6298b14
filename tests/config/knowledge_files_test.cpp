// The bench result and catalogue snapshot loaders: a file is taken whole or not at all.
#include "config/knowledge_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "error.hpp"
#include "support/testenv.hpp"

namespace tolvo::knowledge {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One canary with every key, and the same canary with the three optional texts left out.
const std::string kFullCanary =
    R"({"name": "rename", "passed": false, "status": "exhausted", "verdict": "stalled", "turns": 3,
        "latency_ms": 61000, "input_tokens": 1200, "output_tokens": 300, "tool_calls": 9, "refused": 1,
        "escalations": 0, "error": "rate_limited", "detail": "gave up\nsecond line"})";
const std::string kBareCanary =
    R"({"name": "fix-arith", "passed": true, "status": "passed", "turns": 1, "latency_ms": 4000,
        "input_tokens": 10, "output_tokens": 5, "tool_calls": 2, "refused": 0, "escalations": 0})";

// Builds a result file with two canaries. `passed` is pasted in as raw JSON, so a case can hand
// over `5.0` or a quoted number. `extra` lands between `of` and `canaries` and must end in a comma
// to keep the object well formed. The defaults agree with the canaries: one of the two passed.
std::string bench(const std::string& passed = "1", const std::string& extra = "") {
    return R"({"model": "haiku", "taken_at": "2026-03-01T10:00:00Z", "passed": )" + passed + R"(, "of": 2, )" + extra +
           R"("canaries": [)" + kFullCanary + ", " + kBareCanary + "]}";
}

// Gives each test its own temporary directory. file() uses the same f.json each time, so a second
// call replaces the first text and a path has to be loaded before the next call.
struct Files : ::testing::Test {
    TempDir tmp;
    fs::path file(const std::string& text) {
        fs::path p = tmp / "f.json";
        testing::write(p, text);
        return p;
    }
};

using BenchFiles = Files;

TEST_F(BenchFiles, AValidFileLoadsWithMissingTextsEmpty) {
    // Blank space after the object is accepted; the defect cases further down show that a letter
    // or a second object there is not.
    auto r = load_bench_result(file(bench() + "\n  \n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->model, "haiku");
    EXPECT_EQ(r->taken_at, "2026-03-01T10:00:00Z");
    EXPECT_EQ(r->passed, 1u);
    EXPECT_EQ(r->of, 2u);
    ASSERT_EQ(r->canaries.size(), 2u);
    const CanaryResult& full = r->canaries[0];
    EXPECT_EQ(full.name, "rename");
    EXPECT_EQ(full.verdict, "stalled");
    EXPECT_EQ(full.latency_ms, 61000u);
    EXPECT_EQ(full.refused, 1u);
    EXPECT_EQ(full.error, "rate_limited");
    // The two characters `\n` in the JSON text come back as one real line break.
    EXPECT_EQ(full.detail, "gave up\nsecond line");
    const CanaryResult& bare = r->canaries[1];
    EXPECT_TRUE(bare.passed);
    EXPECT_EQ(bare.verdict, "");
    EXPECT_EQ(bare.error, "");
    EXPECT_EQ(bare.detail, "");
}

TEST_F(BenchFiles, ExtraKeysAnywhereAreIgnored) {
    // `host` stands here twice and still loads, whereas a doubled `model` is a defect: only keys
    // the loader knows have to be unique.
    std::string text = bench("1", R"("host": "box", "host": "again", )");
    // The full canary has 3 turns, so this search first matches in the bare one. Replacing zero
    // characters inserts the extra key in front of the match.
    text.replace(text.find(R"("turns": 1)"), 0, R"("note": [1, 2], )");
    auto r = load_bench_result(file(text));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->canaries[1].turns, 1u);
}

TEST_F(BenchFiles, AnyDefectMakesTheWholeFileAbsent) {
    // The control case: an empty list and a `taken_at` that is no timestamp both load. The short
    // document without its `canaries` key therefore fails below for that key alone.
    ASSERT_TRUE(
        load_bench_result(file(R"({"model": "haiku", "taken_at": "t", "passed": 0, "of": 0, "canaries": []})")));
    // The piece must occur in the text. If it does not, find() gives npos and erase() throws, so
    // an outdated piece cannot quietly leave a valid document behind.
    auto without = [](std::string text, const std::string& piece) {
        text.erase(text.find(piece), piece.size());
        return text;
    };
    std::string null_verdict = bench();
    // The 9 covers `"stalled"` with both quotes. Leaving an optional text out is fine, but writing
    // it as null is a defect.
    null_verdict.replace(null_verdict.find(R"("stalled")"), 9, "null");
    // Counts must be written as plain integers: 5.0 and 1e2 are whole numbers in value but are
    // refused for their form. 4294967296 is 2^32, one more than 32 bits can hold. The invalid byte
    // sits under a key that would otherwise be ignored, so ignored parts have to be valid UTF-8 as
    // well.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"passed as 5.0", bench("5.0")},
        {"passed as 1e2", bench("1e2")},
        {"passed as -1", bench("-1")},
        {"passed past 32 bits", bench("4294967296")},
        {"passed as text", bench(R"("1")")},
        {"model twice", bench("1", R"("model": "opus", )")},
        {"verdict null", null_verdict},
        {"a canary without refused", without(bench(), R"( "refused": 0,)")},
        {"no canaries key", R"({"model": "haiku", "taken_at": "t", "passed": 0, "of": 0})"},
        {"a second object after it", bench() + " {}"},
        {"text after it", bench() + "\nx"},
        {"not JSON", "{model: haiku}"},
        {"cut off", bench().substr(0, 80)},
        {"empty", ""},
        {"an array at the top", "[]"},
        {"invalid UTF-8 in a text", bench("1", "\"x\": \"\xff\", ")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(load_bench_result(file(c.text))) << c.what;
    }
}

TEST_F(BenchFiles, UnreadablePathsAreAbsent) {
    // A directory can be found but not read as a file. It must give the same empty result as a
    // missing path, without an exception.
    fs::create_directories(tmp / "dir.json");
    EXPECT_FALSE(load_bench_result(tmp / "dir.json"));
    EXPECT_FALSE(load_bench_result(tmp / "missing.json"));
    EXPECT_FALSE(load_catalogue(tmp / "dir.json"));
}

TEST_F(BenchFiles, TheWrittenFormReadsBack) {
    BenchResult b;
    b.model = "ollama:gpt-oss:120b";
    b.taken_at = "2026-03-01T10:00:00.5Z";
    b.passed = 1;
    b.of = 1;
    CanaryResult c;
    c.name = "blocked";
    // Passed is true beside the status `exhausted`: both are taken as written, and neither is
    // checked against the other.
    c.passed = true;
    c.status = "exhausted";
    c.verdict = "blocked";
    // This is 2^64 - 1, the largest 64-bit value. Going through a double or a signed integer on
    // the way out or back would change it.
    c.latency_ms = 18446744073709551615u;
    c.detail = "BLOCKED: no token";
    b.canaries = {c};
    const std::string text = b.to_json();
    // These 50 characters fix the two-space indent and put `model` ahead of `taken_at`.
    EXPECT_EQ(text.substr(0, 50), "{\n  \"model\": \"ollama:gpt-oss:120b\",\n  \"taken_at\": ");
    EXPECT_NE(text.back(), '\n');
    // Whole structs are compared, so a field lost by the writer or the reader shows up here,
    // provided its value above differs from the default.
    EXPECT_EQ(load_bench_result(file(text)), b);
}

using CatalogueFiles = Files;

TEST_F(CatalogueFiles, RowsReadAsObjectsOrArraysWithAbsentValues) {
    // The third row is an array, whose values go by position: name, capabilities, context, status,
    // error, pong_ms, pong_ok, tool_call, tool_ms, round_trip. So `900, false, true, 2100, true`
    // sets pong_ms to 900, pong_ok to false, tool_call to true, tool_ms to 2100 and round_trip to
    // true.
    auto r = load_catalogue(file(R"({"taken_at": "2026-03-02T08:00:00Z", "models": [
        {"name": "gemma4:31b", "capabilities": ["tools", "vision"], "context": 131072, "status": "free",
         "pong_ms": 1340, "pong_ok": true, "tool_call": null, "tool_ms": null, "round_trip": null},
        {"name": "big:1t", "capabilities": [], "status": "error", "error": "ollama: 500"},
        ["qwen3:8b", ["tools"], null, "free", "", 900, false, true, 2100, true]
    ]})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->taken_at, "2026-03-02T08:00:00Z");
    ASSERT_EQ(r->models.size(), 3u);
    const ProbeRow& a = r->models[0];
    EXPECT_EQ(a.capabilities, (std::vector<std::string>{"tools", "vision"}));
    EXPECT_EQ(a.context, 131072u);
    EXPECT_EQ(a.pong_ms, 1340u);
    EXPECT_EQ(a.pong_ok, true);
    EXPECT_FALSE(a.tool_call);
    EXPECT_FALSE(a.round_trip);
    const ProbeRow& b = r->models[1];
    EXPECT_EQ(b.error, "ollama: 500");
    // This row leaves the key out, while the first row writes null for its missing values; both
    // forms read as absent.
    EXPECT_FALSE(b.context);
    EXPECT_FALSE(b.pong_ms);
    const ProbeRow& c = r->models[2];
    EXPECT_EQ(c.name, "qwen3:8b");
    EXPECT_FALSE(c.context);
    // A measured false is not the same as no measurement. EXPECT_FALSE would fail here, because
    // the optional does hold a value.
    EXPECT_EQ(c.pong_ok, false);
    EXPECT_EQ(c.tool_ms, 2100u);
    EXPECT_EQ(c.round_trip, true);
}

TEST_F(CatalogueFiles, AnEmptyModelsListIsASnapshotWithoutRows) {
    // `models` comes before `taken_at` here, as the order of keys does not matter. No rows is
    // still a snapshot, unlike the empty result for a defective file.
    auto r = load_catalogue(file(R"({"models": [], "taken_at": "2026-03-02T08:00:00Z"})"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->models.empty());
}

TEST_F(CatalogueFiles, AnyDefectMakesTheWholeSnapshotAbsent) {
    // A sound row with just three keys. Beside a bad row it is not rescued: the snapshot is
    // refused as a whole.
    const std::string row = R"({"name": "m", "capabilities": [], "status": "free"})";
    // 18446744073709551616 is 2^64, one past the largest context. A null error is a defect even
    // though a null context or pong_ms is fine, since an error that is not there is expressed by
    // leaving out its key.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"no taken_at", R"({"models": [)" + row + "]}"},
        {"a row without status", R"({"taken_at": "t", "models": [{"name": "m", "capabilities": []}]})"},
        {"a row naming its status twice",
         R"({"taken_at": "t", "models": [{"name": "m", "capabilities": [], "status": "free", "status": "x"}]})"},
        {"a context past 64 bits",
         R"({"taken_at": "t", "models": [{"name": "m", "capabilities": [], "status": "free", )"
         R"("context": 18446744073709551616}]})"},
        {"a null error", R"({"taken_at": "t", "models": [{"name": "m", "capabilities": [], "status": "error", )"
                         R"("error": null}]})"},
        {"one good row and one bad", R"({"taken_at": "t", "models": [)" + row + R"(, {"name": 1}]})"},
        {"models not a list", R"({"taken_at": "t", "models": {}})"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(load_catalogue(file(c.text))) << c.what;
    }
}

TEST_F(CatalogueFiles, TheWrittenFormLeavesAnEmptyErrorOutAndWritesAbsentValuesAsNull) {
    ProbeRow row;
    row.name = "gemma4:31b";
    row.capabilities = {"tools"};
    row.status = "not_included";
    Catalogue snapshot{"2026-03-02T08:00:00Z", {row}};
    // The complete text is compared, which fixes key order, indent and the null for each absent
    // value. Nothing stands between `status` and `pong_ms`, because the loader would refuse a null
    // error there.
    EXPECT_EQ(snapshot.to_json(),
              "{\n"
              "  \"taken_at\": \"2026-03-02T08:00:00Z\",\n"
              "  \"models\": [\n"
              "    {\n"
              "      \"name\": \"gemma4:31b\",\n"
              "      \"capabilities\": [\n"
              "        \"tools\"\n"
              "      ],\n"
              "      \"context\": null,\n"
              "      \"status\": \"not_included\",\n"
              "      \"pong_ms\": null,\n"
              "      \"pong_ok\": null,\n"
              "      \"tool_call\": null,\n"
              "      \"tool_ms\": null,\n"
              "      \"round_trip\": null\n"
              "    }\n"
              "  ]\n"
              "}");
    snapshot.models[0].status = "error";
    snapshot.models[0].error = "ollama: bad gateway";
    // Once set, the error gets its line directly after the status.
    EXPECT_NE(snapshot.to_json().find("\"status\": \"error\",\n      \"error\": \"ollama: bad gateway\",\n"),
              std::string::npos);
    EXPECT_EQ(load_catalogue(file(snapshot.to_json())), snapshot);
}

TEST_F(CatalogueFiles, ASnapshotIsWrittenAsItsDaysFileReplacingThatDaysOne) {
    const fs::path knowledge = tmp / "knowledge";
    const Catalogue first{"2026-03-02T08:00:00Z", {}};
    const fs::path path = write_catalogue(knowledge, "2026-03-02", first);
    EXPECT_EQ(path, knowledge / "ollama/catalogue/2026-03-02.json");
    EXPECT_EQ(testing::read(path), first.to_json());

    // The row is filled by position: no capabilities, no context, status `free`, an empty error, 5
    // ms, a good pong, and three absent values at the end.
    const Catalogue second{"2026-03-02T09:30:00Z", {ProbeRow{"m", {}, {}, "free", "", 5, true, {}, {}, {}}}};
    EXPECT_EQ(write_catalogue(knowledge, "2026-03-02", second), path);
    EXPECT_EQ(load_catalogue(path), second);
    // One entry is left after two writes, so replacing the day's file leaves no temporary or
    // backup file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

    // A directory that cannot be made fails with the system's word alone; a file that cannot
    // be written names itself.
    testing::write(tmp / "blocked/ollama", "a file where a directory should be");
    try {
        write_catalogue(tmp / "blocked", "2026-03-02", first);
        FAIL();
    } catch (const IoError& e) {
        EXPECT_EQ(e.chain().size(), 1u) << e.message();
    }
    // A directory with something in it takes the day's file name. The parent directory is there,
    // so the failure comes from writing the file and not from making directories.
    fs::create_directories(knowledge / "ollama/catalogue/2026-03-03.json/inside");
    try {
        write_catalogue(knowledge, "2026-03-03", first);
        FAIL();
    } catch (const IoError& e) {
        EXPECT_EQ(e.chain().front(), "writing " + (knowledge / "ollama/catalogue/2026-03-03.json").string());
    }
}

}  // namespace
}  // namespace tolvo::knowledge
