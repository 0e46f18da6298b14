/*
 * Pins down the run record and the functions around its directory: JSON text to RunRecord and
 * back, status words, saving and loading, logs, listings, usage sums and report lines. Many cases
 * start from kGolden, a full record that must come back byte for byte, or from minimal, which
 * holds just the required keys and takes extra members spliced in. Failures to load are turned
 * into text so that they can be compared in tables. Listing tests mostly write run.json by hand,
 * in layouts the record's own writer does not produce.
 */
#include "records/record.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "clock.hpp"
#include "error.hpp"
#include "json.hpp"
#include "records/record_dir.hpp"
#include "support/logcapture.hpp"
#include "support/testenv.hpp"

namespace fs = std::filesystem;
using tolvo::RunMode;
using tolvo::RunRecord;
using tolvo::RunStatus;
using tolvo::Turn;
using tolvo::Usage;
using tolvo::testing::TempDir;
namespace record = tolvo::record;

namespace {

// Every field set, both turn shapes (with and without the window keys), escapes and the
// number forms the writer must keep.
const std::string kGolden = R"({
  "id": "0123456789abcdef",
  "repo": "halvorn",
  "mode": "task",
  "prompt": "fix the \"parser\" \\ now\ttab\u001f — done",
  "gate": "cargo test",
  "branch": "tolvo",
  "model": "sonnet",
  "start_model": "ollama:gemma4:31b",
  "route": "bucket bug/small; learned 0.8",
  "status": "exhausted",
  "iteration": 3,
  "cost_usd": 0.00004,
  "commits": 2,
  "pushed": true,
  "detail": "out of iterations",
  "created_at": "2026-12-17T04:46:05.250Z",
  "ended_at": "2026-12-17T05:00:00Z",
  "pid": 4242,
  "pid_started": "Thu Dec 17 04:46:05 2026",
  "remote_pushed": true,
  "pr_url": "https://example.invalid/pr/1",
  "task": "0007",
  "task_kind": "bug",
  "task_effort": "small",
  "escalations": 1,
  "context_pressure_turns": 0,
  "verdict": "stalled",
  "final_text": "line one\nline two/3",
  "next_filed": [
    "0008",
    "0009"
  ],
  "subtasks_filed": [],
  "usage": {
    "input_tokens": 1200,
    "output_tokens": 340,
    "cache_read_tokens": 18446744073709551615,
    "cache_creation_tokens": 0,
    "list_usd": 1e-7
  },
  "turns": [
    {
      "n": 1,
      "model": "ollama:gemma4:31b",
      "cost_usd": 0.0,
      "ok": true,
      "gate": "fail",
      "commits": 1,
      "usage": {
        "input_tokens": 0,
        "output_tokens": 0,
        "cache_read_tokens": 0,
        "cache_creation_tokens": 0,
        "list_usd": 0.0
      },
      "context_pressure": false,
      "vendor": "ollama",
      "latency_ms": 1500,
      "tool_calls": 4,
      "refused": 1,
      "error": ""
    },
    {
      "n": 2,
      "model": "sonnet",
      "cost_usd": 1000000000000000.0,
      "ok": false,
      "gate": "pass",
      "commits": 2,
      "usage": {
        "input_tokens": 5,
        "output_tokens": 6,
        "cache_read_tokens": 7,
        "cache_creation_tokens": 8,
        "list_usd": 1e16
      },
      "context_pressure": true,
      "vendor": "claude",
      "latency_ms": 18446744073709551615,
      "tool_calls": 0,
      "refused": 0,
      "error": "transport",
      "window_5h": 0.5,
      "window_7d": 1.5e-7,
      "resets_5h": 1767225600,
      "resets_7d": -1
    }
  ],
  "claude_pid": 4243,
  "claude_pid_started": "Thu Dec 17 04:47:00 2026"
})";

