// route, db import and learn run as a person runs them.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/knowledge_files.hpp"
#include "git_fixture.hpp"
#include "records/db.hpp"
#include "support/record_series.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

// First line of the policy table. Tests compare whole outputs, so it has to match the program byte
// for byte, line feed included.
const std::string kPolicyHead = "policy (store rows override the defaults; `--set key=value`):\n";

// The seven policy lines with the given marks ("*" or " ") and values.
std::string policy_table(const std::vector<std::string>& marks, const std::vector<std::string>& values) {
    // The rows stand in the order the program prints them, and `marks` and `values` are matched to
    // them by index alone. `{:<6}` pads a value to six characters so that the descriptions line
    // up.
    const char* lines[] = {
        "bar            {:<6} score a free model must reach to start the run (0..1)",
        "w_fit          {:<6} weight of the model table's fit",
        "w_bench        {:<6} weight of the bench pass rate",
        "w_learned      {:<6} weight of the learned own-rung pass rate",
        "w_speed        {:<6} weight of speed",
        "min_runs       {:<6} runs in a bucket before the learned rate counts",
        "demote_margin  {:<6} how far under Claude's best a learned rate may fall before demotion",
    };
    std::string out = kPolicyHead;
    // `fmt::runtime` is needed because the format string is picked by index and cannot be checked
    // at compile time. Both vectors must hold at least seven entries, as `[]` does not check. With
    // mark `*` and value `0.7`, the first line starts `  *bar            0.7    score`.
    for (std::size_t i = 0; i < 7; ++i) out += "  " + marks[i] + fmt::format(fmt::runtime(lines[i]), values[i]) + "\n";
    return out;
}

// A space, not an empty string, stands for "no mark", since the mark takes up a column of its own.
const std::vector<std::string> kNoMarks(7, " ");
// The values as the table prints them when the store has no rows, in the order of the table's
// lines.
const std::vector<std::string> kDefaults = {"0.6", "0.4", "0.2", "0.3", "0.1", "5", "0.15"};

// `home` and `tolvo()` come from the base class. The helpers here reach past the program: one
// reads the store directly, the other writes the operator's settings.
class ModelsE2E : public testing::TolvoWebTest {
protected:
    // Reads the store itself and not the printed table, so a test sees exactly which rows were
    // kept and their text. Keys that run on defaults are absent from the map. The store is local
    // to the call, so no test holds it while the program runs again.
    std::map<std::string, std::string> policy() const {
        db::Store store = db::open(home);
        return db::policy(store);
    }
    // Lets free models take part for `web`. Tests that expect an `ollama:` model in the decision
    // call it before they run `route`.
    void opt_in() const { testing::write(home / "operator.toml", "[repos.web]\nollama = true\n"); }
};

