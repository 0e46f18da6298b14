// The loop memory file: its exact text, the lenient reader, and what a save does to a file
// that could not be read.
#include <gtest/gtest.h>

#include <filesystem>

#include "error.hpp"
#include "queue/memory.hpp"
#include "records/record.hpp"
#include "support/record_series.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::read;
using testing::write;

// Each test works in its own temporary directory, and the path of the memory file is always
// derived from `home`, so one test's files cannot reach another's.
class Memory : public ::testing::Test {
protected:
    void SetUp() override { testing::scrub_env(tmp.path()); }

    fs::path file() const { return home / "memory" / "web.json"; }

    testing::TempDir tmp;
    // Must stay declared after `tmp`: members are initialised in declaration order, and this
    // initialiser calls `tmp.path()`.
    fs::path home = tmp.path() / "home";
};

TEST_F(Memory, MissingFileLoadsEmptyAndFirstSaveCreatesTheDirectory) {
    TaskState s = TaskState::load(home, "web");
    EXPECT_EQ(s.repo, "web");
    EXPECT_TRUE(s.tasks.empty());
    EXPECT_TRUE(s.unreadable.empty());
    EXPECT_EQ(s.path, file());
    // Looking up an id with no entry gives a default TaskMemory and must not insert it: the exact
    // text expected below has no "0007".
    EXPECT_EQ(s.entry("0007"), TaskMemory{});

    // "0010" goes in before "0002" so that the expected text proves the order comes from the ids
    // and not from insertion. Its other fields stay unset to show that empty strings are written
    // out, not left out.
    s.tasks["0010"].attempts = 2;
    TaskMemory& m = s.tasks["0002"];
    m.attempts = 1;
    m.last_run = "00112233aabbccdd";
    m.last_status = "passed";
    m.last_at = "2026-08-24T19:00:00.5Z";
    m.branch = "tolvo";
    m.verdict = "";
    m.last_model = "haiku";
    EXPECT_EQ(s.save(), std::nullopt);

    // Pretty, declared field order, ids in byte order, no final newline.
    EXPECT_EQ(read(file()), R"({
  "repo": "web",
  "tasks": {
    "0002": {
      "attempts": 1,
      "last_run": "00112233aabbccdd",
      "last_status": "passed",
      "last_at": "2026-08-24T19:00:00.5Z",
      "branch": "tolvo",
      "verdict": "",
      "last_model": "haiku"
    },
    "0010": {
      "attempts": 2,
      "last_run": "",
      "last_status": "",
      "last_at": "",
      "branch": "",
      "verdict": "",
      "last_model": ""
    }
  }
})");
    EXPECT_FALSE(fs::exists(home / "memory" / "web.json.tmp"));
    // The round trip: what was written reads back as the same map, including the entry with mostly
    // empty fields.
    EXPECT_EQ(TaskState::load(home, "web").tasks, s.tasks);
}

TEST_F(Memory, EmptyMemoryText) {
    TaskState s;
    s.repo = "web";
    // An empty map prints as `{}` on the key's own line, not as an opened and closed block.
    EXPECT_EQ(memory::to_json(s), "{\n  \"repo\": \"web\",\n  \"tasks\": {}\n}");
}

TEST_F(Memory, ReaderIsLenient) {
    // Unknown keys at both levels, missing keys, the array form, and a repeated task id.
    const TaskState s = memory::parse(R"({
      "extra": [1, {"x": 2}],
      "repo": "other",
      "tasks": {
        "0001": {"attempts": 3, "bogus": null, "bogus": 1},
        "0002": [4, "run", "failed", "2026-01-01T00:00:00Z", "b", "v", "m"],
        "0003": [1],
        "0001": {"branch": "later"}
      }
    })");
    // parse() reports the name found in the text; it is load() that puts the requested name in its
    // place.
    EXPECT_EQ(s.repo, "other");
    ASSERT_EQ(s.tasks.size(), 3U);
    // The second "0001" replaces the first as a whole and is not merged into it, so the 3 attempts
    // given earlier are gone and the count is back at 0.
    EXPECT_EQ(s.tasks.at("0001").attempts, 0U);
    EXPECT_EQ(s.tasks.at("0001").branch, "later");
    // The array form is positional, in the declared field order; "0003" below shows that a short
    // array leaves the remaining fields at their defaults.
    EXPECT_EQ(s.tasks.at("0002"), (TaskMemory{4, "run", "failed", "2026-01-01T00:00:00Z", "b", "v", "m"}));
    EXPECT_EQ(s.tasks.at("0003").attempts, 1U);
    // The outer object may be an array too: first the repository, then the tasks.
    EXPECT_EQ(memory::parse(R"(["web", {}])").repo, "web");
}