::testing::AssertionResult starts_with(const std::string& got, const std::string& prefix) {
    // Returns an AssertionResult, not a bool, so that a failed check prints both strings.
    if (got.starts_with(prefix)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << got << "\" does not start with \"" << prefix << "\"";
}

// Gives the parser's message, or "loaded" when the text is accepted, so that one string can hold
// either outcome. Only ParseError is caught; another exception leaves the helper and fails the
// test.
std::string load_error(const std::string& text) {
    try {
        RunRecord::from_json(text);
    } catch (const tolvo::json::ParseError& e) {
        return e.what();
    }
    return "loaded";
}

// A minimal valid record with `extra` spliced in after the required keys.
std::string minimal(const std::string& extra = "") {
    // `extra` comes straight after the last value, so it has to start with a comma when it is not
    // empty.
    return R"({"id":"0123456789abcdef","repo":"r","mode":"prompt","prompt":"p","gate":"g",)"
           R"("branch":"tolvo","model":"sonnet","status":"running","created_at":"2026-01-01T00:00:00Z")" +
           extra + "}";
}

TEST(RunRecordJson, GoldenRoundTripsByteForByte) {
    RunRecord rec = RunRecord::from_json(kGolden);
    // Comparing text pins what comparing records would miss: the order of keys, the indentation
    // and the number forms, such as 0.00004 written plainly but 1e-7 with an exponent.
    EXPECT_EQ(rec.to_json(), kGolden);

    EXPECT_EQ(rec.cost_usd, 0.00004);
    // This is the largest 64-bit value. Read through a double it would be rounded to the next
    // power of two, so the match shows that integers keep their exact value.
    EXPECT_EQ(rec.usage.cache_read_tokens, 18446744073709551615ull);
    ASSERT_EQ(rec.turns.size(), 2u);
    EXPECT_FALSE(rec.turns[0].window_5h.has_value());
    EXPECT_EQ(rec.turns[1].resets_7d, -1);
    // The dash stays as raw UTF-8 bytes in the JSON, while the control character 0x1f is written
    // as an escape. The spaces after \x1f and \x94 also matter here, as a C++ hex escape runs on
    // for as long as hex digits follow.
    EXPECT_EQ(rec.prompt, "fix the \"parser\" \\ now\ttab\x1f \xE2\x80\x94 done");
    EXPECT_EQ(rec.pid, 4242u);
}

TEST(RunRecordJson, SaveWritesThroughTemporaryAndLoadReadsBack) {
    TempDir tmp;
    RunRecord rec = RunRecord::from_json(kGolden);
    // A temporary left by an interrupted save must neither stop the next save nor survive it.
    tolvo::testing::write(tmp / "run.json.tmp", "stale leftover");
    rec.save(tmp.path());
    EXPECT_EQ(tolvo::testing::read(tmp / "run.json"), kGolden);
    EXPECT_FALSE(fs::exists(tmp / "run.json.tmp"));
    EXPECT_EQ(RunRecord::load(tmp.path()), rec);
}

TEST(RunRecordJson, SaveIntoMissingDirectoryNamesTheTemporary) {
    TempDir tmp;
    RunRecord rec = RunRecord::from_json(minimal());
    try {
        rec.save(tmp / "missing");
        FAIL() << "saved into a missing directory";
    } catch (const tolvo::Error& e) {
        // The front of the chain is the outermost context. It names the temporary because that is
        // the file the save tries to write first.
        EXPECT_EQ(e.chain().front(), "writing " + (tmp / "missing" / "run.json.tmp").string());
    }
}

TEST(RunRecordJson, LoadFailuresNameTheFile) {
    TempDir tmp;
    auto reading = [&](const std::string& bytes) {
        // An empty argument writes nothing, so reading("") tests the missing file. This case has
        // to run first, before another one has created run.json.
        if (!bytes.empty()) tolvo::testing::write(tmp / "run.json", bytes);
        try {
            RunRecord::load(tmp.path());
        } catch (const tolvo::json::ParseError& e) {
            // Text that was read but does not parse gives its own message with a prefix, and a
            // failed read gives the outermost context. The results therefore show which stage
            // refused the file.
            return std::string("parse: ") + e.what();
        } catch (const tolvo::Error& e) {
            return e.chain().front();
        }
        return std::string("loaded");
    };
    EXPECT_EQ(reading(""), "reading " + (tmp / "run.json").string());
    // The first 20 characters end inside the id, and then comes 0xFF, a byte that cannot occur in
    // UTF-8. It counts as a failure to read, so the encoding is checked before any parsing.
    EXPECT_EQ(reading(minimal().substr(0, 20) + "\xFF\"}"), "reading " + (tmp / "run.json").string());
    EXPECT_EQ(reading(" "),
              "parse: syntax error while parsing value - unexpected end of input; "
              "expected '[', '{', or a literal at line 1 column 1");
}

// One record never costs a listing more than its bound, and a FIFO never stalls it.
TEST(RunRecordJson, LoadReadsOnlyABoundedRegularFile) {
    TempDir tmp;
    const auto cause = [&] {
        try {
            RunRecord::load(tmp.path());
        } catch (const tolvo::Error& e) {
            // Joins the outermost context with the innermost cause, as the file name is in the
            // first and the reason in the last.
            return e.chain().front() + ": " + e.chain().back();
        }
        return std::string("loaded");
    };
    const std::string reading = "reading " + (tmp / "run.json").string() + ": ";
    std::string big = minimal();
    // Puts the padding before the closing brace, so the text stays valid JSON with one unknown
    // key. Its size is then the only thing that can make the load fail.
    big.insert(big.size() - 1, ",\"pad\":\"" + std::string(RunRecord::kMaxBytes, 'x') + "\"");
    tolvo::testing::write(tmp / "run.json", big);
    EXPECT_EQ(cause(), reading + "larger than 16 MiB");
    std::filesystem::remove(tmp / "run.json");
    // Opening a FIFO for reading normally blocks until a writer comes, so the load has to find out
    // what it is without waiting.
    ASSERT_EQ(::mkfifo((tmp / "run.json").c_str(), 0600), 0);
    EXPECT_EQ(cause(), reading + "not a regular file");
    std::filesystem::remove(tmp / "run.json");
    // The link leads to a device that never ends. The target is what gets judged, not the link,
    // and no size check could help with a source that reports no length.
    std::filesystem::create_symlink("/dev/zero", tmp / "run.json");
    EXPECT_EQ(cause(), reading + "not a regular file");
}

TEST(RunRecordJson, ReaderRulesTable) {
    struct Case {
        std::string text;
        std::string error_start;  // "loaded" when the record must load
    };
    // Unknown keys may repeat but known ones may not, and forge_pushed is a second name for
    // remote_pushed, so having both is a duplicate in either order. Null means absent for optional
    // members such as pid, and is a type error for detail or iteration. A number with a point or
    // an exponent is no integer even when whole, so 1e2 is refused. 4294967296 is one more than 32
    // bits can hold. After the record only white space may follow.
    const Case cases[] = {
        {minimal(R"(,"surprise":{"x":[1,2]},"surprise":3)"), "loaded"},
        {minimal(R"(,"status":"passed")"), "duplicate field `status`"},
        {minimal(R"(,"remote_pushed":false,"forge_pushed":true)"), "duplicate field `remote_pushed`"},
        {minimal(R"(,"forge_pushed":true,"remote_pushed":false)"), "duplicate field `remote_pushed`"},
        {minimal(R"(,"detail":null)"), "invalid type: null, expected a string"},
        {minimal(R"(,"iteration":null)"), "invalid type: null, expected u32"},
        {minimal(R"(,"pid":-1)"), "invalid value: integer `-1`, expected u32"},
        {minimal(R"(,"pid":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
        {minimal(R"(,"commits":1.0)"), "invalid type: floating point `1.0`, expected u32"},
        {minimal(R"(,"commits":1e2)"), "invalid type: floating point `100.0`, expected u32"},
        {minimal(R"(,"pushed":"true")"), "invalid type: string \"true\", expected a boolean"},
        {minimal(R"(,"usage":null)"), "invalid type: null, expected struct Usage"},
        {minimal(R"(,"turns":[{"model":"x"}])"), "missing field `n`"},
        {minimal(R"(,"turns":[{"n":1,"model":"x","window_5h":"high"}])"), "invalid type: string \"high\""},
        {minimal(R"(,"next_filed":["a",1])"), "invalid type: integer `1`, expected a string"},
        {minimal(R"(,"ended_at":null,"pr_url":null,"pid":null,"claude_pid":null)"), "loaded"},
        {minimal() + " x", "trailing characters"},
        {minimal() + "{}", "trailing characters"},
        {minimal() + " \n\n ", "loaded"},
        {"\"run\"", "invalid type: string \"run\", expected struct RunRecord"},
        {"null", "invalid type: null, expected struct RunRecord"},
    };
    for (const auto& c : cases) {
        std::string got = load_error(c.text);
        // Only the start is compared, since the rest of a message gives a position that shifts
        // with the spliced text.
        EXPECT_EQ(got.substr(0, c.error_start.size()), c.error_start) << c.text << "\n -> " << got;
        if (c.error_start != "loaded") {
            EXPECT_NE(got.find(" at line "), std::string::npos) << got;
        }
    }
}

TEST(RunRecordJson, EachRequiredFieldIsRequired) {
    const char* required[] = {"id", "repo", "mode", "prompt", "gate", "branch", "model", "status", "created_at"};
    RunRecord full = RunRecord::from_json(kGolden);
    for (const char* key : required) {
        // Serialised anew for each key, so that exactly one member is missing each time and the
        // error can name no other.
        tolvo::json::Value v = full.serialize();
        auto& members = v.as_object();
        std::erase_if(members, [&](const auto& m) { return m.first == key; });
        EXPECT_TRUE(starts_with(load_error(tolvo::json::dump(v)), std::string("missing field `") + key + "` at line"))
            << key;
    }
}

TEST(RunRecordJson, DefaultsAndAliasAndUnknownKeysOnSave) {
    // The old key is read into remote_pushed, the unknown member is dropped, and the integer 3 is
    // accepted for a floating point field. The saved text then shows the current key, no trace of
    // the unknown one, and 3.0.
    RunRecord rec = RunRecord::from_json(minimal(R"(,"forge_pushed":true,"mystery":[{"a":1}],"cost_usd":3)"));
    EXPECT_TRUE(rec.remote_pushed);
    EXPECT_EQ(rec.cost_usd, 3.0);
    EXPECT_TRUE(rec.start_model.empty());
    EXPECT_TRUE(rec.usage.is_empty());
    EXPECT_TRUE(rec.turns.empty());
    EXPECT_FALSE(rec.ended_at.has_value());
    std::string saved = rec.to_json();
    EXPECT_EQ(saved.find("forge_pushed"), std::string::npos);
    EXPECT_EQ(saved.find("mystery"), std::string::npos);
    EXPECT_NE(saved.find("\n  \"remote_pushed\": true,\n"), std::string::npos);
    EXPECT_NE(saved.find("\n  \"cost_usd\": 3.0,\n"), std::string::npos);
    // Absent optional members of the record are written as null and not left out, so the array
    // form made from the same members keeps its positions.
    for (const char* key : {"ended_at", "pr_url", "claude_pid", "claude_pid_started"}) {
        EXPECT_NE(saved.find(std::string("\n  \"") + key + "\": null"), std::string::npos) << key;
    }
}

TEST(RunRecordJson, TurnWindowFieldsOnlyWhenPresent) {
    RunRecord rec = RunRecord::from_json(
        minimal(R"(,"turns":[{"n":1,"model":"m","window_5h":null,"resets_7d":-1,"cost_usd":0.5}])"));
    ASSERT_EQ(rec.turns.size(), 1u);
    // A null in the input counts as absent, and saving then omits the key instead of writing null
    // back.
    EXPECT_FALSE(rec.turns[0].window_5h.has_value());
    std::string saved = rec.to_json();
    EXPECT_EQ(saved.find("window_5h"), std::string::npos);
    EXPECT_EQ(saved.find("window_7d"), std::string::npos);
    // The line break straight after -1, with no comma, shows that resets_7d closes the turn even
    // though the other window keys are missing.
    EXPECT_NE(saved.find("\"resets_7d\": -1\n"), std::string::npos);
    EXPECT_NE(saved.find("\"cost_usd\": 0.5,"), std::string::npos);
}

TEST(RunRecordJson, ArrayForm) {
    tolvo::json::Value full = RunRecord::from_json(kGolden).serialize();
    tolvo::json::Array values;
    // Members are stored in the order they are written, and the array form expects the values in
    // that same order.
    for (const auto& m : full.as_object()) values.push_back(m.second);

    // The sixteenth value is created_at, the last required one. Everything after it may be missing
    // and takes its default; with fifteen values the record is refused.
    tolvo::json::Array sixteen(values.begin(), values.begin() + 16);
    RunRecord rec = RunRecord::from_json(tolvo::json::dump(tolvo::json::Value(sixteen)));
    EXPECT_EQ(rec.created_at, "2026-12-17T04:46:05.250Z");
    EXPECT_FALSE(rec.ended_at.has_value());
    EXPECT_TRUE(rec.turns.empty());

    tolvo::json::Array fifteen(values.begin(), values.begin() + 15);
    EXPECT_TRUE(starts_with(load_error(tolvo::json::dump(tolvo::json::Value(fifteen))),
                            "invalid length 15, expected struct RunRecord with 35 elements at line"));

    // kGolden has no closing list, so it gives 34 values, one fewer than the 35 the reader knows.
    // The thirty-fifth may be left off.
    EXPECT_EQ(RunRecord::from_json(tolvo::json::dump(tolvo::json::Value(values))), RunRecord::from_json(kGolden));
    // The close-out's steps still to come, last.
    tolvo::json::Value closing = tolvo::json::Value::array();
    closing.push(tolvo::json::Value("store rows"));
    values.push_back(closing);
    EXPECT_EQ(RunRecord::from_json(tolvo::json::dump(tolvo::json::Value(values))).closing,
              std::vector<std::string>{"store rows"});
    // One value more than the record has members is an error; the array form does not ignore
    // extras the way the object form ignores unknown keys.
    values.push_back(tolvo::json::Value(1));
    EXPECT_EQ(load_error(tolvo::json::dump(tolvo::json::Value(values))).substr(0, 17), "invalid length 36");

    // Turns and usage take the array form too.
    RunRecord turns = RunRecord::from_json(minimal(R"(,"turns":[[4,"haiku",0.25]],"usage":[1,2])"));
    EXPECT_EQ(turns.turns.at(0).n, 4u);
    EXPECT_EQ(turns.turns.at(0).cost_usd, 0.25);
    EXPECT_EQ(turns.usage.output_tokens, 2u);
    EXPECT_TRUE(starts_with(load_error(minimal(R"(,"turns":[[4]])")),
                            "invalid length 1, expected struct Turn with 17 elements at line"));
}

// Every member set to a value unlike its default, then every optional member absent: each
// record reads back equal from its object form and from its array form, so the writer and
// the reader agree on every field.
TEST(RunRecordJson, EveryFieldRoundTripsPresentOrAbsent) {
    // Designated initialisers name each field, and no value equals its default. A field that the
    // writer or the reader forgot would come back as the default and break the comparison.
    const Turn turn{.n = 3,
                    .model = "m1",
                    .cost_usd = 0.125,
                    .ok = true,
                    .gate = "pass",
                    .commits = 2,
                    .usage = Usage{1, 2, 3, 4, 0.5},
                    .context_pressure = true,
                    .vendor = "claude",
                    .latency_ms = 99,
                    .tool_calls = 5,
                    .refused = 6,
                    .error = "e",
                    .window_5h = 0.25,
                    .window_7d = 0.75,
                    .resets_5h = -7,
                    .resets_7d = 1767225600};
    Turn bare_turn = turn;
    bare_turn.window_5h.reset();
    bare_turn.window_7d.reset();
    bare_turn.resets_5h.reset();
    bare_turn.resets_7d.reset();
    const RunRecord full{.id = "0123456789abcdef",
                         .repo = "r",
                         .mode = "task",
                         .prompt = "p",
                         .gate = "g",
                         .branch = "b",
                         .model = "mo",
                         .start_model = "sm",
                         .route = "ro",
                         .status = RunStatus::Failed,
                         .iteration = 4,
                         .cost_usd = 2.5,
                         .commits = 7,
                         .pushed = true,
                         .detail = "d",
                         .created_at = "2026-01-01T00:00:00Z",
                         .ended_at = "2026-01-01T00:01:00Z",
                         .pid = 11,
                         .pid_started = "ps",
                         .remote_pushed = true,
                         .pr_url = "u",
                         .task = "0001",
                         .task_kind = "bug",
                         .task_effort = "small",
                         .escalations = 8,
                         .context_pressure_turns = 9,
                         .verdict = "v",
                         .final_text = "f",
                         .next_filed = {"0002"},
                         .subtasks_filed = {"0003", "0004"},
                         .usage = Usage{5, 6, 7, 8, 0.25},
                         .turns = {turn, bare_turn},
                         .claude_pid = 12,
                         .claude_pid_started = "cps",
                         .remote_branch = std::nullopt,  // the command's alone: never written
                         .closing = {"review request of tolvo", "report line"}};
    RunRecord bare = full;
    // These four share one type and can be reset through pointers in a loop. The two pids are
    // optionals of another type and are cleared separately below.
    for (auto* opt : {&bare.ended_at, &bare.pid_started, &bare.pr_url, &bare.claude_pid_started}) opt->reset();
    bare.pid.reset();
    bare.claude_pid.reset();
    bare.turns = {bare_turn};
    bare.closing.clear();  // a close-out that ended: left out

    // The default record has empty strings under the required keys and still loads: a key has to
    // be present, but its text may be empty.
    for (const RunRecord& rec : {full, bare, RunRecord{}}) {
        const std::string text = rec.to_json();
        EXPECT_EQ(RunRecord::from_json(text), rec) << text;
        tolvo::json::Array values;
        // Held in a variable because as_object gives a reference into it. Looping over the member
        // of a temporary would read a destroyed object.
        const tolvo::json::Value object = rec.serialize();
        for (const auto& m : object.as_object()) values.push_back(m.second);
        // The closing list is written only when it has entries. It is the last member, so leaving
        // it out moves no other value in the array form.
        EXPECT_EQ(values.size(), rec.closing.empty() ? 34u : 35u);
        EXPECT_EQ(RunRecord::from_json(tolvo::json::dump(tolvo::json::Value(values))), rec) << text;
    }
    EXPECT_EQ(bare.to_json().find("closing"), std::string::npos);
    EXPECT_NE(full.to_json().find("\n  \"closing\": [\n    \"review request of tolvo\",\n    \"report line\"\n  ]"),
              std::string::npos)
        << full.to_json();
    // Absent optionals of the record are written as null; those of a turn are left out.
    const std::string text = bare.to_json();
    for (const char* key : {"ended_at", "pid", "pid_started", "pr_url", "claude_pid", "claude_pid_started"}) {
        EXPECT_NE(text.find(std::string("\n  \"") + key + "\": null"), std::string::npos) << key;
    }
    EXPECT_EQ(tolvo::json::dump(bare_turn.serialize()).find("window"), std::string::npos);
    EXPECT_EQ(tolvo::json::dump(bare_turn.serialize()).find("resets"), std::string::npos);
}

TEST(RunRecordJson, DepthLimit) {
    // The record's own braces count as one level, so 127 brackets make 128 levels and load, while
    // 128 brackets go one too deep. The limit holds although the value belongs to an unknown key
    // and is thrown away.
    std::string deep = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(load_error(minimal(",\"x\":" + deep)), "loaded");
    deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_NE(load_error(minimal(",\"x\":" + deep)).find("recursion limit exceeded"), std::string::npos);
}

TEST(RunRecord, CreateGivesARunningRecord) {
    // The caller gives neither a pid nor a time. Both are filled in by create, the pid with that
    // of the calling process.
    RunRecord rec = RunRecord::create("0123456789abcdef", "r", tolvo::RunMode::Triage, "look", "make", "sonnet");
    EXPECT_EQ(rec.mode, "triage");
    EXPECT_EQ(rec.branch, "tolvo");
    EXPECT_EQ(rec.status, RunStatus::Running);
    EXPECT_EQ(rec.iteration, 0u);
    EXPECT_TRUE(rec.next_filed.empty() && rec.subtasks_filed.empty() && rec.turns.empty());
    EXPECT_FALSE(rec.ended_at || rec.pr_url || rec.claude_pid || rec.claude_pid_started);
    EXPECT_EQ(rec.pid, static_cast<std::uint32_t>(::getpid()));
    ASSERT_FALSE(rec.created_at.empty());
    EXPECT_EQ(rec.created_at.back(), 'Z');
    EXPECT_TRUE(tolvo::clock::parse_rfc3339(rec.created_at).has_value());
    // Holds because the status is running and the recorded driver is this very process.
    EXPECT_TRUE(rec.is_live());
}

TEST(RunRecord, TimestampFractionDigits) {
    using namespace std::chrono;
    const auto base = tolvo::clock::Timestamp(seconds(1797482765));  // 2026-12-17T04:46:05Z
    struct Case {
        nanoseconds extra;
        const char* text;
    };
    // The fraction has 0, 3, 6 or 9 digits, the fewest of these that lose nothing. So 120
    // milliseconds give .120 and not .12, and a single nanosecond needs all nine.
    const Case cases[] = {
        {nanoseconds(0), "2026-12-17T04:46:05Z"},
        {milliseconds(250), "2026-12-17T04:46:05.250Z"},
        {microseconds(250001), "2026-12-17T04:46:05.250001Z"},
        {nanoseconds(1), "2026-12-17T04:46:05.000000001Z"},
        {nanoseconds(120000000), "2026-12-17T04:46:05.120Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(tolvo::clock::rfc3339(base + c.extra), c.text);
}

TEST(RunRecord, CreditedModelAndBucket) {
    RunRecord rec = RunRecord::from_json(minimal());
    // Three sources in order of rank: start_model when it is set, then the model of the first
    // turn, then the record's own model when there are no turns. The steps below add them from the
    // weakest to the strongest.
    EXPECT_EQ(rec.credited_model(), "sonnet");
    rec.turns.push_back(Turn{});
    EXPECT_EQ(rec.credited_model(), "");  // the first turn counts even when its model is empty
    rec.start_model = "haiku";
    EXPECT_EQ(rec.credited_model(), "haiku");

    struct Case {
        std::string kind, effort, bucket;
    };
    // A kind that is empty or only blanks gives "prompt", whatever the effort. An effort is
    // replaced by "unknown" only when it is empty, so two blanks stay as they are. Neither word is
    // trimmed, as " bug/  " shows.
    const Case cases[] = {
        {"bug", "small", "bug/small"}, {"docs", "", "docs/unknown"}, {"", "large", "prompt"},
        {"  ", "small", "prompt"},     {" bug", "  ", " bug/  "},
    };
    for (const auto& c : cases) {
        rec.task_kind = c.kind;
        rec.task_effort = c.effort;
        EXPECT_EQ(rec.bucket(), c.bucket);
    }
}

TEST(RunRecord, ModelsUsed) {
    RunRecord rec = RunRecord::from_json(minimal());
    // Without turns the record's own model stands in.
    EXPECT_EQ(rec.models_used(), std::vector<std::string>{"sonnet"});
    for (const char* m : {"a", "a", "", "b", "a"}) {
        Turn t;
        t.model = m;
        rec.turns.push_back(t);
    }
    // Turns without a model are skipped and neighbouring repeats become one entry, but a return to
    // an earlier model is listed again. So a, a, "", b, a becomes a, b, a: the sequence of
    // switches, not a set.
    EXPECT_EQ(rec.models_used(), (std::vector<std::string>{"a", "b", "a"}));
    rec.turns.clear();
    rec.model.clear();
    EXPECT_TRUE(rec.models_used().empty());
}

TEST(Usage, AddAssignAndIsEmpty) {
    Usage total;
    EXPECT_TRUE(total.is_empty());
    total.add_assign(Usage{1, 2, 3, 4, 0.5});
    total.add_assign(Usage{10, 20, 30, 40, 0.25});
    // 0.5 and 0.25 are exact in binary, so their sum can be compared for equality without a
    // tolerance.
    EXPECT_EQ(total, (Usage{11, 22, 33, 44, 0.75}));
    // A cost alone, with every token count at zero, is enough for usage not to be empty.
    EXPECT_FALSE((Usage{0, 0, 0, 0, 0.01}).is_empty());
    EXPECT_EQ(
        tolvo::json::dump(total.serialize()),
        R"({"input_tokens":11,"output_tokens":22,"cache_read_tokens":33,"cache_creation_tokens":44,"list_usd":0.75})");
}

TEST(RunStatusWords, RoundTrip) {
    const char* words[] = {"running", "passed", "exhausted", "failed", "cancelled", "misconfigured"};
    for (const char* w : words) {
        const record::Status s = record::Status::parse(w);
        // Stops the test here if the word is not recognised, since the next line reads the
        // optional's value.
        ASSERT_TRUE(s.known().has_value()) << w;
        EXPECT_EQ(record::word(*s.known()), w);
        EXPECT_EQ(s.word(), w);
    }
    // Any other word is kept as written, and is none of the known statuses.
    for (const char* w : {"Running", "paused-by-x", "", " passed"}) {
        const record::Status s = record::Status::parse(w);
        EXPECT_FALSE(s.known().has_value()) << w;
        EXPECT_EQ(s.word(), w);
        EXPECT_NE(s, RunStatus::Running) << w;
        EXPECT_NE(s, RunStatus::Passed) << w;
    }
}

TEST(RunStatusWords, AnUnknownWordLoadsAndIsSavedAsWritten) {
    TempDir tmp;
    RunRecord rec = RunRecord::create("0123456789abcdef", "web", RunMode::Task, "p", "true", "sonnet");
    rec.status = record::Status::parse("paused-by-x");
    rec.save(tmp.path());
    EXPECT_NE(tolvo::testing::read(tmp.path() / "run.json").find("\"status\": \"paused-by-x\","), std::string::npos);
    const RunRecord back = RunRecord::load(tmp.path());
    EXPECT_EQ(back.status.word(), "paused-by-x");
    EXPECT_FALSE(back.is_live());  // its driver is this very process, and still it is not running
    // Finished means no more than not running, so an unknown word counts as well. strip_finished
    // still keeps such a run whole, so this answer alone does not allow files to be deleted.
    EXPECT_TRUE(record::is_finished(back.status));
}

}  // namespace

namespace {

// Writes a run with the record's own save, in the pretty form. It starts from minimal and not from
// create, so the record has no driver pid and its content does not depend on the current process
// or clock.
void make_run(const fs::path& runs, const std::string& id, const std::string& created_at,
              const std::string& status = "passed") {
    RunRecord rec = RunRecord::from_json(minimal());
    rec.id = id;
    rec.created_at = created_at;
    rec.status = record::Status::parse(status);
    fs::create_directories(runs / id);
    rec.save(runs / id);
}

TEST(RunDir, IsUnderTheRunsOfTheHome) {
    EXPECT_EQ(record::run_dir("/h", "0123456789abcdef"), fs::path("/h/runs/0123456789abcdef"));
}

TEST(RunDir, LogAppendsTimedEntries) {
    TempDir tmp;
    record::log(tmp.path(), "first");
    record::log(tmp.path(), "two\nlines");
    std::string text = record::read_log(tmp.path());
    // "[HH:MM:SS] first\n[HH:MM:SS] two\nlines\n"
    ASSERT_EQ(text.size(), 11 + 6 + 11 + 10);
    EXPECT_EQ(text[0], '[');
    // Position 9 is the bracket that closes the stamp, so the check leaves the changing time out.
    // The first entry is 17 bytes long, which is why the next line looks at 17 + 9.
    EXPECT_EQ(text.substr(9, 8), "] first\n");
    EXPECT_EQ(text.substr(17 + 9), "] two\nlines\n");
    // A missing directory loses the entry, never the caller's step, and says so in the log.
    tolvo::testing::LogCapture capture("tolvo_cli::record");
    record::log(tmp / "missing", "lost");
    // Reading a log that does not exist gives empty text and does not throw.
    EXPECT_EQ(record::read_log(tmp / "missing"), "");
    const std::string logged = capture.text();
    // The text of the entry still reaches the program's own log, so it is lost only from the run's
    // file.
    EXPECT_NE(logged.find("info lost\n"), std::string::npos) << logged;
    const std::string warned = "warning run log entry not kept in " + (tmp / "missing").string() + ": ";
    EXPECT_NE(logged.find(warned), std::string::npos) << logged;
    EXPECT_NE(logged.find("No such file or directory"), std::string::npos) << logged;
}

TEST(RunDir, TheLogStopsAtItsCapWithOneTruncationEntry) {
    TempDir tmp;
    // A log 200 bytes short of its cap (a sparse file: nothing is written to make it).
    const fs::path file = tmp.path() / "log.txt";
    tolvo::testing::write(file, "");
    fs::resize_file(file, record::kLogCap - 200);
    // This entry takes 16 bytes and leaves 184 below the cap.
    record::log(tmp.path(), "fits");
    // This entry needs 162 bytes and would fit in the 184 by itself, but the 22 left would not
    // hold the 77-byte truncation entry. Room for that one is kept back, so it is written in place
    // of the long entry.
    record::log(tmp.path(), std::string(150, 'x'));
    // At 20 bytes this would fit in the 107 that remain, but nothing may follow the truncation
    // entry.
    record::log(tmp.path(), "too late");
    std::ifstream in(file);
    // Skips the empty part, so the test reads 200 bytes at most and not the whole 64 MiB.
    in.seekg(static_cast<std::streamoff>(record::kLogCap - 200));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "[HH:MM:SS] fits\n[HH:MM:SS] … truncated: …\n"
    ASSERT_GT(text.size(), 18u) << text;
    EXPECT_EQ(text.substr(9, 7), "] fits\n") << text;
    // 25 is the 16 bytes of the first entry plus 9, again the closing bracket of a stamp.
    // Comparing to the end of the text shows that the late entry was dropped.
    EXPECT_EQ(text.substr(25), "] … truncated: log.txt reached 64 MiB; later entries are left out\n") << text;
    EXPECT_LE(fs::file_size(file), record::kLogCap);
}

TEST(RunDir, ReadLogFromMovesBackToCharacterStart) {
    TempDir tmp;
    tolvo::testing::write(tmp / "log.txt", "ab\xE2\x80\x94z");  // em dash at bytes 2..4
    struct Case {
        std::uint64_t offset;
        std::string text;
    };
    // The dash covers bytes 2 to 4, so offsets 3 and 4 move back to 2 and the text never starts in
    // the middle of a character. An offset at the end or past it gives empty text and no error.
    const Case cases[] = {{0, "ab\xE2\x80\x94z"},
                          {2, "\xE2\x80\x94z"},
                          {3, "\xE2\x80\x94z"},
                          {4, "\xE2\x80\x94z"},
                          {5, "z"},
                          {6, ""},
                          {60, ""}};
    for (const auto& c : cases) {
        auto [text, len] = record::read_log_from(tmp.path(), c.offset);
        EXPECT_EQ(text, c.text) << c.offset;
        // The length is the size of the whole log and not of the returned part, so it stays 6 for
        // every offset.
        EXPECT_EQ(len, 6u);
    }
    auto [none, zero] = record::read_log_from(tmp / "missing", 3);
    EXPECT_EQ(none, "");
    EXPECT_EQ(zero, 0u);
}

TEST(RunDir, ListRunsNewestFirstSkippingOthers) {
    TempDir tmp;
    const fs::path runs = tmp / "runs";
    // The runs directory does not exist yet; that is an empty listing and not a failure.
    EXPECT_TRUE(record::list_runs(runs, 1).empty());
    make_run(runs, "000000000000000a", "2026-01-01T00:00:01Z");
    make_run(runs, "000000000000000b", "2026-01-01T00:00:03Z");
    make_run(runs, "000000000000000c", "2026-01-01T00:00:02Z");
    make_run(runs, "000000000000000D", "2026-01-01T00:00:09Z");  // upper case: not a run id
    make_run(runs, "000000000000000", "2026-01-01T00:00:09Z");   // 15 characters
    fs::create_directories(runs / "000000000000000e");
    tolvo::testing::write(runs / "000000000000000e" / "run.json", "{broken");
    // A record that names another run than its directory is not listed.
    make_run(runs, "000000000000000f", "2026-01-01T00:00:09Z");
    // Only the directory changes its name, and the record inside still says 000000000000000f. It
    // has the newest time, so it would come first if it were listed by mistake.
    fs::rename(runs / "000000000000000f", runs / "0000000000000010");
    tolvo::testing::LogCapture capture("tolvo_cli::record");
    auto all = record::list_runs(runs);
    // The broken record is left out with a trace of why.
    EXPECT_NE(capture.text().find("debug run 000000000000000e left out of the listing: "), std::string::npos)
        << capture.text();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "000000000000000b");
    EXPECT_EQ(all[1].id, "000000000000000c");
    EXPECT_EQ(all[2].id, "000000000000000a");
    auto one = record::list_runs(runs, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].id, "000000000000000b");
    // A limit of zero means no runs at all, not an unlimited listing.
    EXPECT_TRUE(record::list_runs(runs, 0).empty());
}

// The texts of one record in the forms a person or another writer may give it.
std::string record_json(const std::string& id, const std::string& created_at) {
    RunRecord rec = RunRecord::from_json(minimal());
    rec.id = id;
    rec.created_at = created_at;
    // dump gives everything on one line, unlike the indented text that save writes.
    return tolvo::json::dump(rec.serialize());
}

// `text` with its "created_at" member moved to the front of the object.
std::string created_first(const std::string& id, const std::string& created_at) {
    std::string text = record_json(id, created_at);
    // The comma belongs to the member that is cut out. That works because other members follow
    // created_at in the serialised form.
    const std::string member = R"("created_at":")" + created_at + R"(",)";
    text.erase(text.find(member), member.size());
    return "{" + member + text.substr(1);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // Fails the test when there is nothing to replace. Otherwise a changed writer could leave the
    // sample untouched, and the case would pass without testing anything. Only the first
    // occurrence is replaced.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Takes the directory name and the text separately, so a file can be broken or name another run
// than its directory.
void write_run(const fs::path& runs, const std::string& dir, const std::string& text) {
    fs::create_directories(runs / dir);
    tolvo::testing::write(runs / dir / "run.json", text);
}

TEST(RunDir, AShortListingOrdersByTheCreationTimeAtTheTopOfEachRecord) {
    TempDir tmp;
    const fs::path runs = tmp / "runs";
    // Pads to 16 hex digits, so id(10) ends in 0a. The day passed to at decides the place in the
    // listing, which the expected order further down relies on.
    auto id = [](int n) { return fmt::format("{:016x}", n); };
    auto at = [](int day) { return fmt::format("2026-03-{:02}T10:00:00Z", day); };
    make_run(runs, id(1), at(1));                         // the program's own pretty form
    write_run(runs, id(2), record_json(id(2), at(2)));    // one line
    write_run(runs, id(3), created_first(id(3), at(3)));  // created_at before everything
    write_run(runs, id(4), replaced(record_json(id(4), at(4)), R"("created_at")", R"("created\u005fat")"));
    write_run(runs, id(5), replaced(record_json(id(5), at(5)), at(5), "2026-03-05T10:00:0\\u0030Z"));
    // A prompt and an unknown member that hold the key's text, both before the real one.
    write_run(runs, id(6),
              replaced(created_first(id(6), at(6)), "{",
                       R"({"x":{"created_at":"2099-01-01T00:00:00Z","l":["}",{"created_at":1}]},)"
                       R"("y":"\"created_at\": \"2099-01-01\" \\",)"
                       // Runs of backslashes before quotes: three escape the quote, four do not.
                       R"("w":"\\\"created_at\\\":\"2099-01-01T00:00:00Z\"\\\\",)"));
    // Far into the file, past the first read.
    write_run(runs, id(7),
              replaced(record_json(id(7), at(7)), R"("prompt":"p")",
                       R"("prompt":")" + std::string(40000, 'p') + R"(")"));
    // Other layouts: carriage returns and tabs; the members in the array form.
    {
        std::string text = RunRecord::from_json(record_json(id(8), at(8))).to_json();
        // Goes on three characters further, past the text just inserted. That text contains a line
        // break itself, so an earlier start would find it again and never finish.
        for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', nl + 3))
            text.replace(nl, 1, "\r\n\t");
        write_run(runs, id(8), text);
    }
    {
        RunRecord rec = RunRecord::from_json(record_json(id(9), at(9)));
        tolvo::json::Value list = tolvo::json::Value::array();
        const tolvo::json::Value members = rec.serialize();
        // The array form has no keys, so the creation time can be found only by its position among
        // the values.
        for (const auto& [key, value] : members.as_object()) list.push(value);
        write_run(runs, id(9), tolvo::json::dump(list));
    }
    // Ties with run 2 on time. Times go from newest to oldest, but names with equal times go
    // upwards, so 2 comes before 10.
    make_run(runs, id(10), at(2));  // the same time as another: name order between them
    // Records that do not load, whatever time their top names, newer than all others.
    write_run(runs, id(11), replaced(record_json(id(11), at(28)), "{", R"({"created_at":"2026-03-28T11:00:00Z",)"));
    // Cut after 300 characters, so the object never closes and the record cannot load.
    write_run(runs, id(12), record_json(id(12), at(27)).substr(0, 300));
    // Valid by itself, but it names run 14 while lying in the directory of run 13.
    write_run(runs, id(13), record_json(id(14), at(26)));
    write_run(runs, id(15),
              replaced(record_json(id(15), at(25)), R"("created_at":")" + at(25) + R"(")", R"("created_at":25)"));
    write_run(runs, id(16), "\xEF\xBB\xBF" + record_json(id(16), at(24)));  // read past a byte-order mark
    fs::create_directories(runs / id(17));
    // Opening this to read would wait for a writer that never comes, and the whole listing would
    // hang on one entry.
    ASSERT_EQ(::mkfifo((runs / id(17) / "run.json").c_str(), 0600), 0);
    write_run(runs, id(18), "  \n" + record_json(id(18), at(23)) + "\n");  // white space around is fine

    const auto all = record::list_runs(runs);
    std::vector<std::string> order;
    for (const auto& r : all) order.push_back(r.id);
    // Runs 11, 12, 13 and 15 are missing although their times are newer than all the others,
    // because a record that does not load or names another run is dropped whatever time it claims.
    EXPECT_EQ(order, (std::vector<std::string>{id(16), id(18), id(9), id(8), id(7), id(6), id(5), id(4), id(3), id(2),
                                               id(10), id(1)}));
    // The full listing is the standard, and each shorter one has to equal its beginning. Even a
    // limit of 1 must get past four newer records that cannot be shown before it reaches run 16,
    // so a bad record may not use up a place. The last round asks for one more than there are.
    for (std::size_t limit = 1; limit <= all.size() + 1; ++limit) {
        const auto some = record::list_runs(runs, limit);
        ASSERT_EQ(some.size(), std::min(limit, all.size())) << limit;
        for (std::size_t i = 0; i < some.size(); ++i) EXPECT_EQ(some[i], all[i]) << limit << " " << i;
    }
}

TEST(RunDir, AShortListingReadsInFullOnlyTheRecordsItShows) {
    TempDir tmp;
    const fs::path runs = tmp / "runs";
    make_run(runs, "000000000000000a", "2026-01-02T00:00:00Z");
    // Broken past its start, and older: a listing of one never reads it in full, also when
    // escaped quotes and backslashes come before its creation time.
    write_run(runs, "000000000000000b",
              replaced(record_json("000000000000000b", "2026-01-01T00:00:00Z"), R"("prompt":"p")",
                       R"("prompt":"say \"hi\" to C:\\dir\\\" and \\\\")") +
                  "}");
    {
        // The block ends this capture before the next one starts, so the two listings are logged
        // apart.
        tolvo::testing::LogCapture capture("tolvo_cli::record");
        ASSERT_EQ(record::list_runs(runs, 1).size(), 1u);
        // A full read of the broken record would have left a trace in the log, so its absence
        // shows that the record was ranked by its creation time alone.
        EXPECT_EQ(capture.text().find("000000000000000b"), std::string::npos) << capture.text();
    }
    tolvo::testing::LogCapture capture("tolvo_cli::record");
    // Without a limit every record is read in full, and the extra closing brace is now noticed.
    ASSERT_EQ(record::list_runs(runs).size(), 1u);
    EXPECT_NE(capture.text().find("run 000000000000000b left out of the listing"), std::string::npos);
}

TEST(RunDir, CompactCount) {
    // Counts below 10000 are printed as they are, then in whole thousands, and from a million on
    // with one decimal. The unit is chosen before rounding, so 999999 becomes 1000k and not 1.0M.
    // 1250000 lies exactly between two tenths and gives 1.2M, while 1260000 gives 1.3M.
    const std::pair<std::uint64_t, const char*> cases[] = {{0, "0"},          {9999, "9999"},    {10000, "10k"},
                                                           {12345, "12k"},    {999999, "1000k"}, {1000000, "1.0M"},
                                                           {1250000, "1.2M"}, {1260000, "1.3M"}, {987654321, "987.7M"}};
    for (const auto& [n, text] : cases) EXPECT_EQ(record::compact_count(n), text) << n;
    EXPECT_TRUE(record::is_finished(RunStatus::Passed));
    EXPECT_FALSE(record::is_finished(RunStatus::Running));
}

TEST(RunDir, TranscriptUsageSumsResultLines) {
    TempDir tmp;
    tolvo::testing::write(tmp / "transcript.jsonl",
                          "{\"type\":\"result\",\"modelUsage\":{\"a\":{\"inputTokens\":10,\"outputTokens\":2,"
                          "\"cacheReadInputTokens\":3,\"cacheCreationInputTokens\":4,\"costUSD\":1},"
                          "\"b\":{\"inputTokens\":-5,\"outputTokens\":1.5,\"costUSD\":0.25}}}\r\n"
                          "not json\n"
                          "{\"type\":\"assistant\",\"modelUsage\":{\"a\":{\"inputTokens\":1000}}}\n"
                          "{\"type\":\"result\"}\n"
                          "{\"type\":\"result\",\"modelUsage\":{\"c\":{\"inputTokens\":1,\"costUSD\":\"9\"}}}");
    // Input is 10 from the first line plus 1 from the last; the -5 is not counted. Output is 2, as
    // 1.5 is no whole number. The cost is 1 plus 0.25, and the "9" in quotes is left out. Bad
    // values are skipped one by one, so the other fields of the same model still count. Lines that
    // are not JSON or not results add nothing, and the last line needs no line break.
    EXPECT_EQ(record::transcript_usage(tmp / "transcript.jsonl"), (Usage{11, 2, 3, 4, 1.25}));
    EXPECT_TRUE(record::transcript_usage(tmp / "missing.jsonl").is_empty());
    tolvo::testing::write(tmp / "bad.jsonl",
                          "{\"type\":\"result\",\"modelUsage\":{\"a\":{\"inputTokens\":1}}}\n\xFF\n");
    // One byte that is not UTF-8 voids the whole file, including the good line before it, whereas
    // a line that is merely not JSON is skipped.
    EXPECT_TRUE(record::transcript_usage(tmp / "bad.jsonl").is_empty());
}

TEST(ReportLine, KeysInByteOrderAndCutFinalText) {
    RunRecord rec = RunRecord::from_json(minimal());
    // One character over the limit of 4000, so exactly the last one has to go.
    rec.final_text = std::string(4001, 'x');
    rec.usage.list_usd = 0.5;
    const std::string line = record::report_line(rec);
    // The keys are sorted, also inside usage, and do not follow the record's own order. The names
    // are not all the same either: iteration appears as iterations, and models holds the list of
    // models used, here the record's own model since there are no turns.
    EXPECT_EQ(
        line,
        R"({"branch":"tolvo","commits":0,"cost_usd":0.0,"created_at":"2026-01-01T00:00:00Z",)"
        R"("ended_at":null,"escalations":0,"final_text":")" +
            std::string(4000, 'x') +
            R"(","id":"0123456789abcdef","iterations":0,"mode":"prompt","models":["sonnet"],)"
            R"("next_filed":[],"pr_url":null,"pushed":false,"remote_pushed":false,"repo":"r",)"
            R"("status":"running","subtasks_filed":[],"task":"","task_effort":"","task_kind":"",)"
            R"("usage":{"cache_creation_tokens":0,"cache_read_tokens":0,"input_tokens":0,"list_usd":0.5,"output_tokens":0},)"
            R"("verdict":""})");

    std::string dash = "\xE2\x80\x94";
    std::string many;
    // Each dash takes three bytes. The limit counts characters, so 4000 dashes, or 12000 bytes,
    // remain; counting bytes would keep far fewer and could cut through one of them.
    for (int i = 0; i < 4001; ++i) many += dash;
    rec.final_text = many;
    auto v = tolvo::json::parse(record::report_line(rec));
    EXPECT_EQ(v.find("final_text")->as_string(), many.substr(0, 4000 * dash.size()));
    // Text of exactly the allowed length is kept whole.
    rec.final_text = std::string(4000, 'y');
    EXPECT_EQ(tolvo::json::parse(record::report_line(rec)).find("final_text")->as_string().size(), 4000u);
}

TEST(ReportLine, AppendCreatesDirectoryAndAddsLines) {
    TempDir tmp;
    RunRecord rec = RunRecord::from_json(minimal());
    record::append_report(tmp.path(), rec);
    rec.id = "fedcba9876543210";
    record::append_report(tmp.path(), rec);
    std::string text = tolvo::testing::read(tmp / "reports" / "r.jsonl");
    // Each report is one line with its own line break, and the second call adds to the file
    // without replacing the first line.
    EXPECT_EQ(text, record::report_line(RunRecord::from_json(minimal())) + "\n" + record::report_line(rec) + "\n");
    // The repo name becomes part of the file name, so this one would lead out of the reports
    // directory to escape.jsonl beside it. It is refused with an error and no file appears there.
    rec.repo = "../escape";
    EXPECT_THROW(record::append_report(tmp.path(), rec), tolvo::Error);
    EXPECT_FALSE(fs::exists(tmp / "escape.jsonl"));
}

}  // namespace
