/*
 * Checks how the model ladder of a run is settled, from the text of operator.toml to the final
 * rungs, start, ceiling, floor and patience. operator_::parse reads the text and resolved_ladder
 * picks the values for one repository and one mode; the normalize table gives the rules for
 * dropping free models, which show again in the resolved ladders. The tables compare whole
 * LadderConfig values, so a change to one field cannot slip by unnoticed, and PrintTo spells out
 * both sides when a row fails. The words for run modes are tested here too.
 */
#include "ladder.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config/operator.hpp"
#include "runmode.hpp"

namespace tolvo::ladder {
// Readable failures: rungs, start, ceiling, floor and patience.
void PrintTo(const LadderConfig& c, std::ostream* os) {
    *os << "{[";
    // The separator goes before each rung but the first, so an empty list prints as `[]`.
    for (std::size_t i = 0; i < c.rungs.size(); ++i) *os << (i ? ", " : "") << '"' << c.rungs[i] << '"';
    *os << "], start \"" << c.start << "\", ceiling \"" << c.ceiling << "\", floor \"" << c.floor
        << "\", patience " << c.patience << "}";
}
}  // namespace tolvo::ladder

namespace tolvo {
namespace {

using Rungs = std::vector<std::string>;

// The default arguments are the values of LadderConfig::defaults() for ceiling, floor and
// patience, so a row names only what differs from them. An empty ceiling or floor means that none
// is set.
LadderConfig config(Rungs rungs, std::string start, std::string ceiling = "", std::string floor = "",
                    std::uint32_t patience = 2) {
    // The initializers follow the order of the fields. Start, ceiling and floor are all strings,
    // so swapping two of them would still compile.
    return LadderConfig{std::move(rungs), std::move(start), std::move(ceiling), std::move(floor), patience};
}

TEST(Ladder, DefaultsAreHaikuSonnetOpusStartingOnSonnet) {
    EXPECT_EQ(LadderConfig::defaults(), config({"haiku", "sonnet", "opus"}, "sonnet"));
}

TEST(Ladder, FreeModelsAreOllamaIds) {
    struct Case {
        const char* id;
        bool free;
    };
    // What counts is the prefix `ollama:` after leading blanks, in lower case and at the very
    // start. Nothing needs to follow the colon, but the colon itself is required.
    for (auto c : {Case{"ollama:gpt-oss:120b", true}, Case{"  ollama:gemma4:31b ", true}, Case{"ollama:", true},
                   Case{"ollama", false}, Case{"Ollama:x", false}, Case{"sonnet", false},
                   Case{"claude:ollama:x", false}, Case{"", false}}) {
        EXPECT_EQ(ladder::is_free(c.id), c.free) << c.id;
    }
}

TEST(Ladder, NormalizeKeepsFreeModelsOffTheLadder) {
    struct Case {
        const char* what;
        LadderConfig in;
        LadderConfig out;
    };
    // One free rung is what sets off the clean-up; without any, even a free start or ceiling
    // passes through untouched. With one, the free rungs go, the default rungs step in if none are
    // left, and a start that is not on the remaining ladder becomes its first rung. For example,
    // `ollama:x, sonnet, opus` with start `haiku` leaves `sonnet, opus`, and as `haiku` is not
    // among them the start becomes `sonnet`. In the last row " sonnet" with its blank matches no
    // rung, so the result is again the first one.
    const Case cases[] = {
        {"free start rung dropped", config({"ollama:gpt-oss:120b", "sonnet"}, "ollama:gpt-oss:120b"),
         config({"sonnet"}, "sonnet")},
        {"no free rung: unchanged", config({"sonnet", "opus"}, "fable"), config({"sonnet", "opus"}, "fable")},
        {"no free rung: free start, ceiling and floor stay",
         config({"haiku"}, "ollama:a", "ollama:b", "ollama:c"),
         config({"haiku"}, "ollama:a", "ollama:b", "ollama:c")},
        {"only free rungs: the default rungs", config({"ollama:gemma4:31b"}, "haiku"),
         config({"haiku", "sonnet", "opus"}, "haiku")},
        {"start off the cleaned ladder moves to the first rung", config({"ollama:x", "sonnet", "opus"}, "haiku"),
         config({"sonnet", "opus"}, "sonnet")},
        {"start on the ladder stays", config({"ollama:x", "sonnet", "opus"}, "opus"),
         config({"sonnet", "opus"}, "opus")},
        {"free ceiling and floor emptied, patience kept",
         config({"ollama:x", "haiku"}, "haiku", "ollama:y", "ollama:z", 7), config({"haiku"}, "haiku", "", "", 7)},
        {"Claude ceiling and floor kept", config({"ollama:x", "haiku", "opus"}, "haiku", "opus", "haiku"),
         config({"haiku", "opus"}, "haiku", "opus", "haiku")},
        {"start compared exactly", config({"ollama:x", "sonnet"}, " sonnet"), config({"sonnet"}, "sonnet")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ladder::normalize(c.in), c.out) << c.what;
    }
}

TEST(RunModeWords, ParseAndWord) {
    // The word for RunMode::Triage is "scout", not the enumerator's name. Words are matched with
    // case, so "Task" is refused.
    EXPECT_EQ(runmode::parse("scout"), RunMode::Triage);
    EXPECT_EQ(runmode::parse("incident"), RunMode::Incident);
    EXPECT_FALSE(runmode::parse("Task"));
    EXPECT_FALSE(runmode::parse(""));
    // Each mode must survive the way to its word and back. The list is written by hand, so a new
    // mode has to be added here and to `all` in the next test.
    for (auto m : {RunMode::Prompt, RunMode::Task, RunMode::Triage, RunMode::Fix, RunMode::Incident}) {
        EXPECT_EQ(runmode::parse(runmode::word(m)), m);
    }
}

// The ladder a run gets from operator.toml, for the repository "web".
TEST(ResolvedLadder, FromModelsAndStanza) {
    const std::vector<RunMode> all = {RunMode::Prompt, RunMode::Task, RunMode::Triage, RunMode::Fix,
                                      RunMode::Incident};
    struct Case {
        const char* what;
        // The whole operator.toml; an empty text leaves every setting at its default.
        const char* toml;
        // The modes that must all get the ladder in `want`.
        std::vector<RunMode> modes;
        LadderConfig want;
    };
    // The start is the mode's own key, else `default`, both trimmed and skipped when blank: fix =
    // "  " with default = " opus " gives `opus`. An absent key has a built-in value, `haiku` for
    // triage and `sonnet` for the others, but keys set blank leave the start empty. A model in the
    // stanza pins the run: it becomes the only rung, the start and the ceiling, and patience 9
    // gives way to 2. Without `ollama = true` free rungs are dropped as in normalize, so triage's
    // `haiku` moves to `sonnet` on a ladder of `sonnet` alone; with it, `haiku` stays although it
    // is no rung.
    const Case cases[] = {
        {"defaults, claude modes", "", {RunMode::Prompt, RunMode::Task, RunMode::Fix, RunMode::Incident},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
        {"defaults, triage", "", {RunMode::Triage}, config({"haiku", "sonnet", "opus"}, "haiku")},
        {"task key", "[models]\ntask = \"opus\"\n", {RunMode::Task}, config({"haiku", "sonnet", "opus"}, "opus")},
        {"task key leaves fix on default", "[models]\ntask = \"opus\"\n", {RunMode::Fix},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
        {"blank mode key falls back to a trimmed default", "[models]\nfix = \"  \"\ndefault = \" opus \"\n",
         {RunMode::Fix}, config({"haiku", "sonnet", "opus"}, "opus")},
        {"every key blank: empty start", "[models]\ndefault = \"\"\ntriage = \"\"\n", {RunMode::Triage},
         config({"haiku", "sonnet", "opus"}, "")},
        {"blank rungs fall back", "[models]\nladder = [\" \", \"\"]\n", {RunMode::Prompt},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
        {"empty ladder falls back", "[models]\nladder = []\n", {RunMode::Prompt},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
        {"rungs trimmed, repeats kept", "[models]\nladder = [\"  sonnet  \", \"opus\", \"opus\"]\n",
         {RunMode::Prompt}, config({"sonnet", "opus", "opus"}, "sonnet")},
        {"patience 0 reads as 1", "[models]\npatience = 0\n", {RunMode::Prompt},
         config({"haiku", "sonnet", "opus"}, "sonnet", "", "", 1)},
        {"patience 5", "[models]\npatience = 5\n", {RunMode::Prompt},
         config({"haiku", "sonnet", "opus"}, "sonnet", "", "", 5)},
        {"ceiling trimmed", "[models]\nceiling = \" opus \"\n", {RunMode::Prompt},
         config({"haiku", "sonnet", "opus"}, "sonnet", "opus")},
        {"default off the ladder stays", "[models]\ndefault = \"fable\"\n", {RunMode::Prompt},
         config({"haiku", "sonnet", "opus"}, "fable")},
        {"pin", "[models]\nladder = [\"haiku\"]\npatience = 9\nceiling = \"haiku\"\n[repos.web]\nmodel = \"  opus \"\n",
         all, config({"opus"}, "opus", "opus")},
        {"blank model does not pin", "[repos.web]\nmodel = \"   \"\n", {RunMode::Task},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
        {"free rung without opt-in", "[models]\nladder = [\"ollama:gpt-oss:120b\", \"sonnet\"]\n",
         {RunMode::Triage}, config({"sonnet"}, "sonnet")},
        {"free rung with opt-in", "[models]\nladder = [\"ollama:gpt-oss:120b\", \"sonnet\"]\n[repos.web]\nollama = true\n",
         {RunMode::Triage}, config({"ollama:gpt-oss:120b", "sonnet"}, "haiku")},
        {"only a free rung", "[models]\nladder = [\"ollama:gemma4:31b\"]\n", {RunMode::Task},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
        {"free ceiling cleared beside a free rung",
         "[models]\nladder = [\"ollama:a\", \"haiku\"]\nceiling = \"ollama:gpt-oss:120b\"\n", {RunMode::Task},
         config({"haiku"}, "haiku")},
        {"free ceiling kept on a Claude ladder", "[models]\nceiling = \"ollama:gpt-oss:120b\"\n", {RunMode::Task},
         config({"haiku", "sonnet", "opus"}, "sonnet", "ollama:gpt-oss:120b")},
        {"free pin without opt-in", "[repos.web]\nmodel = \"ollama:gpt-oss:120b\"\n", {RunMode::Task},
         config({"haiku", "sonnet", "opus"}, "haiku")},
        {"free pin with opt-in", "[repos.web]\nmodel = \"ollama:x\"\nollama = true\n", {RunMode::Task},
         config({"ollama:x"}, "ollama:x", "ollama:x")},
        {"a stanza differing in case is not the repository's", "[repos.Web]\nmodel = \"opus\"\n",
         {RunMode::Task}, config({"haiku", "sonnet", "opus"}, "sonnet")},
    };
    for (const auto& c : cases) {
        // Parsed once per row: the modes share one Operator, and resolving one must not affect the
        // next.
        Operator op = operator_::parse(c.toml);
        for (RunMode m : c.modes) {
            // The repository is always "web", so a stanza under any other name, even `Web`, must
            // have no effect.
            EXPECT_EQ(operator_::resolved_ladder(op, "web", m), c.want) << c.what << " / " << runmode::word(m);
        }
    }
}

}  // namespace
}  // namespace tolvo