// Where the leniency ends. A repeated known key is refused, although repeated unknown keys and
// task ids are accepted. Attempts must be a whole number that fits 32 bits: 4294967296 is 2^32,
// one more than the largest. The array form takes at most its seven fields, so an eighth element
// is refused, and so is text after the closing brace.
TEST_F(Memory, UnreadableTextsAreRefused) {
    for (const char* text : {
             R"({"repo": "web", "repo": "web"})",
             R"({"tasks": {"0001": {"attempts": "2"}}})",
             R"({"tasks": {"0001": {"attempts": -1}}})",
             R"({"tasks": {"0001": {"attempts": 1.5}}})",
             R"({"tasks": {"0001": {"attempts": 4294967296}}})",
             R"({"tasks": {"0001": {"branch": null}}})",
             R"({"tasks": {"0001": {"branch": "a", "branch": "b"}}})",
             R"({"tasks": []})",
             R"({"tasks": {"0001": [1, "", "", "", "", "", "", "extra"]}})",
             R"({"repo": "web"} x)",
             R"("web")",
             "{",
         }) {
        EXPECT_THROW(memory::parse(text), Error) << text;
    }
}

TEST_F(Memory, FileForAnotherRepositoryLoadsUnderTheRequestedName) {
    write(file(), R"({"repo": "elsewhere", "tasks": {"0001": {"attempts": 2, "note": "x"}}})");
    TaskState s = TaskState::load(home, "web");
    EXPECT_EQ(s.repo, "web");
    EXPECT_EQ(s.tasks.at("0001").attempts, 2U);
    EXPECT_EQ(s.save(), std::nullopt);
    EXPECT_NE(read(file()).find("\"repo\": \"web\""), std::string::npos);
    // Unknown keys are tolerated on reading but not carried along, so a load followed by a save
    // drops them.
    EXPECT_EQ(read(file()).find("note"), std::string::npos);
}

TEST_F(Memory, UnreadableFileIsKeptAsideOnceBeforeTheNextSave) {
    write(file(), R"({"tasks": {"0001": {"attempts": "two"}}})");
    TaskState s = TaskState::load(home, "web");
    EXPECT_TRUE(s.tasks.empty());
    // load() does not throw on a bad file: it returns an empty state and notes the trouble in
    // `unreadable`.
    EXPECT_FALSE(s.unreadable.empty());

    s.tasks["0002"].attempts = 1;
    // Without the copy this save would replace the old contents for good. The returned warning
    // names the copy so that a person can find it.
    const auto warning = s.save();
    ASSERT_TRUE(warning.has_value());
    const fs::path aside = home / "memory" / "web.json.corrupt";
    EXPECT_NE(warning->find(aside.string()), std::string::npos) << *warning;
    EXPECT_EQ(read(aside), R"({"tasks": {"0001": {"attempts": "two"}}})");
    EXPECT_EQ(TaskState::load(home, "web").tasks.at("0002").attempts, 1U);

    // The file is sound now: later saves replace it as usual and keep the copy alone.
    EXPECT_EQ(s.save(), std::nullopt);
    // Had either of these saves made a copy again, the sound file would have overwritten the
    // original text kept aside.
    EXPECT_EQ(TaskState::load(home, "web").save(), std::nullopt);
    EXPECT_EQ(read(aside), R"({"tasks": {"0001": {"attempts": "two"}}})");
}

