/*
 * Checks how marker lines in free text become follow-ups or subtasks. A line must start with its
 * marker; an optional tag then sets kind, priority and effort, and a dash can split the rest into
 * title and context. Lines that do not fit are skipped or fall back to defaults instead of failing
 * the whole parse.
 */
#include "followup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tolvo;
using followup::FollowUp;

namespace {

// The defaults are what the parser gives an untagged line. Priority comes before effort here but
// after it in FollowUp, so the initialiser below swaps them.
FollowUp fu(std::string title, std::string context = "", std::string kind = "chore", std::uint8_t priority = 3,
            std::string effort = "unknown") {
    return FollowUp{std::move(title), std::move(context), std::move(kind), std::move(effort), priority};
}

std::vector<FollowUp> one(const std::string& line) { return followup::parse_follow_ups(line, "NEXT:"); }

}  // namespace

TEST(FollowUps, LinesAndTheirParts) {
    struct Case {
        std::string line;
        std::vector<FollowUp> want;
    };
    // A double hyphen splits title from context even when a long dash stands earlier in the line.
    // If nothing precedes the hyphens they stay in the title, and a line with no title left gives
    // no entry. The P may be a capital and its number may carry a plus, but "Bug" with a capital
    // is no valid kind.
    const Case cases[] = {
        {"NEXT: [bug/p1/small] Fix the parser -- it drops the last line",
         {fu("Fix the parser", "it drops the last line", "bug", 1, "small")}},
        {"NEXT: docs/p2/medium \u2014 Describe the flags", {fu("Describe the flags", "", "docs", 2, "medium")}},
        {"NEXT: docs/p2/medium: Describe the flags", {fu("Describe the flags", "", "docs", 2, "medium")}},
        // Without a dash after it the word is no tag: it stays in the title.
        {"NEXT: docs/p2/medium Describe the flags", {fu("docs/p2/medium Describe the flags")}},
        // A bracketed tag that is not valid leaves the defaults and still goes.
        {"NEXT: [Bug/p1/small] Fix it", {fu("Fix it")}},
        {"NEXT: [bug/p0/small] Fix it", {fu("Fix it")}},
        {"NEXT: [bug/p5/small] Fix it", {fu("Fix it")}},
        {"NEXT: [bug/p1/small/x] Fix it", {fu("Fix it")}},
        {"NEXT: [ test / P+4 / large ] Cover it", {fu("Cover it", "", "test", 4, "large")}},
        {"NEXT: Tidy up \u2014 the docs -- and tests", {fu("Tidy up \u2014 the docs", "and tests")}},
        {"NEXT: Tidy up \u2013 the docs", {fu("Tidy up", "the docs")}},
        {"  next:   lower case works  ", {fu("lower case works")}},
        {"NEXT: -- context", {fu("-- context")}},
        {"NEXT:", {}},
        {"NEXT:    ", {}},
        {"NEXT: [bug/p1/small]", {}},
        {"NEXT: [bug/p1/small]  -- only context", {fu("-- only context", "", "bug", 1, "small")}},
        {"NEXTS: the colon belongs to the marker", {}},
        {"SUBTASK: another marker", {}},
        {"see NEXT: not at the start", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(one(c.line), c.want) << c.line;
}

TEST(FollowUps, AtMostFiveInLineOrder) {
    std::string text = "Summary of the work.\r\n";
    for (int i = 1; i <= 7; ++i) text += "NEXT: item " + std::to_string(i) + "\r\nsome text between\n";
    std::vector<FollowUp> got = followup::parse_follow_ups(text, "NEXT:");
    // Stops the test here on a wrong count, since the loop below indexes five entries.
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].title, "item " + std::to_string(i + 1));
}

TEST(FollowUps, LongTitlesAreClipped) {
    std::vector<FollowUp> got = one("NEXT: " + std::string(200, 'x'));
    ASSERT_EQ(got.size(), 1u);
    // The cut title keeps 120 characters and the ellipsis comes on top, making 121.
    EXPECT_EQ(got[0].title, std::string(120, 'x') + "\u2026");
}

TEST(FollowUps, SubtasksUseTheirOwnMarker) {
    // The priority may be written without its p, and NEXT lines in the same text are ignored.
    std::vector<FollowUp> got = followup::parse_subtasks("NEXT: no\nSUBTASK: [feature/2/small] first\nsubtask: second");
    EXPECT_EQ(got, (std::vector<FollowUp>{fu("first", "", "feature", 2, "small"), fu("second")}));
}

TEST(FollowUpTag, Values) {
    EXPECT_EQ(followup::parse_follow_up_tag("bug/p1/small"), (followup::FollowUpTag{"bug", 1, "small"}));
    EXPECT_EQ(followup::parse_follow_up_tag("incident/3/unknown"), (followup::FollowUpTag{"incident", 3, "unknown"}));
    // Priority accepts one p and a number in range; one too long for an integer is refused, not
    // wrapped. Effort is case-sensitive.
    for (const char* bad : {"bug/p1", "bug/p/small", "bug/p-1/small", "bug/pp1/small", "bugs/p1/small", "bug/p1/Small",
                            "bug/p99999999999999999999/small", "", "//"}) {
        EXPECT_FALSE(followup::parse_follow_up_tag(bad)) << bad;
    }
}
