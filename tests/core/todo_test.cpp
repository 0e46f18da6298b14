/*
 * Checks how a to-do text becomes work items and how a finished item is written back. parse finds
 * the items of the open sections, auto_items keeps the tagged ones, pending compares them with the
 * filed tasks, and ship removes an item and puts an entry under Shipped. The item key links these
 * steps: it is a hash of the item's first line without its marker, checkbox and first tag, so
 * changing that tag does not make it a different item.
 */
#include "todo.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

using namespace tolvo;

namespace {

// Works out the expected key apart from the code under test: the first six bytes of the SHA-256
// digest as twelve lower-case hex digits, high half first, so a byte 0x3a becomes "3a".
std::string sha12(const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
    static const char* hx = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 6; ++i) {
        out.push_back(hx[d[i] >> 4]);
        out.push_back(hx[d[i] & 15]);
    }
    return out;
}

// For tests that ask which items were found, not how far each one reaches.
std::vector<std::string> firsts(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : todo::parse(text)) out.push_back(l.first);
    return out;
}

}  // namespace

TEST(TodoParse, SectionHeadings) {
    struct Case {
        const char* heading;
        bool opens;
    };
    // The section name must end at a word boundary, so "Open questions" opens a section while
    // "Opened" and "Openly" do not. Case is ignored, but the blank after the marks is required.
    const Case cases[] = {
        {"## Next up (this week)", true},
        {"## NEXT UP", true},
        {"## Open", true},
        {"## open questions", true},
        {"## Opened", false},
        {"## Done", false},
        {"##Open", false},
        {"## Openly", false},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(c.heading) + "\n- item\n";
        EXPECT_EQ(todo::parse(text).size(), c.opens ? 1u : 0u) << c.heading;
    }
}

TEST(TodoParse, HeadingsEndSections) {
    // A ### heading lies inside the section and leaves it open, so b still counts. A heading of
    // one or two marks ends it, which drops c and e.
    const std::string text = "## Open\n- a\n### Later\n- b\n# Backlog\n- c\n## Next up\n- d\n## Done\n- e\n";
    EXPECT_EQ(firsts(text), (std::vector<std::string>{"- a", "- b", "- d"}));
    const auto lines = todo::parse(text);
    EXPECT_EQ(lines[0].section, todo::Section::Open);
    EXPECT_EQ(lines[2].section, todo::Section::NextUp);
}

// An item starts at the left margin with a marker and a blank, so "  - indented" and "-item" start
// none. Indented lines continue the item above until a blank or unindented line; "  after blank"
// therefore belongs to nothing.
TEST(TodoParse, ListMarkersAndContinuations) {
    const std::string text =
        "## Open\n"
        "  - indented\n"
        "1. one\n"
        "12. twelve\n"
        "-item\n"
        "* star\n"
        "  more\n"
        "\tand a tab\n"
        "not indented\n"
        "- next\n"
        "  cont\n"
        "\n"
        "  after blank\n";
    const auto lines = todo::parse(text);
    EXPECT_EQ(firsts(text), (std::vector<std::string>{"1. one", "12. twelve", "* star", "- next"}));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].lines, (std::vector<std::string>{"* star", "  more", "\tand a tab"}));
    EXPECT_EQ(lines[2].start, 5u);
    EXPECT_EQ(lines[2].end, 8u);
    EXPECT_EQ(lines[3].lines.size(), 2u);
}

TEST(TodoParse, CrlfAndLastLine) {
    // Line ends of either kind, and a last line without one.
    const auto items = todo::parse("## Open\r\n\r\n- one\r\n  more\r\n- two");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].lines, (std::vector<std::string>{"- one", "  more"}));
    EXPECT_EQ(items[1].first, "- two");
    EXPECT_EQ(items[1].end, 5u);
    EXPECT_TRUE(todo::parse("").empty());
}

TEST(TodoItem, StripMarkerAndTag) {
    EXPECT_EQ(todo::strip_list_marker("- x"), "x");
    EXPECT_EQ(todo::strip_list_marker("* x"), "x");
    EXPECT_EQ(todo::strip_list_marker("10. x"), "x");
    EXPECT_FALSE(todo::strip_list_marker(". x"));
    EXPECT_FALSE(todo::strip_list_marker("-x"));
    // The first tag wins and comes back without backticks and brackets. Both pairs are needed, so
    // an unclosed tag or a bare [auto] is none.
    EXPECT_EQ(todo::item_tag("- a `[auto: bug/small]` b `[later]`"), "auto: bug/small");
    EXPECT_FALSE(todo::item_tag("- a `[auto"));
    EXPECT_FALSE(todo::item_tag("- a [auto]"));
}

