/*
 * Pins how operator.toml is parsed, checked, loaded from a home directory and first written.
 * parse() works in two stages: reading, where an unknown key, a wrong type or a duplicate is
 * reported with its line and column, and then checks on the values, with the proposals policy
 * first and the repos after it in name order. load() puts the path in front of a parse error.
 * write_starter() writes the starter text, which must itself parse to the defaults. Several tests
 * address that text by line number, so they depend on its exact layout.
 */
#include "config/operator.hpp"
#include "config/workspace_layout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "config/operator_starter.hpp"
#include "error.hpp"
#include "support/testenv.hpp"
#include "text.hpp"

namespace tolvo::operator_ {
namespace {

namespace fs = std::filesystem;
using tolvo::testing::TempDir;

/// The error of parsing `text`, or "" when it parses.
std::string parse_error(const std::string& text) {
    try {
        parse(text);
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

// Splits as std::getline does: a final newline adds no empty last line, so line n of the text is
// at index n - 1.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in{std::string(text)};
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

/// The starter text with the "# " removed at the start of the given 1-based lines.
std::string uncomment(std::vector<int> which) {
    auto lines = lines_of(starter_text());
    std::string out;
    for (int i = 1; i <= static_cast<int>(lines.size()); ++i) {
        std::string l = lines[i - 1];
        if (std::find(which.begin(), which.end(), i) != which.end()) {
            // An EXPECT, because the ASSERT macros only work in functions that return nothing. It
            // reports a number that no longer points at a commented line after the starter text
            // has changed.
            EXPECT_TRUE(l.starts_with("# ")) << i;
            l = l.substr(2);
        }
        // Each line goes back in its place, so uncommenting one does not shift the numbers of the
        // others.
        out += l + "\n";
    }
    return out;
}

TEST(Operator, EmptyFileGivesEveryDefault) {
    Operator op = parse("");
    // This shows only that an empty document changes nothing. The literal values below fix the
    // defaults themselves, so altering one in the struct fails here.
    EXPECT_EQ(op, Operator{});
    EXPECT_EQ(op.daemon.interval_secs, 600u);
    EXPECT_EQ(op.daemon.turn_timeout_secs, 3600u);
    EXPECT_EQ(op.daemon.gc_days, 30);
    // No hour is set by default; that differs from 0, which would be midnight.
    EXPECT_FALSE(op.daemon.triage_hour_utc);
    EXPECT_TRUE(op.remote.push);
    EXPECT_TRUE(op.remote.sync);
    EXPECT_EQ(op.models.ladder, (std::vector<std::string>{"haiku", "sonnet", "opus"}));
    EXPECT_EQ(op.models.default_model, "sonnet");
    EXPECT_EQ(op.models.triage, "haiku");
    EXPECT_EQ(op.models.plan, "fable");
    EXPECT_EQ(op.models.patience, 2u);
    EXPECT_FALSE(op.loop.enabled);
    EXPECT_EQ(op.loop.interval_secs, 900u);
    EXPECT_EQ(op.loop.max_tasks_per_pass, 1u);
    EXPECT_EQ(op.loop.max_attempts, 3u);
    EXPECT_EQ(op.loop.retry_after_secs, 3600u);
    EXPECT_TRUE(op.loop.triage_when_idle);
    EXPECT_EQ(op.loop.parallel, 1u);
    // Comparing doubles exactly is fine here, as 0.75 has an exact binary form.
    EXPECT_EQ(op.loop.cpu_high_water, 0.75);
    EXPECT_EQ(op.loop.gate_slots, 2u);
    EXPECT_EQ(op.notify.review_debt_hours, 24u);
    EXPECT_TRUE(op.proposals.auto_promote_kinds.empty());
    EXPECT_EQ(op.proposals.auto_promote_max_effort, "small");
    EXPECT_EQ(op.proposals.stale_days, 0u);
    EXPECT_EQ(op.proposals.max_open, 0u);
    EXPECT_TRUE(op.repos.empty());
}

TEST(Operator, StarterTextHasItsFixedShape) {
    std::string_view s = starter_text();
    ASSERT_TRUE(s.ends_with("\n"));
    // A tab would make the columns measured below depend on the tab width, and a carriage return
    // would stay at the end of each split line.
    EXPECT_EQ(s.find('\t'), std::string_view::npos);
    EXPECT_EQ(s.find('\r'), std::string_view::npos);
    auto lines = lines_of(s);
    // Stops the test before the fixed indexes below could run past the end. The line numbers here
    // and those given to uncomment() belong to this layout, so adding or dropping a line means
    // renumbering them.
    ASSERT_EQ(lines.size(), 60u);
    EXPECT_EQ(lines[0], "# ~/.tolvo/operator.toml — what the daemon works and what it may do.");
    EXPECT_EQ(lines[50], "# remote = \"git@github.com:halvorn/tessik.git\"");
    EXPECT_EQ(lines[59], "# siblings = [\"~/halvorn/gallet\", \"~/halvorn/ferolt\"]");
    // The trailing comments of key lines line up: column 30 but for three lines.
    for (int n : {5, 10, 11, 15, 17, 18, 19, 21, 22, 23, 24, 29, 31, 32, 38, 40, 41, 42}) {
        const std::string& l = lines[n - 1];
        // The first `#` of a key line is taken as the start of its comment, so a value containing
        // one would be measured at the wrong place.
        std::size_t hash = l.find('#');
        ASSERT_NE(hash, std::string::npos) << n;
        // The width of the text before the hash, plus one for a column counted from 1: a width of
        // 29 puts the hash in column 30.
        std::size_t col = text::width(std::string_view(l).substr(0, hash)) + 1;
        std::size_t want = n == 17 ? 29 : n == 24 ? 31 : n == 38 ? 40 : 30;
        EXPECT_EQ(col, want) << "line " << n << ": " << l;
    }
}

// Keeps two places that state defaults in step: a live key in the starter text whose value differs
// from the struct's default fails here.
TEST(Operator, StarterTextLoadsToTheDefaults) { EXPECT_EQ(parse(starter_text()), Operator{}); }

TEST(Operator, StarterExamplesLoadWhenUncommented) {
    // The numbers are lines of the starter text counted from 1. Each call starts from the
    // untouched text, so earlier examples do not add up.
    EXPECT_EQ(parse(uncomment({6})).daemon.triage_hour_utc, 3u);
    Operator models = parse(uncomment({43, 44}));
    EXPECT_EQ(models.models.incident, "opus");
    EXPECT_EQ(models.models.ceiling, "opus");
    Operator pondra = parse(uncomment({55, 56, 57, 58, 59, 60}));
    ASSERT_EQ(pondra.repos.size(), 1u);
    const Repo& r = pondra.repos.at("pondra");
    EXPECT_TRUE(r.loop);
    EXPECT_FALSE(r.triage);
    EXPECT_EQ(r.merge, "manual");
    EXPECT_EQ(r.merge_kinds, std::vector<std::string>{"docs"});
    EXPECT_EQ(r.siblings, (std::vector<std::string>{"~/halvorn/gallet", "~/halvorn/ferolt"}));
    Operator tessik = parse(uncomment({50, 51, 52, 53}));
    EXPECT_EQ(tessik.repos.at("tessik").remote, "git@github.com:halvorn/tessik.git");
    EXPECT_TRUE(tessik.repos.at("tessik").pr);
}

// Documents that look odd but are valid, with what they must yield.
TEST(Operator, UnusualDocumentsLoad) {
    struct Case {
        const char* text;
        // Each case brings its own check, which looks at the fields its document is about.
        std::function<void(const Operator&)> check;
    };
    // `scout_hour_utc`, `scout` and `forge` are second names for `triage_hour_utc`, `triage` and
    // `remote`. Reading looks at types, not at sense, so hour 30, -1 days and an empty ladder all
    // load, and the integer 1 is accepted for a fraction. A table may also be written as an array
    // filled by position: missing elements keep their defaults, and surplus ones such as `"extra"`
    // are ignored.
    const Case cases[] = {
        {"[daemon]\nscout_hour_utc = 3\n", [](const Operator& o) { EXPECT_EQ(o.daemon.triage_hour_utc, 3u); }},
        {"[daemon]\ntriage_hour_utc = 30\n", [](const Operator& o) { EXPECT_EQ(o.daemon.triage_hour_utc, 30u); }},
        {"[forge]\npush = false\n",
         [](const Operator& o) {
             // Setting one key under the second name leaves the other keys of the table at their
             // defaults.
             EXPECT_FALSE(o.remote.push);
             EXPECT_TRUE(o.remote.sync);
         }},
        {"[models]\nscout = \"sonnet\"\n", [](const Operator& o) { EXPECT_EQ(o.models.triage, "sonnet"); }},
        {"[loop]\ncpu_high_water = 1\n", [](const Operator& o) { EXPECT_EQ(o.loop.cpu_high_water, 1.0); }},
        {"[daemon]\ngc_days = -1\n", [](const Operator& o) { EXPECT_EQ(o.daemon.gc_days, -1); }},
        {"[models]\nladder = []\n", [](const Operator& o) { EXPECT_TRUE(o.models.ladder.empty()); }},
        {"notify = [48]\n", [](const Operator& o) { EXPECT_EQ(o.notify.review_debt_hours, 48u); }},
        {"notify = [48, \"extra\", true]\n", [](const Operator& o) { EXPECT_EQ(o.notify.review_debt_hours, 48u); }},
        {"remote = [false]\n",
         [](const Operator& o) {
             // The single element goes to push, the first field; sync gets none and stays true.
             EXPECT_FALSE(o.remote.push);
             EXPECT_TRUE(o.remote.sync);
         }},
        {"daemon = []\n", [](const Operator& o) { EXPECT_EQ(o, Operator{}); }},
        // Positional daemon: the alias is no element of its own, so 4th is triage_hour_utc.
        {"daemon = [5, 6, 7, 8, -9]\n",
         [](const Operator& o) {
             EXPECT_EQ(o.daemon.interval_secs, 5u);
             EXPECT_EQ(o.daemon.max_runs_per_day, 6u);
             EXPECT_EQ(o.daemon.turn_timeout_secs, 7u);
             EXPECT_EQ(o.daemon.triage_hour_utc, 8u);
             // If the alias had a slot of its own, -9 would fall to triage_hour_utc, which refuses
             // negative numbers.
             EXPECT_EQ(o.daemon.gc_days, -9);
         }},
        {"daemon.interval_secs = 5\nloop = { enabled = true }\n",
         [](const Operator& o) {
             // A dotted key and an inline table give the same result as a table under a header.
             EXPECT_EQ(o.daemon.interval_secs, 5u);
             EXPECT_TRUE(o.loop.enabled);
         }},
        {"[repos.web]\n",
         [](const Operator& o) {
             // The entry must exist even though its table is empty. A failed ASSERT leaves only
             // this lambda, but that is enough to keep at() below from throwing.
             ASSERT_EQ(o.repos.count("web"), 1u);
             EXPECT_EQ(o.repos.at("web"), Repo{});
             EXPECT_EQ(o.repos.at("web").merge, "manual");
             EXPECT_FALSE(o.repos.at("web").gate_timeout_secs);
         }},
        {"[repos.web]\nscout = true\ngate_timeout_secs = 0\n",
         [](const Operator& o) {
             EXPECT_TRUE(o.repos.at("web").triage);
             // A zero is kept as a given value and not taken for an unset timeout.
             EXPECT_EQ(o.repos.at("web").gate_timeout_secs, 0u);
         }},
        {"[repos.web]\ndeploy_cmd = { a = { b = [1, \"x\"] }, c = 1979-05-27 }\nci = -4\n",
         [](const Operator& o) {
             // deploy_cmd and ci accept a value of whatever TOML type, here nested tables and a
             // negative integer. The document is const, so a copy has both cleared, and comparing
             // the rest with a default Repo shows that nothing else was touched.
             Repo r = o.repos.at("web");
             EXPECT_TRUE(r.deploy_cmd);
             r.deploy_cmd.reset();
             r.ci.reset();
             EXPECT_EQ(r, Repo{});
         }},
        {"[repos]\nweb = []\napi = [[\"vendor\"], 5, true, false, \"auto\"]\n",
         [](const Operator& o) {
             EXPECT_EQ(o.repos.at("web"), Repo{});
             const Repo& r = o.repos.at("api");
             // The order is content, gate_timeout_secs, loop, triage, merge. `scout` has no slot
             // here either; with one, `"auto"` would land on triage, a boolean.
             EXPECT_EQ(r.content, std::vector<std::string>{"vendor"});
             EXPECT_EQ(r.gate_timeout_secs, 5u);
             EXPECT_TRUE(r.loop);
             EXPECT_FALSE(r.triage);
             EXPECT_EQ(r.merge, "auto");
         }},
        {"sensor = { a = 1 }\nplan = \"x\"\napi = 1979-05-27T07:32:00Z\n[remote]\nurl = 5\n"
         "[daemon]\nconfig_diff_hour_utc = -3\n",
         [](const Operator& o) {
             Operator c = o;
             // These five keys take a table, a string, a date-time and integers without a type
             // error. They are cleared one by one so that the rest can be compared with the
             // defaults.
             EXPECT_TRUE(c.sensor && c.plan && c.api && c.remote.url && c.daemon.config_diff_hour_utc);
             c.sensor.reset();
             c.plan.reset();
             c.api.reset();
             c.remote.url.reset();
             c.daemon.config_diff_hour_utc.reset();
             EXPECT_EQ(c, Operator{});
         }},
        {"[repos.b]\nloop = true\n[repos.a]\npr = true\n[repos.\"c.d\"]\n",
         [](const Operator& o) {
             std::vector<std::string> names;
             for (const auto& [n, r] : o.repos) names.push_back(n);
             // The map runs in name order whatever the document's order, and the quoted `"c.d"` is
             // one name, not a table inside `c`.
             EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c.d"}));
         }},
    };
    for (const auto& c : cases) {
        // The checks are shared lambdas that do not print their document, so the trace adds it to
        // a failure inside them.
        SCOPED_TRACE(c.text);
        try {
            c.check(parse(c.text));
        } catch (const Error& e) {
            // A document that fails to parse counts as one failure, and the remaining cases still
            // run.
            ADD_FAILURE() << e.message();
        }
    }
}

// The reader's own errors: the message names the problem, the key and the position.
TEST(Operator, ReaderErrorsNameKeyTypeAndPosition) {
    // The number cases sit at the edges of their types: 4294967296 is one too many for a u32,
    // while 4294967295 is accepted, so that document fails only on its next line. There `1.0` is
    // refused for an integer field, and the message shows it as `1`.
    struct Case {
        const char* text;
        // Compared in full, including the list of expected names. A key added to one of these
        // tables has to be added to its list here, in the same position.
        const char* message;
    };
    // Lines and columns count from 1. A wrong type or range points at the value: in `parallel =
    // 1.5` the number starts at column 12. An unknown or doubled key points at the key itself.
    // Second names are reported under the main one, so `[forge]` followed by `[remote]` is a
    // duplicate `remote`, found at the later of the two.
    const Case cases[] = {
        {"[daemon]\nscout_hour_utc = 3\ntriage_hour_utc = 4\n",
         "duplicate field `triage_hour_utc` in `daemon` at line 3, column 1"},
        {"[forge]\n[remote]\n", "duplicate field `remote` at line 2, column 2"},
        {"[repos.web]\ntriage = true\nscout = false\n", "duplicate field `triage` in `repos.web` at line 3, column 1"},
        {"[models]\ntriage = \"a\"\nscout = \"b\"\n", "duplicate field `triage` in `models` at line 3, column 1"},
        {"[loop]\nparallel = 1.5\n",
         "invalid type: floating point `1.5`, expected usize for key `loop.parallel` at line 2, column 12"},
        {"[loop]\ninterval_secs = -5\n",
         "invalid value: integer `-5`, expected u64 for key `loop.interval_secs` at line 2, column 17"},
        {"[proposals]\nmax_open = 4294967296\n",
         "invalid value: integer `4294967296`, expected u32 for key `proposals.max_open` at line 2, column 12"},
        {"[proposals]\nmax_open = 4294967295\nstale_days = 1.0\n",
         "invalid type: floating point `1`, expected u64 for key `proposals.stale_days` at line 3, column 14"},
        {"[daemon]\ntriage_hour_utc = -1\n",
         "invalid value: integer `-1`, expected u32 for key `daemon.triage_hour_utc` at line 2, column 19"},
        {"[models]\ndefault = 5\n",
         "invalid type: integer `5`, expected a string for key `models.default` at line 2, column 11"},
        {"[models]\nladder = \"haiku\"\n",
         "invalid type: string \"haiku\", expected a sequence for key `models.ladder` at line 2, column 10"},
        {"[proposals]\nauto_promote_kinds = [\"docs\", 5]\n",
         "invalid type: integer `5`, expected a string for key `proposals.auto_promote_kinds` at line 2, column 31"},
        {"[repos.web]\nloop = \"yes\"\n",
         "invalid type: string \"yes\", expected a boolean for key `repos.web.loop` at line 2, column 8"},
        {"[repos.web]\nsiblings = \"~/a\"\n",
         "invalid type: string \"~/a\", expected a sequence for key `repos.web.siblings` at line 2, column 12"},
        {"[repos.web]\ngate_timeout_secs = -1\n",
         "invalid value: integer `-1`, expected u64 for key `repos.web.gate_timeout_secs` at line 2, column 21"},
        {"remote = [\"yes\"]\n",
         "invalid type: string \"yes\", expected a boolean for key `remote.push` at line 1, column 11"},
        {"daemon = 5\n", "invalid type: integer `5`, expected struct Daemon for key `daemon` at line 1, column 10"},
        {"forge = true\n", "invalid type: boolean `true`, expected struct Remote for key `remote` at line 1, column 9"},
        {"models = \"x\"\n",
         "invalid type: string \"x\", expected struct Models for key `models` at line 1, column 10"},
        {"ollama = 1.5\n",
         "invalid type: floating point `1.5`, expected struct OllamaCfg for key `ollama` at line 1, column 10"},
        {"loop = 1\n", "invalid type: integer `1`, expected struct Loop for key `loop` at line 1, column 8"},
        {"notify = 1\n", "invalid type: integer `1`, expected struct Notify for key `notify` at line 1, column 10"},
        {"proposals = false\n",
         "invalid type: boolean `false`, expected struct Proposals for key `proposals` at line 1, column 13"},
        {"repos.web = 5\n", "invalid type: integer `5`, expected struct Repo for key `repos.web` at line 1, column 13"},
        {"repos = 5\n", "invalid type: integer `5`, expected a map for key `repos` at line 1, column 9"},
        {"[notify]\nreview_debt = 1\n",
         "unknown field `review_debt` in `notify`, expected `review_debt_hours` at line 2, column 1"},
        {"[Loop]\n",
         "unknown field `Loop`, expected one of `daemon`, `forge`, `remote`, `models`, `ollama`, `loop`, "
         "`notify`, `proposals`, `repos`, `sensor`, `ci`, `logs`, `api`, `plan` at line 1, column 2"},
        {"[daemon]\ninterval = 1\n",
         "unknown field `interval` in `daemon`, expected one of `interval_secs`, `max_runs_per_day`, "
         "`turn_timeout_secs`, `scout_hour_utc`, `triage_hour_utc`, `gc_days`, `config_diff_hour_utc` "
         "at line 2, column 1"},
        {"[remote]\nforge = 1\n",
         "unknown field `forge` in `remote`, expected one of `push`, `sync`, `url`, `report` at line 2, column 1"},
        {"[models]\nlader = []\n",
         "unknown field `lader` in `models`, expected one of `ladder`, `default`, `prompt`, `task`, `todo`, "
         "`fix`, `incident`, `scout`, `triage`, `plan`, `ceiling`, `patience` at line 2, column 1"},
        {"[ollama]\nmodel = []\n", "unknown field `model` in `ollama`, expected `models` at line 2, column 1"},
        {"[loop]\nenable = true\n",
         "unknown field `enable` in `loop`, expected one of `enabled`, `interval_secs`, `max_tasks_per_pass`, "
         "`max_attempts`, `retry_after_secs`, `triage_when_idle`, `parallel`, `cpu_high_water`, `gate_slots` "
         "at line 2, column 1"},
        {"[proposals]\nstale = 1\n",
         "unknown field `stale` in `proposals`, expected one of `auto_promote_kinds`, "
         "`auto_promote_max_effort`, `stale_days`, `max_open` at line 2, column 1"},
        {"[repos.web]\nLoop = true\n",
         "unknown field `Loop` in `repos.web`, expected one of `content`, `gate_timeout_secs`, `loop`, "
         "`scout`, `triage`, `merge`, `merge_kinds`, `siblings`, `gate`, `model`, `ollama`, `remote`, "
         "`host`, `pr`, `app`, `ssh`, `logs_cmd`, `fix`, `deploy`, `checkout`, `build_cmd`, `deploy_cmd`, "
         "`clean`, `ci`, `ci_template` at line 2, column 1"},
        // toml++ keeps keys sorted; the first error in the document is the one reported.
        {"[notify]\nzzz = 1\n[daemon]\naaa = 2\n",
         "unknown field `zzz` in `notify`, expected `review_debt_hours` at line 2, column 1"},
        {"[loop]\nzzz = 1\naaa = 2\n",
         "unknown field `zzz` in `loop`, expected one of `enabled`, `interval_secs`, `max_tasks_per_pass`, "
         "`max_attempts`, `retry_after_secs`, `triage_when_idle`, `parallel`, `cpu_high_water`, `gate_slots` "
         "at line 2, column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.text), c.message) << c.text;
    }
}

TEST(Operator, SyntaxErrorsCarryLineAndColumn) {
    std::string dup = parse_error("[loop]\nenabled = true\nenabled = false\n");
    // This duplicate is caught while the TOML is being parsed, before keys are matched to fields.
    // Its column is that of the second value, 11, where the reader's own duplicate errors point at
    // the key.
    EXPECT_EQ(dup,
              "Error while parsing key-value pair: cannot redefine existing boolean 'enabled' "
              "at line 3, column 11");
    std::string bad = parse_error("a = \n");
    // Only the position is fixed here: column 5 is where the value should begin.
    EXPECT_TRUE(bad.ends_with(" at line 1, column 5")) << bad;
}

TEST(Operator, ChecksAfterReadingInTheirOrder) {
    struct Case {
        const char* text;
        // These messages name the setting but carry no line or column, as the checks run on values
        // already read.
        const char* message;
    };
    // Task kinds, effort and merge must match exactly, so `Docs`, ` small ` and `Auto` are
    // refused. A host is trimmed and lowercased first, which is why ` BitBucket ` is reported as
    // `bitbucket`. A repository's name is checked before its keys: `.hidden` also has a bad merge,
    // but the error is about the name.
    const Case cases[] = {
        {"[proposals]\nauto_promote_kinds = [\"docs\", \"Docs\"]\n",
         "[proposals].auto_promote_kinds: `Docs` is not a task kind (bug, feature, chore, refactor, docs, "
         "test, incident)"},
        {"[proposals]\nauto_promote_max_effort = \" small \"\n",
         "[proposals].auto_promote_max_effort must be one of small, medium, large, unknown, not ` small `"},
        // The proposals policy is checked before any stanza.
        {"[repos.aa]\nmerge = \"x\"\n[proposals]\nauto_promote_kinds = [\"nope\"]\n",
         "[proposals].auto_promote_kinds: `nope` is not a task kind (bug, feature, chore, refactor, docs, "
         "test, incident)"},
        // Stanzas go in name order, not document order.
        {"[repos.zz]\nmerge = \"x\"\n[repos.aa]\nmerge = \"y\"\n",
         "[repos.aa].merge must be `manual` or `auto`, not `y`"},
        {"[repos.\".hidden\"]\nmerge = \"x\"\n", "[repos..hidden]: not a usable repository name"},
        {"[repos.\"a b\"]\n", "[repos.a b]: not a usable repository name"},
        {"[repos.web]\nmerge = \"Auto\"\n", "[repos.web].merge must be `manual` or `auto`, not `Auto`"},
        {"[repos.web]\nmerge_kinds = [\"docs\", \"bugs\"]\n",
         "[repos.web].merge_kinds: `bugs` is not a task kind (bug, feature, chore, refactor, docs, test, "
         "incident)"},
        {"[repos.web]\nhost = \"bitbucket\"\n",
         "[repos.web].host: `bitbucket` is not a known host (github, gitlab, other)"},
        {"[repos.web]\nhost = \" BitBucket \"\n",
         "[repos.web].host: `bitbucket` is not a known host (github, gitlab, other)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.text), c.message) << c.text;
    }
    // The host message lists three names, yet ` none ` and an empty string pass as well. `GitHub`
    // passes because case is ignored.
    for (const char* ok : {"[proposals]\nauto_promote_kinds = [\"docs\"]\nauto_promote_max_effort = \"unknown\"\n",
                           "[repos.web]\nhost = \"GitHub\"\n", "[repos.web]\nhost = \" none \"\n",
                           "[repos.web]\nhost = \"\"\nmerge = \"auto\"\nmerge_kinds = [\"incident\"]\n"}) {
        EXPECT_EQ(parse_error(ok), "") << ok;
    }
}

TEST(Operator, HostErrorKeepsItsContextLine) {
    try {
        parse("[repos.web]\nhost = \"bitbucket\"\n");
        FAIL() << "parsed";
    } catch (const Error& e) {
        // The setting and the reason are separate links of the chain, outermost first; message()
        // joins them with a colon and a space, as the table above shows.
        EXPECT_EQ(e.chain(), (std::vector<std::string>{"[repos.web].host",
                                                       "`bitbucket` is not a known host (github, gitlab, other)"}));
    }
}

TEST(Operator, EffortRank) {
    struct Case {
        const char* word;
        unsigned rank;
    };
    // Spaces around the word are ignored but case counts, so `Large` is not `large`. A word that
    // is not recognised ranks 3, above large, and so cannot pass for a small effort. This is
    // looser than the check on auto_promote_max_effort, which refuses ` small `.
    for (auto c : {Case{"small", 0}, Case{" small ", 0}, Case{"medium", 1}, Case{"large", 2}, Case{"Large", 3},
                   Case{"huge", 3}, Case{"unknown", 3}, Case{"", 3}}) {
        EXPECT_EQ(effort_rank(c.word), c.rank) << c.word;
    }
}

TEST(Operator, LoadReadsTheFileInTheHome) {
    TempDir tmp;
    tolvo::testing::write(tmp / "operator.toml", "[loop]\nenabled = true\n");
    EXPECT_EQ(workspace::operator_path(tmp.path()), tmp.path() / "operator.toml");
    // The loop is off by default, so a true value can only have come from the file.
    EXPECT_TRUE(load(tmp.path()).loop.enabled);
}

TEST(Operator, LoadFailuresCarryTheirContext) {
    TempDir tmp;
    fs::path p = tmp.path() / "operator.toml";
    std::string missing = "no operator config at " + p.string() + " — write one with `tolvo daemon --init` and edit it";
    // Gives the links of load()'s error, outermost first. If nothing is thrown the list is empty,
    // and the size checks below turn that into a failure.
    auto chain_of = [&] {
        try {
            load(tmp.path());
        } catch (const Error& e) {
            return e.chain();
        }
        return std::vector<std::string>{};
    };

    auto absent = chain_of();
    // Stops here if the chain is shorter, since the indexing below does not check its bounds.
    ASSERT_EQ(absent.size(), 2u);
    EXPECT_EQ(absent[0], missing);
    EXPECT_EQ(absent[1], "No such file or directory");

    // The byte 0xff cannot occur in UTF-8. A file that is there but is not text gets the same
    // first message as a missing one, so only the second link can tell them apart.
    tolvo::testing::write(p, "[loop]\nenabled = \"\xff\"\n");
    auto not_utf8 = chain_of();
    ASSERT_EQ(not_utf8.size(), 2u);
    EXPECT_EQ(not_utf8[0], missing);

    tolvo::testing::write(p, "[loop]\nenabled = 1\n");
    auto bad = chain_of();
    ASSERT_EQ(bad.size(), 2u);
    // Once the text has been read, a failure names the file as being parsed, and the reader's
    // message follows unchanged with its position.
    EXPECT_EQ(bad[0], "parsing " + p.string());
    EXPECT_EQ(bad[1], "invalid type: integer `1`, expected a boolean for key `loop.enabled` at line 2, column 11");
}

TEST(Operator, WriteStarterNeverOverwrites) {
    TempDir tmp;
    fs::path p = write_starter(tmp.path());
    EXPECT_EQ(p, tmp.path() / "operator.toml");
    EXPECT_EQ(tolvo::testing::read(p), starter_text());
    // Goes through the file on disk, so writing and loading are covered as well as the text.
    EXPECT_EQ(load(tmp.path()), Operator{});

    tolvo::testing::write(p, "# mine\n");
    try {
        write_starter(tmp.path());
        FAIL() << "overwrote";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), p.string() + " already exists — edit it instead");
    }
    // Read again after the refusal: throwing is not enough if the file had already been emptied.
    EXPECT_EQ(tolvo::testing::read(p), "# mine\n");

    // A dangling symlink is something at that path too: never write through it.
    TempDir other;
    // exists() follows links and answers false for a dangling one. A guard built on it alone would
    // let the write go through the link and create elsewhere.toml.
    fs::create_symlink(other.path() / "elsewhere.toml", other.path() / "operator.toml");
    EXPECT_THROW(write_starter(other.path()), Error);
    EXPECT_FALSE(fs::exists(other.path() / "elsewhere.toml"));
}

}  // namespace
}  // namespace tolvo::operator_
