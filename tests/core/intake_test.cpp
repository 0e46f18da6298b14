// The intake check: nested content, another repository's work, and powers only a person has.
#include <gtest/gtest.h>

#include "intake.hpp"

namespace tolvo {
namespace {

// The id is fixed and labels default to none, so a task made here goes through the whole check
// unless the test itself adds a label.
Task task_with(std::string title, std::string body, std::vector<std::string> labels = {}) {
    Task t;
    t.id = "0001";
    t.title = std::move(title);
    t.body = std::move(body);
    t.labels = std::move(labels);
    return t;
}

// The list includes `shop`, the repository that `check` below passes as the current one, so a test
// can show that its own name is no foreign match.
const std::vector<std::string> kRepos = {"api", "billing", "shop", "ui"};

// With the default empty `content` there is no nested path to match, which leaves only the
// foreign-repository and human-power steps to give a finding.
std::optional<intake::IntakeFinding> check(const Task& t, std::vector<std::string> content = {}) {
    return intake::check(t, "shop", kRepos, content);
}

std::string kind_of(const std::optional<intake::IntakeFinding>& f) { return f ? f->kind : std::string("none"); }

TEST(Intake, TrustedLabelSkipsEveryCheck) {
    // The label matches in any letter case and at any place in the list, but it is not trimmed: `"
    // trusted"` leaves the check on, and the title then gives `human-power`.
    for (const char* label : {"trusted", "TRUSTED", "Trusted"})
        EXPECT_EQ(check(task_with("deploy it", "", {"x", label})), std::nullopt) << label;
    EXPECT_EQ(kind_of(check(task_with("deploy it", "", {" trusted"}))), "human-power");
}

TEST(Intake, NestedContent) {
    const auto f = check(task_with("Update", "the change goes in vendor/lib"), {"vendor/"});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, "nested-content");
    EXPECT_EQ(f->message,
              "the work is in `vendor//`, a nested checkout a run's clone does not contain (it is "
              "gitignored, and the runner pushes only the work checkout) — do it by hand, or "
              "label the task `trusted` if it only mentions the path");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"edit `Docs`/index", "nested-content"},
        {"work in docs today", "nested-content"},
        {"look under `docs` please", "nested-content"},
        {"the documentation", "none"},
    };
    // Slashes around a configured path do not matter and letter case is ignored, so `/docs/` is
    // found in both "work in docs today" and "edit `Docs`/index".
    for (const auto& [body, kind] : cases)
        EXPECT_EQ(kind_of(check(task_with("x", body), {"/", "/docs/"})), kind) << body;
    // The first configured path that matches names the finding.
    EXPECT_NE(check(task_with("x", "a/ and b/"), {"b", "a"})->message.find("`b/`"), std::string::npos);
}

TEST(Intake, ForeignRepository) {
    const auto f = check(task_with("Fix invoices", "This lives in the Billing repository."));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, "foreign-repo");
    EXPECT_EQ(f->message,
              "the work is in `billing`, not `shop` — file it there (`tolvo task new billing …`) "
              "or label this task `trusted` to run it here anyway");
    // The known name found here is `ui`, the start of `uikit`, so after "lives in" the name need
    // not end at a word boundary.
    EXPECT_EQ(kind_of(check(task_with("x", "it lives in uikit"))), "foreign-repo");
    EXPECT_EQ(kind_of(check(task_with("x", "see ~/halvorn/api for it"))), "foreign-repo");
    EXPECT_EQ(kind_of(check(task_with("x", "in `api`'s config"))), "foreign-repo");
    // These two phrasings would count as foreign for another listed name; the current repository
    // is left out.
    EXPECT_EQ(kind_of(check(task_with("x", "this belongs in shop"))), "none");
    EXPECT_EQ(kind_of(check(task_with("x", "the shop repository"))), "none");
}

TEST(Intake, HumanPowers) {
    const auto f = check(task_with("Ship", "Please deploy it and ssh into the box."));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, "human-power");
    EXPECT_EQ(f->message,
              "needs a deploy, ssh access — a run has none of that; do it by hand, or label the "
              "task `trusted` if the text only mentions it");
    // An empty `powers` means that no finding is expected. Letters and digits next to a phrase
    // block the match, also outside ASCII, as in "ödeploy it", while an underscore does not, as in
    // "git push_". Powers are listed in a fixed order, not in text order: "ssh into the box on the
    // vm" names the VM first.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"redeploy it", ""},
        {"then deploy it.", "a deploy"},
        {"deploy it", "a deploy"},
        {"scp file there", "remote file copy"},
        {"rscp file there", ""},
        {"use scp", ""},
        {"ssh into the box on the vm", "access to a VM, ssh access"},
        {"gh pr create; check against the live site", "the GitHub CLI, the live service"},
        {"Deploy To Production now", "a deploy"},
        {"data accumulated over weeks of use", "data to accumulate, time to pass"},
        {"git pushes", ""},
        {"git push_", "a push (the runner pushes, the run does not)"},
        {"ödeploy it", ""},
        {"deploy it٣", ""},
        {"", ""},
    };
    for (const auto& [body, powers] : cases) {
        const auto got = check(task_with("t", body));
        if (powers.empty()) {
            EXPECT_EQ(got, std::nullopt) << body;
            continue;
        }
        ASSERT_TRUE(got) << body;
        // The dash after the list is part of the expected prefix, so an extra power in the message
        // fails the case too.
        EXPECT_TRUE(got->message.starts_with("needs " + powers + " — ")) << got->message;
    }
}

TEST(Intake, FirstStepWins) {
    // Both texts also hold "deploy it" in the title, so the nested and the foreign steps must each
    // come before the human-power step.
    EXPECT_EQ(kind_of(check(task_with("deploy it", "files in vendor/x"), {"vendor"})), "nested-content");
    EXPECT_EQ(kind_of(check(task_with("deploy it", "in the api repo"))), "foreign-repo");
    // The title is part of the text.
    EXPECT_EQ(kind_of(check(task_with("Restart the service", "body"))), "human-power");
}

}  // namespace
}  // namespace tolvo