TEST(TodoItem, TitleAndKey) {
    const std::string line = "- [ ] Fix  the **login** page `[auto: bug/small]`";
    EXPECT_EQ(todo::item_title(line), "Fix the **login** page");
    EXPECT_EQ(todo::item_key(line), sha12("Fix the **login** page"));
    // Only the first tag is cut out; the second stays as part of the title. The ideographic space
    // U+3000 becomes a plain blank.
    EXPECT_EQ(todo::item_title("  * [X]   a\u3000b   `[x]` `[y]`"), "a b `[y]`");
    // Marker, checkbox, first tag and white space do not change the key.
    EXPECT_EQ(todo::item_key("1. Fix the **login** page"), todo::item_key(line));
}

TEST(TodoItem, AutoTags) {
    struct Case {
        const char* line;
        bool is_auto;
        std::optional<std::string> kind, effort;
    };
    // Kind and effort stand on either side of the slash, and an empty side means no value:
    // "/small" sets only the effort. Blanks inside the brackets are dropped, but the word auto
    // must be in lower case.
    const Case cases[] = {
        {"- a `[auto]`", true, {}, {}},
        {"- a `[ auto ]`", true, {}, {}},
        {"- a `[auto: feature/large]`", true, "feature", "large"},
        {"- a `[auto: bug]`", true, "bug", {}},
        {"- a `[auto:]`", true, {}, {}},
        {"- a `[auto: /small]`", true, {}, "small"},
        {"- a `[AUTO]`", false, {}, {}},
        {"- a `[manual]`", false, {}, {}},
        {"- a", false, {}, {}},
    };
    for (const auto& c : cases) {
        todo::TodoLine l;
        l.first = c.line;
        l.lines = {c.line};
        auto item = todo::auto_item(l);
        // A mismatch has to stop the test here, because the lines below read the item's fields.
        ASSERT_EQ(item.has_value(), c.is_auto) << c.line;
        if (!item) continue;
        EXPECT_EQ(item->kind, c.kind) << c.line;
        EXPECT_EQ(item->effort, c.effort) << c.line;
    }
}

TEST(TodoItem, AutoItemFields) {
    const std::string text =
        "## Open\n"
        "- **Fix** the build `[auto]` `[later]`\n"
        "    line one\n"
        "      deeper\n"
        "## Next up\n"
        "- Next thing `[auto: chore]`\n";
    const auto items = todo::auto_items(text);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].title, "Next thing");  // Next up before Open
    EXPECT_EQ(items[0].section, todo::Section::NextUp);
    EXPECT_EQ(items[1].title, "Fix the build `[later]`");
    // The key is hashed with the emphasis marks that the title drops from its leading words, so it
    // cannot be recomputed from the title.
    EXPECT_EQ(items[1].key, sha12("**Fix** the build `[later]`"));
    // Continuation lines lose the four blanks they share, so "deeper", indented by six, keeps two.
    // The first line stays as written, tags included.
    EXPECT_EQ(items[1].text, "- **Fix** the build `[auto]` `[later]`\nline one\n  deeper");
}

// An item without any tag still counts as present, but only in an open section: the same kind of
// line under Done is not found.
TEST(TodoItem, HasItem) {
    const std::string text = "## Open\n- untagged\n## Done\n- done thing\n";
    EXPECT_TRUE(todo::has_item(text, todo::item_key("- untagged")));
    EXPECT_FALSE(todo::has_item(text, todo::item_key("- done thing")));
}

