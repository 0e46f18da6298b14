// The tree and board diagrams: label escaping, the d2 and Mermaid texts of a small tree, the
// board's columns, and the short ages the status screen prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board.hpp"
#include "clock.hpp"
#include "queueorder.hpp"

#include <fmt/core.h>

namespace tolvo {
namespace {

// The updated stamp copies created, so a test about recency must set it itself, as
// DoneColumnKeepsTheMostRecentlyUpdated does.
Task board_task(std::string id, std::string title, TaskStatus status = TaskStatus::Open, std::string parent = "",
                std::vector<std::string> after = {}) {
    Task t;
    t.id = std::move(id);
    t.title = std::move(title);
    t.status = status;
    t.parent = std::move(parent);
    t.after = std::move(after);
    t.created = "2026-01-01T00:00:00Z";
    t.updated = t.created;
    return t;
}

// 0001 (root) ⊃ 0002 ⊃ 0004, 0003 done root; 0004 waits for 0003.
std::vector<Task> small_tree() {
    std::vector<Task> ts = {
        board_task("0001", "Ship \"v2\""),
        board_task("0002", "API", TaskStatus::Doing, "0001"),
        board_task("0003", "Schema", TaskStatus::Done),
        board_task("0004", "Docs [draft]", TaskStatus::Paused, "0002", {"0003"}),
    };
    // Callers depend on this order: the diagrams are compared as whole texts, and MermaidKanban
    // changes ts[0] and expects that to be 0001.
    task::sort_queue(ts);
    return ts;
}

TEST(Board, LabelsAreEscapedForEachLanguage) {
    EXPECT_EQ(board::quote_label("a \"b\" \\ c\nd"), "\"a \\\"b\\\" \\\\ c\\nd\"");
    // Mermaid labels get substitutes instead of escapes: double quotes turn single, square
    // brackets turn round, and braces, @ and line breaks each become one space, hence the two
    // spaces on either side of d. Backslashes and carriage returns pass through.
    EXPECT_EQ(board::sanitize_label("a \"b\" [c] {d}@e\nf\\g\r"), "a 'b' (c)  d  e f\\g\r");
}

// The quotes belong to the returned text, because a bare # starts a comment in D2.
TEST(Board, StatusFillsAreQuotedColours) {
    EXPECT_EQ(board::status_fill(TaskStatus::Doing), "\"#d6e4ff\"");
    EXPECT_EQ(board::status_fill(TaskStatus::Done), "\"#dfeddf\"");
    EXPECT_EQ(board::status_fill(TaskStatus::Open), "\"#ffffff\"");
}

// Ages are cut down to the largest whole unit, not rounded: 59 minutes 59 seconds is 59m, and one
// second more is 1h. A time after now gives "now", while half a second ago gives 0s.
TEST(Board, RelativeAges) {
    const auto now = *clock::parse_rfc3339("2026-08-24T19:00:00Z");
    const struct {
        const char* time;
        const char* age;
    } cases[] = {
        {"2026-08-24T18:59:01Z", "59s"},
        {"2026-08-24T18:59:00Z", "1m"},
        {"2026-08-24T18:00:01Z", "59m"},
        {"2026-08-24T18:00:00Z", "1h"},
        {"2026-08-23T19:00:01Z", "23h"},
        {"2026-08-23T19:00:00Z", "1d"},
        {"2026-08-24T19:00:01Z", "now"},
        {"2026-08-24T18:59:59.5Z", "0s"},
        {"", "?"},
        {"yesterday", "?"},
    };
    for (const auto& c : cases) EXPECT_EQ(board::relative_age(c.time, now), c.age) << c.time;
}

TEST(Board, TreeAsD2) {
    const auto ts = small_tree();
    // With false the done task 0003 is left out, and its edge to 0004 with it. That leaves one
    // root, so one grid column. In the raw string \n stays a backslash and an n, which D2 reads as
    // a line break in the label.
    EXPECT_EQ(board::tree_d2("web", ts, false), R"(direction: down
title: "web — tasks" {
  near: top-center
  shape: text
}
grid-columns: 1
grid-gap: 24
t0001: "0001 Ship \"v2\"\nopen" {
  style.fill: "#ffffff"
  t0002: "0002 API\ndoing" {
    style.fill: "#d6e4ff"
    t0004: "0004 Docs [draft]\npaused" {
      style.fill: "#f6ecd2"
    }
  }
}
)");
    // With the settled task drawn, its edge appears, addressed by full paths.
    const std::string all = board::tree_d2("web", ts, true);
    EXPECT_NE(all.find("grid-columns: 2\n"), std::string::npos);
    EXPECT_NE(all.find("t0003: \"0003 Schema\\ndone\" {\n  style.fill: \"#dfeddf\"\n}\n"), std::string::npos);
    // Edges follow the nodes, and the arrow runs from the task waited for to the one that waits.
    EXPECT_TRUE(all.ends_with("t0003 -> t0001.t0002.t0004: after\n")) << all;
}

TEST(Board, D2GridColumnsAreBetweenOneAndFour) {
    std::vector<Task> six;
    for (int i = 1; i <= 6; ++i) six.push_back(board_task("000" + std::to_string(i), "t"));
    // Six roots stop at four columns, and the empty list below still gives one, not zero.
    EXPECT_NE(board::tree_d2("web", six, false).find("grid-columns: 4\n"), std::string::npos);
    const std::string none = board::tree_d2("web", {}, false);
    EXPECT_NE(none.find("grid-columns: 1\n"), std::string::npos);
    EXPECT_EQ(none.find("t0"), std::string::npos);
}

TEST(Board, NodePathsFollowDrawnAncestors) {
    const auto ts = small_tree();
    EXPECT_EQ(board::d2_node_path("0004", ts), "t0001.t0002.t0004");
    EXPECT_EQ(board::d2_node_path("0001", ts), "t0001");
    EXPECT_EQ(board::d2_node_path("0009", ts), std::nullopt);
    // The parent 0002 is not in the list, so the chain to a root breaks and no path comes back,
    // rather than a bare t0004.
    const std::vector<Task> orphan = {board_task("0004", "x", TaskStatus::Open, "0002")};
    EXPECT_EQ(board::d2_node_path("0004", orphan), std::nullopt);
}

TEST(Board, TreeAsMermaidMindmap) {
    // There is no flag for settled tasks here, so 0003 is shown although it is done, and a
    // dependency is written out after the status.
    EXPECT_EQ(board::tree_mermaid("web", small_tree()), R"(mindmap
  root((web))
    0001 Ship 'v2' (open)
      0002 API (doing)
        0004 Docs (draft) (paused) after 0003
    0003 Schema (done)
)");
}

// The second argument is the hold reason, empty when there is none. It turns an open task from
// ready to held. A human assignee counts while the task is open, but once it is doing the status
// decides. A wontfix task has no column.
TEST(Board, ColumnsByStatusAndHold) {
    Task human = board_task("0001", "x");
    human.assignee = "human";
    EXPECT_EQ(board::column_of(human, ""), "human");
    EXPECT_EQ(board::column_of(board_task("0001", "x"), ""), "ready");
    EXPECT_EQ(board::column_of(board_task("0001", "x"), "waiting on 0002"), "held");
    human.status = TaskStatus::Doing;
    EXPECT_EQ(board::column_of(human, ""), "doing");
    EXPECT_EQ(board::column_of(board_task("0001", "x", TaskStatus::Review), ""), "review");
    EXPECT_EQ(board::column_of(board_task("0001", "x", TaskStatus::Blocked), ""), "blocked");
    EXPECT_EQ(board::column_of(board_task("0001", "x", TaskStatus::Wontfix), ""), std::nullopt);
}

TEST(Board, MermaidKanban) {
    auto ts = small_tree();
    ts.push_back(board_task("0005", "Dropped", TaskStatus::Wontfix));
    ts[0].priority = 1;
    const std::map<std::string, std::string> holds = {{"0001", "waiting on subtask 0002"}};
    // The 8 caps the done column and false picks Mermaid over D2. 0001 is open but held, so it
    // goes under Held with the reason after its title. The dropped 0005 appears nowhere, and
    // columns without cards are left out.
    EXPECT_EQ(board::render_board("web", ts, holds, 8, false), R"(---
title: web
---
kanban
  held[Held]
    t0001[0001 Ship 'v2' — waiting on subtask 0002]@{ priority: 'Very High', assigned: 'tolvo' }
  doing[Doing]
    t0002[0002 API]@{ priority: 'Low', assigned: 'tolvo' }
  paused[Question for you]
    t0004[0004 Docs (draft)]@{ priority: 'Low', assigned: 'tolvo' }
  done[Done]
    t0003[0003 Schema]@{ priority: 'Low', assigned: 'tolvo' }
)");
}

TEST(Board, D2Board) {
    const std::vector<Task> ts = {board_task("0001", "One"), board_task("0002", "Two", TaskStatus::Blocked)};
    const std::map<std::string, std::string> holds = {{"0001", "retried too recently"}};
    EXPECT_EQ(board::render_board("web", ts, holds, 8, true), R"(title: "web — board" {
  near: top-center
  shape: text
}
grid-columns: 2
grid-gap: 24
held: "Held" {
  grid-columns: 1
  grid-gap: 12
  style.fill: "#f3f3ef"
  t0001: "0001 One\nretried too recently"
}
blocked: "Blocked" {
  grid-columns: 1
  grid-gap: 12
  style.fill: "#f6e3dd"
  t0002: "0002 Two"
}
)");
    EXPECT_NE(board::render_board("web", {}, {}, 8, true).find("grid-columns: 1\n"), std::string::npos);
}

TEST(Board, DoneColumnKeepsTheMostRecentlyUpdated) {
    std::vector<Task> ts;
    // Task i is updated on day i, so a cap of 8 keeps 0012 down to 0005, newest first, and drops
    // the four oldest. That is the i > 4 below.
    for (int i = 1; i <= 12; ++i) {
        Task t = board_task(fmt::format("{:04}", i), "d", TaskStatus::Done);
        t.updated = fmt::format("2026-01-{:02}T00:00:00Z", i);
        ts.push_back(t);
    }
    const std::string text = board::render_board("web", ts, {}, 8, false);
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(text.find(fmt::format("t{:04}[", i)) != std::string::npos, i > 4) << i;
    EXPECT_LT(text.find("t0012["), text.find("t0005["));
    // A cap of 0 removes the column with its heading, not just the cards.
    EXPECT_EQ(board::render_board("web", ts, {}, 0, false).find("done["), std::string::npos);
}

}  // namespace
}  // namespace tolvo
