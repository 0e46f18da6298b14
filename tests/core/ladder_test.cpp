/*
 * Covers how a run gets its model: from operator text to a `LadderConfig`, from there to a
 * starting rung, and then up the rungs turn by turn. `operator_::resolved_ladder` settles rungs,
 * start, ceiling and patience for a repository and a run mode, and `ladder::normalize` takes free
 * models off a ladder. A `Ladder` built from a config, an effort and a pin then moves through
 * `record_turn` and `step_aside`. Most tests are tables whose first field names the case in the
 * failure message. An empty string stands for a ceiling, floor or pin that is not set.
 */
#include "ladder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/operator.hpp"
#include "runmode.hpp"

namespace tolvo::ladder {
// Readable failures: rungs, start, ceiling, floor and patience.
void PrintTo(const LadderConfig& c, std::ostream* os) {
    *os << "{[";
    // GoogleTest finds `PrintTo` through the namespace of the printed type. Each rung is quoted so
    // that stray spaces in a name show up in a failure.
    for (std::size_t i = 0; i < c.rungs.size(); ++i) *os << (i ? ", " : "") << '"' << c.rungs[i] << '"';
    *os << "], start \"" << c.start << "\", ceiling \"" << c.ceiling << "\", floor \"" << c.floor << "\", patience "
        << c.patience << "}";
}
}  // namespace tolvo::ladder