// Without a repository the table is the entire output; comparing it whole also shows that no
// decision follows it.
TEST_F(ModelsE2E, RouteOnAFreshHomeShowsTheDefaults) {
    RunResult r = tolvo({"route"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, policy_table(kNoMarks, kDefaults));
    EXPECT_EQ(r.err, "");
}

// Blanks around key and value are dropped before storing: ` bar = 0.7 ` becomes the row `bar` with
// `0.7`.
TEST_F(ModelsE2E, RouteSetsAndUnsetsPolicyRows) {
    RunResult r = tolvo({"route", "--set", " bar = 0.7 ", "--set", "min_runs=2.5"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The table shows `2` for `min_runs` although the row keeps `2.5`. The display is cut to a
    // whole number, the stored text is not, which is why table and rows are checked separately.
    EXPECT_EQ(r.out,
              policy_table({"*", " ", " ", " ", " ", "*", " "}, {"0.7", "0.4", "0.2", "0.3", "0.1", "2", "0.15"}));
    EXPECT_EQ(policy(), (std::map<std::string, std::string>{{"bar", "0.7"}, {"min_runs", "2.5"}}));

    // Unsetting a key that is not one of the seven, or has no row, is no error.
    r = tolvo({"route", "--unset", " bar ", "--unset", "nonsense", "--unset", "w_fit"});
    EXPECT_EQ(r.code, 0) << r.err;
    // `bar` loses its mark and falls back to the default 0.6, while the row of `min_runs` is
    // untouched.
    EXPECT_EQ(r.out,
              policy_table({" ", " ", " ", " ", " ", "*", " "}, {"0.6", "0.4", "0.2", "0.3", "0.1", "2", "0.15"}));
    EXPECT_EQ(policy(), (std::map<std::string, std::string>{{"min_runs", "2.5"}}));
}

TEST_F(ModelsE2E, RouteRefusesABadSetBeforeTheTable) {
    // The split is at the first `=`, so `bar=1=2` has the value `1=2`, and `w_fit=` has an empty
    // one. Keys are case-sensitive. Messages quote the text as typed, blanks included. `nan` and
    // `inf` are refused, though common number parsers accept them.
    const struct {
        std::string set;
        std::string error;
    } cases[] = {
        {"bar", "--set wants KEY=VALUE, got `bar`"},
        {" Bar =1",
         "unknown policy key ` Bar ` — one of: bar, w_fit, w_bench, w_learned, w_speed, min_runs, "
         "demote_margin"},
        {"bar= high", "` high` is not a number"},
        {"bar=1=2", "`1=2` is not a number"},
        {"bar=nan", "`nan` is not a number"},
        {"w_fit=inf", "`inf` is not a number"},
        {"w_fit=", "`` is not a number"},
    };
    for (const auto& c : cases) {
        // A --set before the bad one is written, and stays.
        RunResult r = tolvo({"route", "--set", "w_speed=0.5", "--set", c.set});
        EXPECT_EQ(r.code, 1) << c.set;
        // The error comes before any output, so not even the policy table is printed.
        EXPECT_EQ(r.out, "") << c.set;
        EXPECT_EQ(r.err, "error: " + c.error + "\n") << c.set;
    }
    // All cases share one home, so this also shows that none of the refused settings left a row
    // behind.
    EXPECT_EQ(policy(), (std::map<std::string, std::string>{{"w_speed", "0.5"}}));
}

TEST_F(ModelsE2E, RouteShowsTheDecisionAndTheBenchAfterAnImport) {
    opt_in();
    RunResult r = tolvo({"route", "web", "--kind", "docs", "--effort", "small"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Both free models score above the bar of 0.6, but only the better one opens the chain; the
    // Claude models follow it.
    EXPECT_EQ(r.out, policy_table(kNoMarks, kDefaults) +
                         "\nweb: ollama:gemma4:31b → haiku → sonnet → opus\n\n"
                         "  · ollama:gemma4:31b 0.92\n"
                         "  · ollama:gpt-oss:120b 0.68\n"
                         "  · start on ollama:gemma4:31b, then haiku\n");

    // The counts 4 and 5 are written by hand, not worked out from the loop below, so a change to
    // the canaries may need a change here. They give the 80 % expected at the end.
    knowledge::BenchResult b{"ollama:gemma4:31b", "2026-03-01T10:00:00Z", 4, 5, {}};
    for (std::string_view name : knowledge::kCanaryNames) {
        knowledge::CanaryResult c;
        c.name = std::string(name);
        c.passed = name != "blocked";
        c.status = "passed";
        b.canaries.push_back(c);
    }
    testing::write(home / "knowledge" / "bench" / "2026-03-01-ollama_gemma4_31b.json", b.to_json());
    ASSERT_EQ(tolvo({"db", "import"}).code, 0);
    r = tolvo({"route", "web", "--kind", "docs", "--effort", "small"});
    // The new score agrees with a weighted mean over the parts that have data. Before, fit and
    // speed weighed 0.4 + 0.1 = 0.5 and gave 0.92, a sum of 0.46. The bench adds 0.2 × 0.80 =
    // 0.16, and 0.62 / 0.7 is 0.89 when rounded.
    EXPECT_NE(r.out.find("\n  · ollama:gemma4:31b 0.89 (bench 80 %)\n"), std::string::npos) << r.out;
}

TEST_F(ModelsE2E, RouteForATaskUsesItsKindAndEffort) {
    opt_in();
    ASSERT_EQ(tolvo({"task", "new", "web", "Fix the parser", "--kind", "bug", "--effort", "medium"}).code, 0);
    // The flags contradict the task on purpose. `docs` and `small` would give the chain of the
    // test above, led by gemma; the different chain shows that the task's `bug` and `medium` win.
    RunResult r = tolvo({"route", "web", "--task", "1", "--kind", "docs", "--effort", "small"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\nweb: ollama:gpt-oss:120b → sonnet → opus\n\n"), std::string::npos) << r.out;

    const struct {
        std::vector<std::string> args;
        std::string error;
    } failures[] = {
        {{"route", "web", "--task", "7"}, "no task 7 in web"},
        {{"route", "../../x", "--task", "1"}, "no task 1 in ../../x"},
        {{"route", "web", "--mode", "sprint"}, "unknown mode `sprint`"},
    };
    for (const auto& f : failures) {
        r = tolvo(f.args);
        EXPECT_EQ(r.code, 1) << f.error;
        // Unlike a bad `--set`, these failures come after the table, so it is still on stdout.
        EXPECT_EQ(r.out, policy_table(kNoMarks, kDefaults)) << f.error;
        EXPECT_EQ(r.err, "error: " + f.error + "\n");
    }
}

// No kind is given here. gpt-oss gets 0.60 where a small docs task gave it 0.68, so the mode does
// reach the score.
TEST_F(ModelsE2E, RouteTakesScoutAsTriage) {
    opt_in();
    RunResult r = tolvo({"route", "web", "--mode", "scout"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Triage fits gemma best (0.9) and gpt-oss less (0.6), whatever the kind.
    EXPECT_NE(r.out.find("\n  · ollama:gemma4:31b 0.92\n  · ollama:gpt-oss:120b 0.60\n"), std::string::npos) << r.out;
}

TEST_F(ModelsE2E, DbImportIsIdempotentAndSkipsWhatDoesNotLoad) {
    // One record is saved three times, with only status and number changed. The third is still
    // running, and the import leaves it out.
    RunRecord rec;
    rec.repo = "web";
    rec.mode = "task";
    rec.model = "sonnet";
    rec.status = RunStatus::Passed;
    testing::set_turns(rec, {"haiku", "sonnet"});
    testing::save_nth(home, rec, 1);
    rec.status = RunStatus::Exhausted;
    testing::save_nth(home, rec, 2);
    rec.status = RunStatus::Running;
    testing::save_nth(home, rec, 3);

    knowledge::CanaryResult c;
    c.name = "fix-arith";
    c.status = "failed";
    testing::write(home / "knowledge" / "bench" / "2026-03-01-haiku.json",
                   knowledge::BenchResult{"haiku", "2026-03-01T10:00:00Z", 0, 1, {c}}.to_json());
    // Cut off before its closing brace, so it does not parse. The import passes over it and still
    // exits with 0.
    testing::write(home / "knowledge" / "bench" / "2026-03-02-haiku.json", "{\"model\": \"haiku\"");
    testing::write(home / "knowledge" / "ollama" / "catalogue" / "2026-03-01.json",
                   R"({"taken_at": "2026-03-01T08:00:00Z", "models": [)"
                   R"({"name": "gemma4:31b", "capabilities": ["tools"], "status": "free"}]})");

    const std::string want = (home / "tolvo.db").string() + ": 2 run(s), 1 bench result(s), 1 catalogue snapshot(s)\n";
    // Opens the store afresh on each call, so the counts are what a run of the program left on
    // disk.
    auto rows = [&] {
        db::Store store = db::open(home);
        std::vector<std::size_t> counts;
        for (const char* table : {"runs", "turns", "bench", "catalogue"}) {
            counts.push_back(db::query(store, fmt::format("SELECT * FROM {}", table)).size());
        }
        return counts;
    };
    RunResult first = tolvo({"db", "import"});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, want);
    const auto after_first = rows();
    // Two finished runs with two turns each make four turns; the one readable bench file and the
    // one catalogue model add a row each.
    EXPECT_EQ(after_first, (std::vector<std::size_t>{2, 4, 1, 1}));
    RunResult second = tolvo({"db", "import"});
    // The line counts what was loaded, not what was new, so the second import prints the same
    // numbers while the tables stay as they were.
    EXPECT_EQ(second.out, want);
    EXPECT_EQ(rows(), after_first);
}

TEST_F(ModelsE2E, LearnMdWritesWhatItPrintsIntoTheKnowledgeRepository) {
    knowledge::CanaryResult c;
    c.name = "rename";
    c.status = "exhausted";
    c.tool_calls = 4;
    c.detail = "I gave up \x1b[2Jhere";  // a model's own bytes: a pipe and the file keep them
    testing::write(home / "knowledge" / "bench" / "2026-03-01-haiku.json",
                   knowledge::BenchResult{"haiku", "2026-03-01T10:00:00Z", 0, 1, {c}}.to_json());

    RunResult r = tolvo({"learn", "--md"});
    EXPECT_EQ(r.code, 0) << r.err;
    const fs::path md = home / "knowledge" / "models.md";
    // The note about the file goes to stderr, which keeps stdout identical to the file's content.
    EXPECT_EQ(r.err, "\nwritten " + md.string() + "\n");
    EXPECT_EQ(testing::read(md), r.out);
    EXPECT_NE(r.out.find(
                  "- `haiku` on **rename**: exhausted after 4 tool calls — last said: “I gave up \x1b[2Jhere”\n"),
              std::string::npos)
        << r.out;
    // The file is left for the person to commit.
    EXPECT_NE(testing::git_line(home / "knowledge", {"status", "--porcelain"}).find("?? models.md"), std::string::npos);
    // An empty revision means that `HEAD` names no commit yet: the program wrote the file but
    // committed nothing.
    EXPECT_EQ(testing::rev(home / "knowledge", "HEAD"), "");

    // Without `--md` the same text is printed and no file is announced.
    RunResult plain = tolvo({"learn"});
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.out, r.out);
    EXPECT_EQ(plain.err, "");
}

}  // namespace
}  // namespace tolvo
