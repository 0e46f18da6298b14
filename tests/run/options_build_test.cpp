/*
 * Checks how the options of a run are put together from the caller's inputs, the operator
 * settings, the task and the checkout's own git data. Each test writes the settings as text,
 * builds the options for the repository web and compares the fields it is about. For most fields
 * the caller's word comes first and a built-in default last. Several tests also build without any
 * settings, since a missing operator.toml must still give usable options.
 */
#include "run/options_build.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/operator.hpp"
#include "run_fixture.hpp"

namespace tolvo {
namespace {

/// A home with the registered checkout `web` and, when given, this operator.toml text.
struct Built : testing::RegisteredCheckout {
    // Empty when there is no operator.toml; build and gate then pass a null pointer, which is a
    // different case from a file that sets nothing.
    std::optional<operator_::Operator> op;

    explicit Built(const std::string& toml = "") {
        // Empty text means no file at all, so a test that wants settings without a stanza must
        // give some other section.
        if (!toml.empty()) op = operator_::parse(toml);
    }

    RunOptions build(run::RunInputs in = {}) const {
        return run::build_options(ws, op ? &*op : nullptr, "web", std::move(in));
    }
    run::GateChoice gate(const run::RunInputs& in) const {
        return run::choose_gate(ws, op ? &*op : nullptr, "web", in);
    }