TEST_F(Memory, FileRepairedSinceTheLoadIsNotSetAside) {
    write(file(), "not json");
    TaskState s = TaskState::load(home, "web");
    // Replaced between the load and the save. `s` still carries its `unreadable` note, so save()
    // has to judge the file as it is now, not as it was when loaded.
    write(file(), R"({"repo": "web", "tasks": {}})");
    EXPECT_EQ(s.save(), std::nullopt);
    EXPECT_FALSE(fs::exists(home / "memory" / "web.json.corrupt"));
}

TEST_F(Memory, InvalidUtf8ReadsAsEmpty) {
    // The byte 0xff cannot occur in UTF-8, so the text is refused although its JSON structure is
    // complete.
    write(file(), "{\"repo\": \"w\xff\"}");
    const TaskState s = TaskState::load(home, "web");
    EXPECT_TRUE(s.tasks.empty());
    EXPECT_FALSE(s.unreadable.empty());
}

TEST_F(Memory, FailedSaveLeavesTheOldFile) {
    write(file(), R"({"repo": "web", "tasks": {"0001": {"attempts": 1}}})");
    TaskState s = TaskState::load(home, "web");
    s.tasks["0001"].attempts = 9;
    // A directory where the temporary must go makes the write fail before the rename.
    fs::create_directories(home / "memory" / "web.json.tmp" / "x");
    EXPECT_THROW(s.save(), Error);
    // Still the 1 from disk and not the 9 in memory: the new text goes to the temporary first, so
    // a failure there does not touch the real file.
    EXPECT_EQ(TaskState::load(home, "web").tasks.at("0001").attempts, 1U);
}

TEST_F(Memory, RecordOutcomeCountsAttemptsButNotForAMisconfiguredRun) {
    // A fixed time passed in, so that `last_at` can be compared exactly.
    const clock::Timestamp at = *clock::parse_rfc3339("2026-03-04T05:06:07Z");
    RunRecord rec;
    rec.id = "00000000000000a1";
    rec.status = RunStatus::Passed;
    rec.branch = "tolvo";
    rec.pushed = true;
    rec.verdict = "";
    rec.model = "sonnet";
    testing::set_turns(rec, {"haiku", "opus"});
    memory::record_outcome(home, "web", "0007", rec, at);
    TaskMemory m = TaskState::load(home, "web").entry("0007");
    // The model remembered is that of the last turn, "opus", and not the record's own "sonnet".
    EXPECT_EQ(m, (TaskMemory{1, "00000000000000a1", "passed", "2026-03-04T05:06:07Z", "tolvo", "", "opus"}));

    rec.id = "00000000000000a2";
    rec.status = RunStatus::Misconfigured;
    rec.pushed = false;
    rec.verdict = "blocked";
    rec.turns.clear();
    memory::record_outcome(home, "web", "0007", rec, at);
    m = TaskState::load(home, "web").entry("0007");
    // The outcome is replaced but the count stays at 1. The branch is empty because nothing was
    // pushed, although the record still names "tolvo", and with no turns left the model falls back
    // to the record's "sonnet".
    EXPECT_EQ(m, (TaskMemory{1, "00000000000000a2", "misconfigured", "2026-03-04T05:06:07Z", "", "blocked", "sonnet"}));
}

TEST_F(Memory, RecordOutcomeThatCannotSaveGoesOn) {
    write(home / "memory", "a file where the directory should be");
    RunRecord rec;
    rec.status = RunStatus::Passed;
    // A plain file sits where the directory has to be, so the save cannot succeed. The call is
    // left unguarded on purpose: an exception escaping from it would fail the test.
    memory::record_outcome(home, "web", "0007", rec);
    EXPECT_EQ(read(home / "memory"), "a file where the directory should be");
}

}  // namespace
}  // namespace tolvo
