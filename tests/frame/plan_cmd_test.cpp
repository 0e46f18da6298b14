/*
 * Checks the planning command from its texts up to its refusals. The functions in `frame::plan`
 * are called with plain values and compared word for word: the system prompt, the work list and
 * the opening message built around it, the receipt of filed tasks and the choice of program. The
 * `PlanCommand` tests then work on a home on disk, where operator.toml supplies the model and
 * `cmd_plan` must stop with the right message. No planning session gets to run here.
 */
#include "frame/plan_cmd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "frame/plan_cmd_text.hpp"
#include "git_fixture.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

// Fields not set here keep the defaults of `Task::make`, which the receipt test below spells out
// as chore, p3, unknown and tolvo.
Task plan_task(std::string id, std::string title, std::string parent = "", TaskStatus status = TaskStatus::Open) {
    Task t = Task::make(std::move(id), title, "");
    t.parent = std::move(parent);
    t.status = status;
    return t;
}

TEST(PlanTexts, TheSystemTextNamesTheRepositoryAndTheAssigneeInItsNineParagraphs) {
    const std::string text = frame::plan::system_prompt("web", "human");
    std::vector<std::string> paragraphs;
    // Splits at blank lines. For the last paragraph `end` is npos, and `substr` cuts the oversized
    // count down to what is left; the break must come before `at` is computed from npos. A blank
    // line at the end of the text would add an empty paragraph and fail the checks below.
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find("\n\n", at);
        paragraphs.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    // Fatal on purpose, since the checks below index into the vector.
    ASSERT_EQ(paragraphs.size(), 9u);
    for (const auto& p : paragraphs) {
        EXPECT_FALSE(p.empty());
        // A paragraph is a single line, so a stray single line break inside one fails here.
        EXPECT_EQ(p.find('\n'), std::string::npos) << p;
    }
    EXPECT_EQ(paragraphs[0],
              "You are in an ATTENDED planning session for the repository `web`, started by `tolvo plan`. A person is "
              "at the terminal: plan WITH them. Measure twice, code once — the protocol is Context → Spec → Plan → "
              "File, and each step is approved before the next.");
    EXPECT_EQ(paragraphs[5], "4. FILE — only when both are approved. First the root:");
    EXPECT_EQ(paragraphs[6],
              "tolvo task new web \"<title>\" --track --kind <kind> --priority <1-4> --effort <effort> --author tolvo "
              "--assignee human --body-file -");
    EXPECT_EQ(paragraphs[8],
              "Finish with `tolvo task tree web` (it prints the tree with its edges) and a two-line summary.");
    EXPECT_TRUE(paragraphs[3].starts_with("2. SPEC. ")) << paragraphs[3];
    EXPECT_TRUE(paragraphs[3].find("a ```d2 fence for data as `shape: sql_table`") != std::string::npos);
}

TEST(PlanTexts, TheOpeningMessageCarriesTheFocusAndTheWorkListOfTasksNotDone) {
    const std::vector<Task> tasks = {plan_task("0003", "Ship it"), plan_task("0001", "Old", "", TaskStatus::Done),
                                     plan_task("0002", "Refused", "", TaskStatus::Wontfix),
                                     plan_task("0004", "Stuck", "", TaskStatus::Blocked)};
    constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
    // The tasks keep the order they were given in, so 0003 stays ahead of 0002. Done is the one
    // status here that drops a task; refused and blocked ones stay listed, so that the session
    // does not file them again.
    EXPECT_EQ(frame::plan::work_list(tasks, "web", kNoLimit), "- 0003 Ship it\n- 0002 Refused\n- 0004 Stuck");
    EXPECT_EQ(frame::plan::work_list({}, "web", kNoLimit), "(the work list is empty)");
    // A list whose tasks are all done reads the same as one with no tasks.
    EXPECT_EQ(frame::plan::work_list({plan_task("0001", "Old", "", TaskStatus::Done)}, "web", kNoLimit),
              "(the work list is empty)");

    // The focus is trimmed before use, and one made of blanks alone counts as none given.
    struct Case {
        std::string focus;
        std::string first_line;
    } cases[] = {
        {"", "Ask me what we are planning."},
        {" \t\n", "Ask me what we are planning."},
        {"  a billing export \n", "Let's plan: a billing export"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame::plan::opening_message(c.focus, "- 0003 Ship it"),
                  c.first_line + "\n\nThe existing (not done) work list, for context and dedup:\n\n- 0003 Ship it")
            << c.focus;
    }
}

