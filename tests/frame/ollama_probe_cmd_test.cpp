// What `tolvo ollama probe` prints: the table of rows and the changes since an earlier day's
// snapshot, and which snapshot that is.
#include "frame/ollama_probe_cmd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo::frame {
namespace {

using knowledge::Catalogue;
using knowledge::ProbeRow;
using Caps = std::vector<std::string>;
using Lines = std::vector<std::string>;

TEST(OllamaProbeTable, RowsInColumnsWithDashesForWhatIsAbsent) {
    const std::vector<ProbeRow> rows = {
        {"gpt-oss:120b", Caps{"tools", "thinking"}, 131072, "free", "", 1234, true, true, 2050, true},
        {"qwen3:8b", Caps{}, {}, "free", "", 999, false, {}, {}, {}},
        {"kimi-k2:1t", Caps{"tools"}, 262144, "free", "", 40, true, false, {}, {}},
        {"glm-4.6", Caps{}, 999, "not_included", "", {}, {}, {}, {}, {}},
        {"mistral-large-3:675b-cloud-preview", Caps{}, {}, "error", "ollama: HTTP 500 ()", {}, {}, true, 5, false},
    };
    // Context is cut to whole thousands, so 131072 gives 131k and 999 gives 0k. Times are rounded
    // to a tenth of a second: 999 ms becomes 1.0s and 40 ms becomes 0.0s. A false result prints a
    // cross and an absent one a dash. The last name is wider than its column; it is printed whole
    // and pushes the rest of its row to the right, and its error text is not shown.
    EXPECT_EQ(probe_table(rows),
              (Lines{
                  "model                        status         context   pong  tool  tool t  trip",
                  "gpt-oss:120b                 free              131k   1.2s     ✓    2.0s     ✓",
                  "qwen3:8b                     free                 —   1.0s     —       —     —",
                  "kimi-k2:1t                   free              262k   0.0s     ✗       —     —",
                  "glm-4.6                      not_included        0k      —     —       —     —",
                  "mistral-large-3:675b-cloud-preview error                —      —     ✓    0.0s     ✗",
              }));
    // Without rows the header line still stands.
    EXPECT_EQ(probe_table({}).size(), 1u);
}

// Sets just the fields the comparison tests vary. An optional left out means the probe has no
// result for it, which is different from a false result.
ProbeRow row(std::string name, std::string status, Caps caps = {}, std::optional<std::uint64_t> pong = {},
             std::optional<bool> tool_call = {}, std::optional<bool> round_trip = {}) {
    ProbeRow r;
    r.name = std::move(name);
    r.status = std::move(status);
    r.capabilities = std::move(caps);
    r.pong_ms = pong;
    r.tool_call = tool_call;
    r.round_trip = round_trip;
    return r;
}

TEST(OllamaProbeChanges, EveryKindOfChangeInNameOrder) {
    // The rows are deliberately out of name order, so the sorted result below cannot come from the
    // input order.
    const Catalogue before{"2026-03-01T10:00:00Z",
                           {
                               row("zeta", "free"),
                               row("caps", "free", Caps{"tools"}),
                               row("gone", "free"),
                               row("paid", "not_included"),
                               row("tool", "free", Caps{}, {}, true, true),
                               row("toolgone", "free", Caps{}, {}, true, true),
                               row("slow-a", "free", {}, 1000),
                               row("slow-b", "free", {}, 1000),
                               row("slow-c", "free", {}, 5000),
                               row("slow-d", "free", {}, 10),
                               row("nopong", "free", {}, {}),
                               row("calm", "free", Caps{"tools", "vision"}, 100, true, true),
                           }};
    // The slow rows mark out when a delay counts. From 1000 to 3000 ms is silent while 3001 is
    // reported, and 10 to 2011 is reported too, so the rise must exceed 2000 ms. From 5000 to 9000
    // adds 4000 ms and is still silent, so the size of the earlier time matters as well. A row
    // without an earlier time has nothing to be compared with.
    const Catalogue after{"2026-03-02T10:00:00Z",
                          {
                              row("zeta", "error"),
                              row("caps", "free", Caps{"vision", "tools"}),
                              row("new", "free"),
                              row("paid", "free", Caps{"tools"}),
                              row("tool", "free", Caps{}, {}, false, false),
                              row("toolgone", "free", Caps{}, {}, {}, {}),
                              row("slow-a", "free", {}, 3000),
                              row("slow-b", "free", {}, 3001),
                              row("slow-c", "free", {}, 9000),
                              row("slow-d", "free", {}, 2011),
                              row("nopong", "free", {}, 99999),
                              row("calm", "free", Caps{"tools", "vision"}, 100, true, true),
                          }};
    // Rows of the later snapshot come first by name, and rows that vanished follow at the end,
    // which is why `gone` stands after `zeta`. One row can give several lines, status before
    // capabilities. `toolgone` gives none: a result that went from true to absent is not a
    // failure, whereas true to false is. An empty capability list prints as nothing, leaving two
    // spaces before the arrow.
    EXPECT_EQ(probe_changes(before, after), (Lines{
                                                "~ caps — capabilities tools → vision,tools",
                                                "+ new — new (free)",
                                                "~ paid — not_included → free",
                                                "~ paid — capabilities  → tools",
                                                "~ slow-b — slower: 1000 ms → 3001 ms",
                                                "~ slow-d — slower: 10 ms → 2011 ms",
                                                "~ tool — no longer makes the tool call",
                                                "~ tool — tool round trip now fails",
                                                "~ zeta — free → error",
                                                "- gone — gone from the catalogue",
                                            }));
    // Equal snapshots yield no lines at all, not even a heading.
    EXPECT_TRUE(probe_changes(after, after).empty());
}

TEST(OllamaProbeChanges, TheEarlierSnapshotIsTheLastOfAnotherDay) {
    using P = std::filesystem::path;
    struct Case {
        std::vector<P> paths;
        std::optional<P> want;
    };
    // The day being compared is 2026-03-02, so a file of that date is passed over, and the result
    // is empty if it is the only one. When that day has no file yet, the last path is itself the
    // answer. The names hold year, month and day in that order, so ascending names are also
    // ascending dates.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"c/2026-03-02.json"}, std::nullopt},
        {{"c/2026-02-27.json", "c/2026-03-01.json", "c/2026-03-02.json"}, P("c/2026-03-01.json")},
        {{"c/2026-02-27.json", "c/2026-03-01.json"}, P("c/2026-03-01.json")},
    };
    for (const Case& c : cases) EXPECT_EQ(earlier_snapshot(c.paths, "2026-03-02"), c.want);
}

}  // namespace
}  // namespace tolvo::frame