    // The gate is left blank unless a test sets one, so a task by itself does not change which
    // gate is chosen.
    static Task task(const std::string& kind, const std::string& effort, const std::string& gate = "") {
        Task t = Task::make("0001", "t", "");
        t.kind = kind;
        t.effort = effort;
        t.gate = gate;
        return t;
    }
};

TEST(OptionsBuild, GatePrecedence) {
    using run::GateSource;
    struct Case {
        const char* what;
        const char* stanza_gate;  // nullptr: no stanza
        const char* override_gate;
        const char* task_gate;  // nullptr: no task
        const char* manifest;   // a file committed on the default branch, or nullptr
        const char* gate;
        GateSource source;
    };
    // The rows run from the strongest source to the weakest: override, task, repository,
    // inference, none. A blank value gives way to the next source. The override is passed on with
    // its spaces, while the task's gate is trimmed.
    const Case cases[] = {
        {"an override wins, as given", "make test", "  make  ", " cargo t ", nullptr, "  make  ", GateSource::Override},
        {"a blank override counts as none", "make test", " \t", nullptr, nullptr, "make test", GateSource::Repository},
        {"the task's gate, trimmed", "make test", "", " cargo t ", nullptr, "cargo t", GateSource::Task},
        {"a task gate of spaces gives way", "make test", "", "   ", nullptr, "make test", GateSource::Repository},
        {"the repository's gate before inference", "make test", "", nullptr, "package.json", "make test",
         GateSource::Repository},
        {"inferred from the default branch", nullptr, "", nullptr, "go.mod", "go test ./...", GateSource::Inferred},
        {"nothing at all", nullptr, "", nullptr, nullptr, "", GateSource::None},
    };
    for (const auto& c : cases) {
        // Without a stanza the text is empty, so the rows for inference and for nothing at all run
        // with no operator settings.
        Built b(c.stanza_gate ? std::string("[repos.web]\ngate = \"") + c.stanza_gate + "\"\n" : "");
        // Committed, not just written, because inference reads the default branch.
        if (c.manifest) testing::commit_file(b.checkout, c.manifest, "{}\n");
        run::RunInputs in;
        in.gate = c.override_gate;
        if (c.task_gate) in.task = Built::task("bug", "small", c.task_gate);
        const run::GateChoice got = b.gate(in);
        EXPECT_EQ(got.gate, c.gate) << c.what;
        EXPECT_EQ(got.source, c.source) << c.what;
        // The full build must arrive at the same gate as choose_gate does for the same inputs.
        EXPECT_EQ(b.build(in).gate, c.gate) << c.what;
    }
}

TEST(OptionsBuild, AnUnattendedRunWithNothingConfigured) {
    // The settings exist but have no stanza for web, so just the turn limit comes from the text
    // and the other values checked here are defaults.
    const Built b("[daemon]\nturn_timeout_secs = 77\n");
    const RunOptions o = b.build();
    EXPECT_EQ(o.gate, "");
    EXPECT_EQ(o.budget_usd, 12.0);
    EXPECT_EQ(o.max_iterations, 12u);
    EXPECT_EQ(o.turn_timeout_secs, 77u);
    EXPECT_EQ(o.gate_timeout_secs, 1800u);
    EXPECT_FALSE(o.pr);
    EXPECT_FALSE(o.auto_merge);
    EXPECT_FALSE(o.push_remote);
    EXPECT_FALSE(o.sync_remote);
    EXPECT_FALSE(o.forge);
    EXPECT_FALSE(o.ollama);
    EXPECT_TRUE(o.siblings.empty());
    EXPECT_EQ(o.ladder, operator_::resolved_ladder(*b.op, "web", RunMode::Prompt));
}

TEST(OptionsBuild, BudgetByEffortUnlessTheCallerSetsOne) {
    const Built b;
    // The effort is trimmed but compared with its case: " large " gives 30, while "Large" is
    // unknown and falls back to 12, as an empty one does.
    const std::pair<const char*, double> cases[] = {{"small", 5.0}, {" large ", 30.0}, {"Large", 12.0}, {"", 12.0}};
    for (const auto& [effort, budget] : cases) {
        run::RunInputs in;
        in.task = Built::task("bug", effort);
        EXPECT_EQ(b.build(in).budget_usd, budget) << '"' << effort << '"';
    }
    run::RunInputs in;
    in.task = Built::task("bug", "large");
    // The large task alone would give 30, so a result of 2.5 shows that the caller's amount wins.
    in.budget_usd = 2.5;
    EXPECT_EQ(b.build(in).budget_usd, 2.5);
}

TEST(OptionsBuild, AutoMergeByTheStanza) {
    struct Case {
        const char* stanza;
        RunMode mode;
        const char* kind;  // nullptr: no task
        std::optional<bool> caller;
        bool merges;
    };
    // Merging automatically needs a task run: the same stanza does nothing for triage. A list of
    // kinds lets through the kinds it names, and a caller's false overrules a stanza that says
    // auto.
    const Case cases[] = {
        {"merge = \"auto\"\n", RunMode::Task, "bug", std::nullopt, true},
        {"merge = \"auto\"\n", RunMode::Triage, nullptr, std::nullopt, false},
        {"merge_kinds = [\"docs\"]\n", RunMode::Task, "docs", std::nullopt, true},
        {"merge_kinds = [\"docs\"]\n", RunMode::Task, "bug", std::nullopt, false},
        {"merge = \"auto\"\n", RunMode::Task, "bug", false, false},
    };
    for (const auto& c : cases) {
        const Built b(std::string("[repos.web]\n") + c.stanza);
        run::RunInputs in;
        in.mode = c.mode;
        if (c.kind) in.task = Built::task(c.kind, "small");
        in.auto_merge = c.caller;
        EXPECT_EQ(b.build(in).auto_merge, c.merges) << c.stanza << " " << (c.kind ? c.kind : "-");
    }
    // Without operator settings nothing is merged automatically.
    EXPECT_FALSE(Built().build().auto_merge);
}

TEST(OptionsBuild, RemotesFromTheStanzaOrTheCheckoutsOrigin) {
    // A remote of spaces counts as not set, so the address comes from the checkout's origin, added
    // on the next line.
    Built b("[remote]\npush = false\nsync = true\n[repos.web]\nremote = \"  \"\n");
    testing::git(b.checkout, {"remote", "add", "origin", "https://github.com/me/web.git"});
    RunOptions o = b.build();
    EXPECT_EQ(o.push_remote, std::nullopt);
    EXPECT_EQ(o.sync_remote, "https://github.com/me/web.git");
    // The forge is worked out from the remote's address even though this run does not push.
    EXPECT_EQ(o.forge, remote::Forge::Github);

    // The caller decides the push; a review request pushes too.
    run::RunInputs push;
    push.push = true;
    EXPECT_EQ(b.build(push).push_remote, "https://github.com/me/web.git");
    run::RunInputs pr;
    // An explicit no to pushing is set here to show that the review request still outranks it.
    pr.push = false;
    pr.pr = true;
    o = b.build(pr);
    EXPECT_TRUE(o.pr);
    EXPECT_EQ(o.push_remote, "https://github.com/me/web.git");

    // Without operator.toml nothing is synced.
    Built bare;
    testing::git(bare.checkout, {"remote", "add", "origin", "https://gitlab.com/me/web.git"});
    // The origin exists, so the empty sync remote below comes from the missing settings and not
    // from a missing address; the forge is still recognized.
    o = bare.build();
    EXPECT_EQ(o.sync_remote, std::nullopt);
    EXPECT_EQ(o.forge, remote::Forge::Gitlab);
}

TEST(OptionsBuild, TheRunCarriesWhatItWouldOtherwiseReadAgain) {
    const Built b(
        "[ollama]\nmodels = [\"gemma4:31b\"]\n[proposals]\nauto_promote_kinds = [\"docs\"]\n"
        "[repos.web]\nollama = true\nsiblings = [\"../lib\"]\ngate_timeout_secs = 60\n[repos.other]\nollama = false\n");
    run::RunInputs in;
    // The caller's floor must end up inside the ladder that the options carry, next to what the
    // settings provide.
    in.ladder_floor = "sonnet";
    const RunOptions o = b.build(in);
    EXPECT_TRUE(o.ollama);
    EXPECT_EQ(o.free_models, std::vector<std::string>{"gemma4:31b"});
    EXPECT_EQ(o.proposals.auto_promote_kinds, std::vector<std::string>{"docs"});
    EXPECT_EQ(o.siblings, std::vector<std::string>{"../lib"});
    EXPECT_EQ(o.gate_timeout_secs, 60u);
    EXPECT_EQ(o.ladder.floor, "sonnet");

    // Only the repository's own stanza opts in; without operator.toml, nothing does.
    EXPECT_FALSE(run::build_options(b.ws, &*b.op, "other", {}).ollama);
    // With no settings at all, the turn limit is 3600 seconds, the ladder is the default one and
    // no free models are offered.
    const RunOptions bare = Built().build();
    EXPECT_FALSE(bare.ollama);
    EXPECT_TRUE(bare.free_models.empty());
    EXPECT_EQ(bare.proposals, operator_::Proposals{});
    EXPECT_EQ(bare.ladder, LadderConfig::defaults());
    EXPECT_EQ(bare.turn_timeout_secs, 3600u);
}

}  // namespace
}  // namespace tolvo