namespace tolvo {
namespace {

using Rungs = std::vector<std::string>;

// The defaults leave ceiling and floor unset and patience at 2, so a table row spells out only
// what differs.
LadderConfig config(Rungs rungs, std::string start, std::string ceiling = "", std::string floor = "",
                    std::uint32_t patience = 2) {
    return LadderConfig{std::move(rungs), std::move(start), std::move(ceiling), std::move(floor), patience};
}

TEST(Ladder, DefaultsAreHaikuSonnetOpusStartingOnSonnet) {
    // The comparison covers the whole config, so the defaults must also have no ceiling, no floor
    // and a patience of 2.
    EXPECT_EQ(LadderConfig::defaults(), config({"haiku", "sonnet", "opus"}, "sonnet"));
}

TEST(Ladder, FreeModelsAreOllamaIds) {
    struct Case {
        const char* id;
        bool free;
    };
    // Only the prefix `ollama:` counts. Spaces before it are ignored, its case is not, and nothing
    // has to follow the colon. In `claude:ollama:x` it is not at the start, so that id is not
    // free.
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
    // Nothing changes unless a rung is free: with the rung `haiku` alone, even a free start,
    // ceiling and floor stay. Once a free rung is dropped, a start missing from the remaining
    // rungs becomes the first of them, and a free ceiling or floor is emptied. For example,
    // `ollama:x, sonnet, opus` with start `haiku` becomes `sonnet, opus` with start `sonnet`. If
    // no rung remains, the default rungs step in. The start is not trimmed, so `" sonnet"` counts
    // as missing and is replaced.
    const Case cases[] = {
        {"free start rung dropped", config({"ollama:gpt-oss:120b", "sonnet"}, "ollama:gpt-oss:120b"),
         config({"sonnet"}, "sonnet")},
        {"no free rung: unchanged", config({"sonnet", "opus"}, "fable"), config({"sonnet", "opus"}, "fable")},
        {"no free rung: free start, ceiling and floor stay", config({"haiku"}, "ollama:a", "ollama:b", "ollama:c"),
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
    // `scout` is a word for `Triage`. Words are matched in exact case, so `Task` gives no mode.
    EXPECT_EQ(runmode::parse("scout"), RunMode::Triage);
    EXPECT_EQ(runmode::parse("incident"), RunMode::Incident);
    EXPECT_FALSE(runmode::parse("Task"));
    EXPECT_FALSE(runmode::parse(""));
    // Whatever word a mode is written as must parse back to the same mode, so a new word in one
    // direction needs its partner in the other.
    for (auto m : {RunMode::Prompt, RunMode::Task, RunMode::Triage, RunMode::Fix, RunMode::Incident}) {
        EXPECT_EQ(runmode::parse(runmode::word(m)), m);
    }
}

// The ladder a run gets from operator.toml, for the repository "web".
TEST(ResolvedLadder, FromModelsAndStanza) {
    // Used for the pin case, where the mode must make no difference to the result.
    const std::vector<RunMode> all = {RunMode::Prompt, RunMode::Task, RunMode::Triage, RunMode::Fix, RunMode::Incident};
    struct Case {
        const char* what;
        const char* toml;
        // The modes that must all resolve to the same `want` from one text.
        std::vector<RunMode> modes;
        LadderConfig want;
    };
    // The start is the mode's own key if it is not blank, then `default`; with both set blank it
    // stays empty, whereas a blank or empty `ladder` brings back the default rungs. Without any
    // keys, triage starts on `haiku` and the other modes on `sonnet`. A repository's `model` makes
    // a ladder of one rung that is also start and ceiling, and drops the configured patience of 9
    // for 2. Free rungs stay only with `ollama = true`.
    const Case cases[] = {
        {"defaults, claude modes",
         "",
         {RunMode::Prompt, RunMode::Task, RunMode::Fix, RunMode::Incident},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
        {"defaults, triage", "", {RunMode::Triage}, config({"haiku", "sonnet", "opus"}, "haiku")},
        {"task key", "[models]\ntask = \"opus\"\n", {RunMode::Task}, config({"haiku", "sonnet", "opus"}, "opus")},
        {"task key leaves fix on default",
         "[models]\ntask = \"opus\"\n",
         {RunMode::Fix},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
        {"blank mode key falls back to a trimmed default",
         "[models]\nfix = \"  \"\ndefault = \" opus \"\n",
         {RunMode::Fix},
         config({"haiku", "sonnet", "opus"}, "opus")},
        {"every key blank: empty start",
         "[models]\ndefault = \"\"\ntriage = \"\"\n",
         {RunMode::Triage},
         config({"haiku", "sonnet", "opus"}, "")},
        {"blank rungs fall back",
         "[models]\nladder = [\" \", \"\"]\n",
         {RunMode::Prompt},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
        {"empty ladder falls back",
         "[models]\nladder = []\n",
         {RunMode::Prompt},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
        {"rungs trimmed, repeats kept",
         "[models]\nladder = [\"  sonnet  \", \"opus\", \"opus\"]\n",
         {RunMode::Prompt},
         config({"sonnet", "opus", "opus"}, "sonnet")},
        {"patience 0 reads as 1",
         "[models]\npatience = 0\n",
         {RunMode::Prompt},
         config({"haiku", "sonnet", "opus"}, "sonnet", "", "", 1)},
        {"patience 5",
         "[models]\npatience = 5\n",
         {RunMode::Prompt},
         config({"haiku", "sonnet", "opus"}, "sonnet", "", "", 5)},
        {"ceiling trimmed",
         "[models]\nceiling = \" opus \"\n",
         {RunMode::Prompt},
         config({"haiku", "sonnet", "opus"}, "sonnet", "opus")},
        {"default off the ladder stays",
         "[models]\ndefault = \"fable\"\n",
         {RunMode::Prompt},
         config({"haiku", "sonnet", "opus"}, "fable")},
        {"pin", "[models]\nladder = [\"haiku\"]\npatience = 9\nceiling = \"haiku\"\n[repos.web]\nmodel = \"  opus \"\n",
         all, config({"opus"}, "opus", "opus")},
        {"blank model does not pin",
         "[repos.web]\nmodel = \"   \"\n",
         {RunMode::Task},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
        {"free rung without opt-in",
         "[models]\nladder = [\"ollama:gpt-oss:120b\", \"sonnet\"]\n",
         {RunMode::Triage},
         config({"sonnet"}, "sonnet")},
        {"free rung with opt-in",
         "[models]\nladder = [\"ollama:gpt-oss:120b\", \"sonnet\"]\n[repos.web]\nollama = true\n",
         {RunMode::Triage},
         config({"ollama:gpt-oss:120b", "sonnet"}, "haiku")},
        {"only a free rung",
         "[models]\nladder = [\"ollama:gemma4:31b\"]\n",
         {RunMode::Task},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
        {"free ceiling cleared beside a free rung",
         "[models]\nladder = [\"ollama:a\", \"haiku\"]\nceiling = \"ollama:gpt-oss:120b\"\n",
         {RunMode::Task},
         config({"haiku"}, "haiku")},
        {"free ceiling kept on a Claude ladder",
         "[models]\nceiling = \"ollama:gpt-oss:120b\"\n",
         {RunMode::Task},
         config({"haiku", "sonnet", "opus"}, "sonnet", "ollama:gpt-oss:120b")},
        {"free pin without opt-in",
         "[repos.web]\nmodel = \"ollama:gpt-oss:120b\"\n",
         {RunMode::Task},
         config({"haiku", "sonnet", "opus"}, "haiku")},
        {"free pin with opt-in",
         "[repos.web]\nmodel = \"ollama:x\"\nollama = true\n",
         {RunMode::Task},
         config({"ollama:x"}, "ollama:x", "ollama:x")},
        {"a stanza differing in case is not the repository's",
         "[repos.Web]\nmodel = \"opus\"\n",
         {RunMode::Task},
         config({"haiku", "sonnet", "opus"}, "sonnet")},
    };
    for (const auto& c : cases) {
        Operator op = operator_::parse(c.toml);
        for (RunMode m : c.modes) {
            // Free models go through the same rules as `normalize`. A free pin without the opt-in
            // shows it: the one free rung is dropped, the default rungs step in, the start moves
            // to the first, `haiku`, and the free ceiling is emptied. With the opt-in, a start off
            // the ladder is left alone, as in the triage case that keeps `haiku`.
            EXPECT_EQ(operator_::resolved_ladder(op, "web", m), c.want) << c.what << " / " << runmode::word(m);
        }
    }
}

TEST(Ladder, StartRung) {
    struct Case {
        const char* what;
        LadderConfig cfg;
        const char* effort;
        const char* start;
    };
    const Rungs d = {"haiku", "sonnet", "opus"};
    // The effort picks the rung first: `small` the bottom, `large` one above the default start but
    // not past the top, and other words the default start itself. A start that is not on the
    // ladder counts as the top rung, so `fable` with `medium` gives `opus`. Floor and ceiling then
    // adjust the choice, and the ceiling has the last word: with floor `opus` and ceiling
    // `sonnet`, a small effort ends on `sonnet`. A floor that is not on the ladder is ignored, and
    // without rungs the start name is used as it is.
    const Case cases[] = {
        {"small starts at the bottom", config(d, "sonnet"), "small", "haiku"},
        {"medium starts on the default", config(d, "sonnet"), "medium", "sonnet"},
        {"unknown starts on the default", config(d, "sonnet"), "unknown", "sonnet"},
        {"empty effort starts on the default", config(d, "sonnet"), "", "sonnet"},
        {"large, any case, one rung up", config(d, "sonnet"), " LARGE ", "opus"},
        {"large at the top stays at the top", config(d, "opus"), "large", "opus"},
        {"default off the ladder: top rung", config(d, "fable"), "medium", "opus"},
        {"default off the ladder, small: bottom", config(d, "fable"), "small", "haiku"},
        {"ceiling caps a large effort", config(d, "sonnet", "sonnet"), "large", "sonnet"},
        {"floor raises a small effort", config(d, "sonnet", "", "sonnet"), "small", "sonnet"},
        {"ceiling wins over the floor", config(d, "sonnet", "sonnet", "opus"), "small", "sonnet"},
        {"floor off the ladder does nothing", config(d, "sonnet", "", "fable"), "small", "haiku"},
        {"floor below the start does nothing", config(d, "opus", "", "haiku"), "medium", "opus"},
        {"no rungs", config({}, "sonnet"), "medium", "sonnet"},
    };
    for (const auto& c : cases) {
        // The empty third argument means no pin, so the config and the effort alone decide the
        // start.
        Ladder l(c.cfg, c.effort, "");
        EXPECT_EQ(l.current(), c.start) << c.what;
        // Starting higher because of the effort or the floor is not a climb; the counter begins at
        // zero.
        EXPECT_EQ(l.climbs(), 0u) << c.what;
    }
}

// A script of turns: '-' an unproductive turn, '+' a productive one, 's' a step aside; each
// step's answer ("" for none), then the model and the climbs at the end.
TEST(Ladder, Moves) {
    struct Case {
        const char* what;
        LadderConfig cfg;
        const char* effort;
        const char* pin;
        std::string script;
        // Holds one answer for each character of `script`, in the same order.
        std::vector<std::string> answers;
        const char* model;
        std::uint32_t climbs;
    };
    const Rungs d = {"haiku", "sonnet", "opus"};
    // A climb resets the count of unproductive turns. With patience 2, `-----` from `haiku` runs:
    // count 1, climb to `sonnet`, count 1, climb to `opus`, count 1. At the ceiling there is
    // nowhere to climb, so the second unproductive turn and those after it answer nothing until a
    // productive turn brings the model back. Stepping aside moves up one rung at once, resets the
    // count and leaves `climbs` alone; in `-s-` the last turn would reach `opus` if the count were
    // kept. A pin acts as a ladder whose only rung is its top.
    const Case cases[] = {
        {"patience 2 climbs after two unproductive turns",
         config(d, "sonnet"),
         "small",
         "",
         "--",
         {"haiku", "sonnet"},
         "sonnet",
         1},
        {"a productive turn resets the count",
         config(d, "sonnet"),
         "small",
         "",
         "-+-",
         {"haiku", "haiku", "haiku"},
         "haiku",
         0},
        {"climbs all the way, then nothing",
         config(d, "sonnet"),
         "small",
         "",
         "-----",
         {"haiku", "sonnet", "sonnet", "opus", "opus"},
         "opus",
         2},
        {"at the ceiling: nothing on the second and every later turn",
         config(d, "sonnet", "sonnet"),
         "medium",
         "",
         "---",
         {"sonnet", "", ""},
         "sonnet",
         0},
        {"progress after running out still answers the model",
         config(d, "sonnet", "sonnet"),
         "medium",
         "",
         "--+",
         {"sonnet", "", "sonnet"},
         "sonnet",
         0},
        {"patience 1 climbs on every unproductive turn",
         config(d, "haiku", "", "", 1),
         "medium",
         "",
         "--",
         {"sonnet", "opus"},
         "opus",
         2},
        {"pinned: never moves", config(d, "sonnet"), "small", " opus ", "--s", {"opus", "", ""}, "opus", 0},
        {"a step aside is not a climb", config(d, "sonnet"), "small", "", "s", {"sonnet"}, "sonnet", 0},
        {"a step aside resets the count",
         config(d, "sonnet"),
         "small",
         "",
         "-s-",
         {"haiku", "sonnet", "sonnet"},
         "sonnet",
         0},
        {"no step aside past the top", config(d, "opus"), "medium", "", "s", {""}, "opus", 0},
        {"no step aside past the ceiling",
         config(d, "sonnet", "sonnet"),
         "small",
         "",
         "ss",
         {"sonnet", ""},
         "sonnet",
         0},
    };
    for (const auto& c : cases) {
        Ladder l(c.cfg, c.effort, c.pin);
        // Stops the test before the loop could read past the end of the shorter list.
        ASSERT_EQ(c.script.size(), c.answers.size()) << c.what;
        for (std::size_t i = 0; i < c.script.size(); ++i) {
            // The flag given to `record_turn` is true for a productive turn, so every script
            // character other than `s` and `+` counts as unproductive.
            std::optional<std::string> got = c.script[i] == 's' ? l.step_aside() : l.record_turn(c.script[i] == '+');
            // An absent answer becomes an empty string here, which is how the table writes
            // "nothing".
            EXPECT_EQ(got.value_or(""), c.answers[i]) << c.what << ", step " << i;
        }
        // Checked apart from the answers because a step that answers nothing still leaves a
        // current model: at the ceiling the last answer is empty while `current` is `sonnet`.
        EXPECT_EQ(l.current(), c.model) << c.what;
        EXPECT_EQ(l.climbs(), c.climbs) << c.what;
    }
}

TEST(Ladder, AtTop) {
    const Rungs d = {"haiku", "sonnet", "opus"};
    EXPECT_FALSE(Ladder(config(d, "sonnet"), "medium", "").at_top());
    EXPECT_TRUE(Ladder(config(d, "opus"), "medium", "").at_top());
    // The ceiling counts as the top even though `opus` lies above it on the ladder.
    EXPECT_TRUE(Ladder(config(d, "sonnet", "sonnet"), "medium", "").at_top());
    // A pinned ladder is at its top whichever rung the pin names, here the lowest one. A pin of
    // blanks is no pin, so the next line starts on `haiku` with two rungs still above.
    EXPECT_TRUE(Ladder(config(d, "haiku"), "small", "haiku").at_top());
    EXPECT_FALSE(Ladder(config(d, "haiku"), "small", "   ").at_top());
}

TEST(Ladder, Describe) {
    const Rungs d = {"haiku", "sonnet", "opus"};
    struct Case {
        // The ladders sit in a const array, so `describe` has to stay callable on a const object.
        Ladder ladder;
        const char* want;
    };
    // The text lists only rungs that can be reached: the ceiling `sonnet` cuts off `opus`, while
    // `fable`, which is not a rung, cuts nothing. A pin is trimmed and replaces the list
    // altogether. The last case shows that a `Ladder` does not drop free rungs by itself; that has
    // to happen before the config reaches it.
    const Case cases[] = {
        {Ladder(config(d, "sonnet"), "unknown", ""), "model sonnet (ladder haiku → sonnet → opus, patience 2)"},
        {Ladder(config(d, "sonnet", "sonnet"), "small", ""), "model haiku (ladder haiku → sonnet, patience 2)"},
        {Ladder(config(d, "sonnet", "fable", "", 3), "medium", ""),
         "model sonnet (ladder haiku → sonnet → opus, patience 3)"},
        {Ladder(config(d, "sonnet"), "small", "  opus "), "model opus (pinned — the ladder is off)"},
        {Ladder(config({"ollama:gemma4:31b", "haiku"}, "ollama:gemma4:31b"), "small", ""),
         "model ollama:gemma4:31b (ladder ollama:gemma4:31b → haiku, patience 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ladder.describe(), c.want);
}

}  // namespace
}  // namespace tolvo