// A work list longer than its room shows the lines that fit and says how many it left out.
TEST(PlanTexts, AWorkListKeepsWithinItsRoom) {
    // Titles longer than the closing line, so that leaving one out saves room.
    const std::string pad(80, '.');
    // Task 0002 is done, so three lines compete for the room and the number left out is counted
    // over those three.
    const std::vector<Task> tasks = {plan_task("0001", "One" + pad),
                                     plan_task("0002", "Two" + pad, "", TaskStatus::Done),
                                     plan_task("0003", "Three" + pad), plan_task("0004", "Four" + pad)};
    const std::string all = "- 0001 One" + pad + "\n- 0003 Three" + pad + "\n- 0004 Four" + pad;
    // The sizes compared below are bytes, and the ellipsis and the dash in this line take three
    // bytes each in UTF-8.
    const auto more = [](int n) {
        return "- … and " + std::to_string(n) + " more not shown here — `tolvo task list web` lists them all";
    };
    struct Case {
        std::size_t room;
        std::string list;
    };
    const std::string two = "- 0001 One" + pad + "\n- 0003 Three" + pad + "\n" + more(1);
    const std::string one = "- 0001 One" + pad + "\n" + more(2);
    // Guards the table below. If the closing line were as long as the task it replaces, the full
    // list would fit wherever the shortened one does, and the cases for `two` would expect the
    // wrong text.
    ASSERT_LT(two.size(), all.size());
    // The room is inclusive: a list of exactly that many bytes fits, and one byte less costs
    // another task, which moves the closing count from 1 to 2 and then to 3. The closing line is
    // never dropped, so with a room of 0 the result is longer than its room.
    const std::vector<Case> cases = {
        {all.size() + 100, all},
        {all.size(), all},
        {two.size() + 1, two},
        {two.size(), two},
        {two.size() - 1, one},
        {one.size(), one},
        // Not even one line fits beside the closing line: the closing line alone.
        {one.size() - 1, more(3)},
        {0, more(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.room);
        EXPECT_EQ(frame::plan::work_list(tasks, "web", c.room), c.list);
    }
}

// A backlog of thousands still opens the session: the opening travels as one argument.
TEST(PlanTexts, TheOpeningOfALargeBacklogFitsOneArgument) {
    std::vector<Task> tasks;
    for (int i = 1; i <= 5000; ++i) {
        // Four digits and the terminator fit. The modulus changes nothing up to 5000, but it keeps
        // the number within four digits.
        char id[8];
        std::snprintf(id, sizeof id, "%04d", i % 10000);
        tasks.push_back(
            plan_task(id, "A task title long enough to look like the real ones people write " + std::to_string(i)));
    }
    const std::string opening = frame::plan::opening(" a billing export ", tasks, "web");
    EXPECT_LE(opening.size(), frame::plan::kOpeningMaxBytes);
    // Linux limits one program argument to 128 KiB with 4 KiB pages, the terminating null
    // included, so the bound has to stay strictly below that.
    EXPECT_LT(frame::plan::kOpeningMaxBytes, std::size_t{128} * 1024);
    EXPECT_TRUE(
        opening.starts_with("Let's plan: a billing export\n\nThe existing (not done) work list, for context "
                            "and dedup:\n\n- 0001 A task title"))
        << opening.substr(0, 200);
    // The lines shown and the count left out add up to the whole list, and the list fills its room.
    const std::size_t shown = static_cast<std::size_t>(std::count(opening.begin(), opening.end(), '\n')) - 4;
    const std::string tail = "\n- … and " + std::to_string(5000 - shown) +
                             " more not shown here — `tolvo task list web` lists them all";
    EXPECT_TRUE(opening.ends_with(tail)) << opening.substr(opening.size() - 200);
    // A task line takes at most 77 bytes with its line break, so a list filled until the next task
    // no longer fits ends well within 200 bytes of the limit.
    EXPECT_GT(opening.size(), frame::plan::kOpeningMaxBytes - 200);
}

TEST(PlanTexts, TheReceiptIndentsEachTaskByItsAncestorsFiledInTheSession) {
    EXPECT_EQ(frame::plan::receipt("00000000000000ab", "web", {}), "\nplan 00000000000000ab — no tasks were filed\n");

    Task root = plan_task("0007", "Export", "0002");  // a child of a task filed before the session
    root.kind = "feature";
    root.priority = 2;
    root.effort = "large";
    root.assignee = "human";
    const std::vector<Task> filed = {root,
                                     plan_task("0008", "Schema", "0007"),
                                     plan_task("0009", "Writer", "0007"),
                                     plan_task("0010", "Rows", "0009"),
                                     plan_task("0011", "Cells", "0010"),
                                     plan_task("0012", "Bytes", "0011")};
    // The indent starts at two spaces and grows by two for each ancestor in the filed list, up to
    // three of them. 0007 has a parent outside the list and so counts as a root. 0011 has three
    // filed ancestors and gets 2 + 3 * 2 = 8 spaces; 0012 has four and stays at 8.
    EXPECT_EQ(frame::plan::receipt("00000000000000ab", "web", filed),
              "\nplan 00000000000000ab — 6 task(s) filed:\n"
              "  0007  [feature/p2/large] Export  (assignee: human)\n"
              "    0008  [chore/p3/unknown] Schema  (assignee: tolvo)\n"
              "    0009  [chore/p3/unknown] Writer  (assignee: tolvo)\n"
              "      0010  [chore/p3/unknown] Rows  (assignee: tolvo)\n"
              "        0011  [chore/p3/unknown] Cells  (assignee: tolvo)\n"
              "        0012  [chore/p3/unknown] Bytes  (assignee: tolvo)\n"
              "children run in order; each parent runs last — `tolvo task list web`\n");

    // A parent chain that loops back on itself stops at the cap too.
    EXPECT_EQ(frame::plan::receipt("1", "web", {plan_task("0001", "A", "0002"), plan_task("0002", "B", "0001")}),
              "\nplan 1 — 2 task(s) filed:\n"
              "        0001  [chore/p3/unknown] A  (assignee: tolvo)\n"
              "        0002  [chore/p3/unknown] B  (assignee: tolvo)\n"
              "children run in order; each parent runs last — `tolvo task list web`\n");
}

TEST(PlanTexts, TheProgramIsTheFlagUnlessTheDefaultGivesWayToTheVariable) {
    // The variable counts only while the flag holds the default name `claude`; any other flag
    // value wins over it. A variable that is unset, empty or blank leaves the default in place.
    struct Case {
        std::string flag;
        const char* env;
        std::string program;
    } cases[] = {
        {"claude", nullptr, "claude"},
        {"claude", "/opt/claude", "/opt/claude"},
        {"claude", " /opt/claude ", " /opt/claude "},  // used as it is, not trimmed
        {"claude", " \t", "claude"},
        {"claude", "", "claude"},
        {"/usr/local/bin/claude", "/opt/claude", "/usr/local/bin/claude"},
        {"./claude", "/opt/claude", "./claude"},
    };
    for (const auto& c : cases) {
        // Streaming a null `const char*` is undefined, so an unset variable needs its own text.
        EXPECT_EQ(frame::plan::program(c.flag, c.env), c.program) << c.flag << " / " << (c.env ? c.env : "(unset)");
    }
}

// The leading colons matter: inside `tolvo`, a plain `testing` finds the project's own helper
// namespace before GoogleTest's.
class PlanCommand : public ::testing::Test, public testing::TolvoWebHome {
protected:
    // Base classes are constructed before members, so `home` is ready when the workspace opens it.
    Workspace ws = Workspace::open(home);
    // Shared by the calls within one test, so a single check at the end covers what all of them
    // printed.
    std::ostringstream out, err;

    std::string error(const cli::PlanArgs& args) {
        return testing::message_of([&] { frame::cmd_plan(ws, args, frame::Console{out, err}); });
    }

    static cli::PlanArgs args(std::string repo = "web") {
        cli::PlanArgs a;
        a.repo = std::move(repo);
        return a;
    }
};

TEST_F(PlanCommand, TheModelIsTheFlagElseThePlanKeyOfOperatorToml) {
    // A flag with text in it wins and is trimmed, and a blank one falls through to the configured
    // value, which is trimmed too. The file is read on each call, so the rewrites below take
    // effect on the same workspace.
    EXPECT_EQ(frame::plan::model(ws, " opus "), "opus");
    EXPECT_EQ(frame::plan::model(ws, ""), "fable");  // no operator.toml
    testing::write(home / "operator.toml", "[models]\nplan = \" sonnet \"\n");
    EXPECT_EQ(frame::plan::model(ws, " \t"), "sonnet");
    EXPECT_EQ(frame::plan::model(ws, "haiku"), "haiku");
    testing::write(home / "operator.toml", "[models]\nplan = \"\"\n");
    // A key that is present but empty is kept as an empty model; the default stands in for a
    // missing key only.
    EXPECT_EQ(frame::plan::model(ws, ""), "");
    testing::write(home / "operator.toml", "[models]\nplan = \n");
    EXPECT_EQ(frame::plan::model(ws, ""), "fable");  // a broken file counts as all defaults
}

TEST_F(PlanCommand, RefusesBeforeTheSessionStarts) {
    cli::PlanArgs cased = args();
    // The assignee is matched with its case, so `Human` is refused.
    cased.assignee = "Human";
    EXPECT_EQ(error(cased), "--assignee must be `tolvo` (the loop works them) or `human` (drafts)");
    EXPECT_EQ(error(args("nosuch")), "no such repository `nosuch` — register it with `tolvo add nosuch`");

    fs::remove_all(checkout / ".git");
    EXPECT_EQ(error(args()), "web's checkout is missing at " + checkout.string());
    // A linked work tree's `.git` is a file, and that is a checkout too: the session goes on
    // to the program, here one that cannot start.
    testing::write(checkout / ".git", "gitdir: /elsewhere\n");
    // This path names nothing, so the start fails. Getting as far as that error shows that the
    // checks on assignee, repository and checkout have all passed.
    cli::PlanArgs missing = args();
    missing.claude_bin = (tmp / "no-such-claude").string();
    const std::string spawn = error(missing);
    // Just the start is compared, because what follows the colon is the reason for the failure.
    EXPECT_TRUE(spawn.starts_with("spawning " + missing.claude_bin + ": ")) << spawn;

    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(fs::exists(home / "reports"));  // nothing is reported of a session that never ran
}

}  // namespace
}  // namespace tolvo