TEST(TodoShip, Cases) {
    const std::string key = todo::item_key("- Fix it");
    const std::string entry = "- 2026-01-02 · Fix it · run 0123456789abcdef";
    struct Case {
        const char* name;
        std::string in;
        std::string out;
        bool missing;
    };
    // missing tells that no open item had the key; the entry is recorded all the same. It goes
    // above older entries, or after prose that stands under the heading. Removing an item between
    // two blank lines leaves one of them, and "\r\n" input comes back with plain line feeds.
    const Case cases[] = {
        {"no heading, trailing blanks", "## Open\n- Fix it `[auto]`\n- Other\n\n\n",
         "## Open\n- Other\n\n## Shipped\n\n" + entry + "\n", false},
        {"before earlier entry", "## Open\n- Fix it\n\n## Shipped\n\n- old\n",
         "## Open\n\n## Shipped\n\n" + entry + "\n- old\n", false},
        {"heading last, nothing under", "## Shipped", "## Shipped\n" + entry + "\n", true},
        {"heading then heading", "## Shipped\n## Other\n", "## Shipped\n" + entry + "\n\n## Other\n", true},
        {"prose then heading", "## shipped\n\nprose\n\n## Other\n",
         "## shipped\n\nprose\n\n" + entry + "\n\n## Other\n", true},
        {"empty text", "", "\n## Shipped\n\n" + entry, true},
        {"not the heading", "## Shipped items\n", "## Shipped items\n\n## Shipped\n\n" + entry + "\n", true},
        {"crlf", "## Open\r\n- Fix it\r\n", "## Open\n\n## Shipped\n\n" + entry + "\n", false},
        {"no double blank", "## Open\n- a\n\n- Fix it\n\n- b\n", "## Open\n- a\n\n- b\n\n## Shipped\n\n" + entry + "\n",
         false},
    };
    for (const auto& c : cases) {
        // The entry is passed with two blanks at its end, which must not reach the text.
        const auto r = todo::ship(c.in, key, entry + "  ");
        EXPECT_EQ(r.text, c.out) << c.name;
        EXPECT_EQ(r.missing, c.missing) << c.name;
    }
}

// A line the write-back takes for the Shipped heading must be a heading for the parser too:
// otherwise the shipped entry stands in the Open section and is read as open work again.
TEST(TodoShip, TheShippedHeadingIsFoundByTheParsersRule) {
    const std::string key = todo::item_key("- Fix it");
    const std::string entry = "- 2026-01-02 · Fix it · run 0123456789abcdef";
    for (const std::string heading : {"  ## Shipped", "\f## Shipped", "\t## Shipped"}) {
        const std::string in = "## Open\n- Fix it `[auto]`\n- Other `[auto]`\n" + heading + "\n\n- old\n";
        const auto r = todo::ship(in, key, entry);
        EXPECT_FALSE(r.missing);
        // The entry has no auto tag, so auto_items would not notice it among the open items; parse
        // lists untagged ones too.
        for (const auto& line : todo::parse(r.text)) EXPECT_NE(line.first, entry) << heading;
        EXPECT_EQ(todo::auto_items(r.text).size(), 1U) << heading;
        // White space before the marks means this is no heading, so ship adds a new section at the
        // end. Had the old line been accepted, "- old" would follow the entry and the text would
        // end differently.
        EXPECT_TRUE(r.text.ends_with("\n## Shipped\n\n" + entry + "\n")) << heading << r.text;
    }
    // Heading text is trimmed alike by both: extra spaces after the marks still make it one.
    const auto r = todo::ship("## Open\n- Fix it\n\n##  Shipped \n\n- old\n", key, entry);
    EXPECT_EQ(r.text, "## Open\n\n##  Shipped \n\n" + entry + "\n- old\n");
}

TEST(TodoReconcile, Pending) {
    const std::string text =
        "## Open\n- Open one `[auto]`\n## Next up\n- Next one `[auto: bug/small]`\n- Filed `[auto]`\n";
    const auto items = todo::auto_items(text);
    // Tasks carry a source, not a bare key, so the item's key has to be turned into that form
    // before the two can match.
    const std::string filed = todo::source_key(todo::item_key("- Filed"));
    const std::vector<todo::TaskRef> tasks = {
        {filed, "done"},                 // item still there: nothing
        {"todo:aaaaaaaaaaaa", "open"},   // item gone: retire
        {"todo:bbbbbbbbbbbb", "doing"},  // gone but in work: keep
        {"todo:cccccccccccc", "blocked"},
        {"todo:dddddddddddd", "wontfix"},
        {"human", "open"},
        {"todo:eeeeeeeeeeee", "paused"},
    };
    // A filed item that is still in the text is neither filed again nor retired, even though its
    // task is done. The other two are unfiled, with Next up ahead of Open although it stands later
    // in the text.
    const auto p = todo::pending(items, tasks);
    ASSERT_EQ(p.unfiled.size(), 2u);
    EXPECT_EQ(p.unfiled[0].title, "Next one");
    EXPECT_EQ(todo::filing_priority(p.unfiled[0].section), 2u);
    EXPECT_EQ(p.unfiled[1].title, "Open one");
    EXPECT_EQ(todo::filing_priority(p.unfiled[1].section), 3u);
    // These are positions in tasks: the open, blocked and paused ones whose item is gone. Position
    // 2 is being worked on, 4 is already settled and 5 did not come from the to-do text.
    EXPECT_EQ(p.retire, (std::vector<std::size_t>{1, 3, 6}));
    EXPECT_EQ(todo::retire_note.size(), 64u);
}
