/*
 * Checks that a TOML document can be edited as text: parsed, changed through its editing calls and
 * rendered, with the lines outside the edit coming back as they were. Most edits are tables of
 * cases handed to one runner, which parses the input, applies the case's function and compares the
 * whole rendered text, so stray blank lines and lost comments show up too. Other tests read shapes
 * and values from the parsed document, undo an added table, and check that forms the editor cannot
 * rewrite line by line are refused with an Error and left unchanged.
 */
#include "config/tomledit.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "error.hpp"

namespace tolvo::tomledit {
namespace {

// A path holds one plain name per segment, without TOML quoting. A dot inside a segment belongs to
// the name: Path{"repos", "a.b"} is the table written as [repos."a.b"], two levels deep and not
// three.
const Path kWeb{"repos", "web"};

// The inputs gather the forms that a reader working line by line could misjudge: header and
// comment look-alikes inside multi-line strings, comments inside arrays, odd spacing in headers,
// CRLF, a byte order mark and a missing final newline. Without an edit, not one byte may be
// normalised.
TEST(TomlEdit, UnchangedDocumentsRenderByteForByte) {
    const char* docs[] = {
        "",
        "\n\n",
        "# only a comment",
        "# only comments\n\n# and blanks\n",
        "a = 1",
        "a = 1\r\n[t]\r\nb = \"x\"  # c\r\n",
        "\xEF\xBB\xBF[daemon]\ninterval_secs = 600\n",
        "[repos.web]\n  \"loop\" = true   # indented, quoted\n\tpr=false\n",
        "[ repos . \"a.b\" ]  # spaced header\nloop = true\n",
        "s = \"\"\"\n[not a header]\n# not a comment\n\"\"\"\nt = '''\nx = 1\n'''\n",
        "arr = [\n  \"a\",  # first\n  # between\n  \"b\",\n]  # after\nnext = 1\n",
        "inl = { a = 1, b = [1,\n  2] }\n",
        "[[jobs]]\nname = \"a\"\n\n[[jobs]]\nname = \"b\"\n[jobs.sub]\nx = 1\n",
        "[repos]\nweb.loop = true\nweb.pr = false\n",
        "# head\n\n[models]\nladder = [\"a\", \"b\"]   # c\n# tail\n\n# end\n",
    };
    for (const char* text : docs) {
        EXPECT_EQ(Document::parse(text).render(), text) << text;
    }
}

// The edit is a function, not a key and value, so a case can make several calls in order and check
// their return values on the way. The name only labels a failure.
struct EditCase {
    const char* name;
    const char* input;
    std::function<void(Document&)> edit;
    const char* expected;
};

void run_cases(const std::vector<EditCase>& cases) {
    for (const auto& c : cases) {
        // Each case parses its own document, so no edit carries over into the next one.
        Document doc = Document::parse(c.input);
        c.edit(doc);
        EXPECT_EQ(doc.render(), c.expected) << c.name;
        // What the editor writes must read back as TOML.
        EXPECT_NO_THROW(Document::parse(doc.render())) << c.name;
    }
}

// A replaced value goes with all the physical lines it spans and with its trailing comment, while
// the comment above and the key's own spelling and indentation stay. The space around the equals
// sign is rewritten: `  "loop"   =   false` becomes `  "loop" = true`.
TEST(TomlEdit, ReplacingRewritesTheKeyLineInPlace) {
    // The rewritten line ends as the old one did, with LF, CRLF or nothing at the end of the text.
    // Strings are written on one line, so the newline and tab in the `gate` case come out as the
    // escapes \n and \t, and its quotes and backslash are escaped as well.
    run_cases({
        {"comment above stays, trailing comment goes",
         "[repos.web]\n# the switch\nloop = false  # off for now\npr = true\n",
         [](Document& d) { d.set(kWeb, "loop", true); }, "[repos.web]\n# the switch\nloop = true\npr = true\n"},
        {"a multi-line array is removed whole",
         "[repos.web]\nsiblings = [\n  \"~/a\",  # one\n  \"~/b\",\n]\nloop = true\n",
         [](Document& d) { d.set(kWeb, "siblings", std::vector<std::string>{"~/c"}); },
         "[repos.web]\nsiblings = [\"~/c\"]\nloop = true\n"},
        {"a multi-line string is removed whole",
         "[repos.web]\ngate = \"\"\"\nmake \\\n  test\n[x]\n\"\"\"\nloop = true\n",
         [](Document& d) { d.set(kWeb, "gate", std::string("make")); }, "[repos.web]\ngate = \"make\"\nloop = true\n"},
        {"the key keeps its spelling and indentation", "[repos.web]\n  \"loop\"   =   false\n",
         [](Document& d) { d.set(kWeb, "loop", true); }, "[repos.web]\n  \"loop\" = true\n"},
        {"another type is replaced", "[repos.web]\nmodel = 5\n",
         [](Document& d) { d.set(kWeb, "model", std::string("opus")); }, "[repos.web]\nmodel = \"opus\"\n"},
        {"new strings are basic strings with escapes", "[repos.web]\ngate = 'x'\n",
         [](Document& d) { d.set(kWeb, "gate", std::string("say \"hi\"\\\n\t")); },
         "[repos.web]\ngate = \"say \\\"hi\\\"\\\\\\n\\t\"\n"},
        {"the last line without a newline stays without one", "[repos.web]\nloop = false",
         [](Document& d) { d.set(kWeb, "loop", true); }, "[repos.web]\nloop = true"},
        {"CRLF lines keep their ending", "[repos.web]\r\nloop = false # x\r\npr = true\r\n",
         [](Document& d) { d.set(kWeb, "loop", true); }, "[repos.web]\r\nloop = true\r\npr = true\r\n"},
        {"only the named table's key changes", "[repos.api]\nloop = false\n\n[repos.web]\nloop = false\n",
         [](Document& d) { d.set(kWeb, "loop", true); }, "[repos.api]\nloop = false\n\n[repos.web]\nloop = true\n"},
    });
}

// The new line goes directly after the last value of the table, not at the end of the section.
// Comments below that value therefore end up under the new key, where they can still lead into the
// next header. A table without keys takes the line right under its header.
TEST(TomlEdit, AddingPutsTheKeyAfterTheTablesLastKey) {
    // When the text lacks a final newline, the old last line has to be closed before a key can
    // follow it, and the new line is closed as well: `loop = true` turns into two complete lines.
    run_cases({
        {"before the comments that lead into the next header",
         "[repos.web]\nloop = true\n# pr = true\n\n[models]\nx = 1\n", [](Document& d) { d.set(kWeb, "pr", true); },
         "[repos.web]\nloop = true\npr = true\n# pr = true\n\n[models]\nx = 1\n"},
        {"right under the header of an empty table", "[repos.web]\n\n[models]\n",
         [](Document& d) { d.set(kWeb, "merge", std::string("auto")); }, "[repos.web]\nmerge = \"auto\"\n\n[models]\n"},
        {"after a multi-line value", "[repos.web]\nsiblings = [\n  \"a\",\n]\n# end\n",
         [](Document& d) { d.set(kWeb, "loop", true); },
         "[repos.web]\nsiblings = [\n  \"a\",\n]\nloop = true\n# end\n"},
        {"a file without a final newline gets one", "[repos.web]\nloop = true",
         [](Document& d) { d.set(kWeb, "pr", false); }, "[repos.web]\nloop = true\npr = false\n"},
        {"arrays inline, the empty one too", "[repos.web]\n",
         [](Document& d) {
             // Elements are escaped one by one, so the quote in `c"d` is written as \" and cannot
             // end the string early.
             d.set(kWeb, "siblings", std::vector<std::string>{"~/a b", "c\"d"});
             // An empty list is a value of its own: it is written as `content = []` and does not
             // remove the key or skip the edit.
             d.set(kWeb, "content", std::vector<std::string>{});
         },
         "[repos.web]\nsiblings = [\"~/a b\", \"c\\\"d\"]\ncontent = []\n"},
        {"CRLF documents get CRLF lines", "[repos.web]\r\nloop = true\r\n",
         [](Document& d) { d.set(kWeb, "pr", true); }, "[repos.web]\r\nloop = true\r\npr = true\r\n"},
    });
}

// Comment and blank lines between the previous key and the removed one are taken as belonging to
// the removed key. Lines below it belong to what follows: removing `model` drops the blank line
// and `# pinned for a reason`, but `# pr` stays above `pr`. The result tells whether there was
// anything to remove, and false means the text is unchanged.
TEST(TomlEdit, RemovingTakesTheCommentLinesAboveWithIt) {
    run_cases({
        {"comments and blank lines above go, the next key's stay",
         "[repos.web]\nloop = true\n\n# pinned for a reason\nmodel = \"x\"  # why\n"
         "# pr\npr = true\n",
         [](Document& d) { EXPECT_TRUE(d.remove(kWeb, "model")); }, "[repos.web]\nloop = true\n# pr\npr = true\n"},
        {"a multi-line value goes whole", "[repos.web]\nsiblings = [\n  \"a\",\n  \"b\",\n]\nloop = true\n",
         [](Document& d) { EXPECT_TRUE(d.remove(kWeb, "siblings")); }, "[repos.web]\nloop = true\n"},
        {"the last key; the next header keeps its comments", "[repos.web]\nloop = true\n\n# models\n[models]\n",
         [](Document& d) { EXPECT_TRUE(d.remove(kWeb, "loop")); }, "[repos.web]\n\n# models\n[models]\n"},
        {"a key that is not there changes nothing", "[repos.web]\nloop = true\n# end\n",
         [](Document& d) { EXPECT_FALSE(d.remove(kWeb, "model")); }, "[repos.web]\nloop = true\n# end\n"},
        {"a table that is not there changes nothing", "[models]\n",
         [](Document& d) { EXPECT_FALSE(d.remove(kWeb, "model")); }, "[models]\n"},
        {"set then removed", "[repos.web]\nloop = true\n",
         [](Document& d) {
             // The key is removed from the same document that just gained it, without a new parse
             // in between, so set has to leave the document in a state that later edits can work
             // on.
             d.set(kWeb, "model", std::string("opus"));
             EXPECT_TRUE(d.remove(kWeb, "model"));
         },
         "[repos.web]\nloop = true\n"},
    });
}

// Expects the table to be new, since add_table must return true here; a case whose table already
// has a header calls add_table itself. The key set afterwards gives the table a body, so the cases
// also show where the lines after it end up.
void add_web(Document& d, const Path& table = kWeb) {
    EXPECT_TRUE(d.add_table(table));
    d.set(table, "loop", true);
}

// The place is chosen in two steps. A new table follows the last table under the same parent,
// deeper ones such as [repos.api.deep] included; if the parent has no child tables, it follows the
// last table of the document. A blank line is put before the new header unless the text was empty.
TEST(TomlEdit, NewTablesGoAfterTheirSiblingsAndBeforeTheClosingComments) {
    // Comments under the last key are divided at the blank line. In `x = 1`, `# y = 2`, blank, `#
    // end`, the first comment stays with `x` and the second moves below the new table. A comment
    // that ends the document with no blank line around it counts as a closing comment and also
    // moves below.
    run_cases({
        {"empty file", "", [](Document& d) { add_web(d); }, "[repos.web]\nloop = true\n"},
        {"after the last repos table, not after the document's last",
         "[repos.api]\npr = true\n[repos.api.deep]\nx = 1\n\n# models\n[models]\nx = 1\n",
         [](Document& d) { add_web(d); },
         "[repos.api]\npr = true\n[repos.api.deep]\nx = 1\n\n[repos.web]\nloop = true\n"
         "\n# models\n[models]\nx = 1\n"},
        {"comments right under the last key stay with it, mid-file too",
         "[repos.api]\npr = true\n# loop = true\n\n[models]\nx = 1\n", [](Document& d) { add_web(d); },
         "[repos.api]\npr = true\n# loop = true\n\n[repos.web]\nloop = true\n\n[models]\nx = 1\n"},
        {"after the document's last table when there is no repos table", "[daemon]\nx = 1\n\n[models]\nx = 1\n",
         [](Document& d) { add_web(d); }, "[daemon]\nx = 1\n\n[models]\nx = 1\n\n[repos.web]\nloop = true\n"},
        {"before a trailing comment block", "[models]\nx = 1\n\n# Example:\n# [repos.x]\n# loop = true\n",
         [](Document& d) { add_web(d); },
         "[models]\nx = 1\n\n[repos.web]\nloop = true\n\n# Example:\n# [repos.x]\n# loop = true\n"},
        {"comments right under the last key stay with it", "[models]\nx = 1\n# y = 2\n\n# end\n",
         [](Document& d) { add_web(d); }, "[models]\nx = 1\n# y = 2\n\n[repos.web]\nloop = true\n\n# end\n"},
        {"a closing comment without a blank line stays at the end", "[models]\nx = 1\n# end",
         [](Document& d) { add_web(d); }, "[models]\nx = 1\n\n[repos.web]\nloop = true\n# end"},
        {"names that are not bare are quoted", "[repos.web]\nloop = true\n",
         [](Document& d) {
             // The dot is part of the name here, so the header must quote that segment; unquoted
             // it would name a table one level deeper.
             add_web(d, Path{"repos", "a.b"});
         },
         "[repos.web]\nloop = true\n\n[repos.\"a.b\"]\nloop = true\n"},
        {"after keys of the root table", "a = 1", [](Document& d) { add_web(d); },
         "a = 1\n\n[repos.web]\nloop = true\n"},
        {"an explicit parent with no children: after the document's last table", "[repos]\n\n[models]\nx = 1\n",
         [](Document& d) { add_web(d); }, "[repos]\n\n[models]\nx = 1\n\n[repos.web]\nloop = true\n"},
        {"a table existing only as a parent gets its header", "[repos.web.deep]\nx = 1\n",
         [](Document& d) { add_web(d); }, "[repos.web.deep]\nx = 1\n\n[repos.web]\nloop = true\n"},
        {"CRLF", "[models]\r\nx = 1\r\n", [](Document& d) { add_web(d); },
         "[models]\r\nx = 1\r\n\r\n[repos.web]\r\nloop = true\r\n"},
        {"an existing table is not added again", "[repos.web]\npr = true\n",
         [](Document& d) {
             // False is not an error: the header is already there, the text stays as it is, and
             // set can go on to use the table.
             EXPECT_FALSE(d.add_table(kWeb));
             d.set(kWeb, "loop", true);
         },
         "[repos.web]\npr = true\nloop = true\n"},
    });
}

// The tree is removed in whichever form it is written: its own header and sub-tables, an inline
// stanza under [repos], or dotted keys there. Names are compared as whole segments, so `webx` is
// not taken for `web`. When `repos` itself is one inline value, nothing is removed and the result
// is false.
TEST(TomlEdit, RemovingATreeTakesItsTablesKeysAndOwnComments) {
    // Builds the edit for a case from the result that remove_tree should give. The flag is
    // captured by value because the returned function runs after this call has ended.
    auto forget_web = [](bool expected) {
        return [expected](Document& d) {
            EXPECT_EQ(d.remove_tree(kWeb), expected);
            // This has to come after the removal, because only then can [repos] have lost its last
            // key. It changes nothing when the header still has keys, as with `api`, or when there
            // is no such header. The comment above a dropped header stays and then leads into the
            // next table.
            d.drop_empty_header(Path{"repos"});
        };
    };
    // Blank lines are evened out as well: a table removed from between two blocks leaves one blank
    // line, not two, and a table removed from the end takes the blank line before it along.
    run_cases({
        {"a table between others, with its comment and sub-table",
         "[repos.api]\npr = true\n\n# the web site\n[repos.web]\nloop = true\n[repos.web.deep]\nx = 1\n\n"
         "[repos.z]\nloop = false\n",
         forget_web(true), "[repos.api]\npr = true\n\n[repos.z]\nloop = false\n"},
        {"a note under the previous key, set off by a blank line, stays",
         "[models]\nx = 1\n# y = 2\n\n[repos.web]\nloop = true\n\n# end\n", forget_web(true),
         "[models]\nx = 1\n# y = 2\n\n# end\n"},
        {"an inline stanza under [repos] goes with its comment; other stanzas stay",
         "# stanzas\n[repos]\n# web\nweb = { loop = true }\napi = { pr = true }  # keep\n", forget_web(true),
         "# stanzas\n[repos]\napi = { pr = true }  # keep\n"},
        {"the last inline stanza leaves no empty [repos] header, its comment stays",
         "[models]\nx = 1\n\n# stanzas\n[repos]\nweb = { loop = true }\n[repos.api]\npr = true\n", forget_web(true),
         "[models]\nx = 1\n\n# stanzas\n[repos.api]\npr = true\n"},
        {"dotted keys under [repos]", "[repos]\nweb.loop = true\nweb.pr = false\napi.pr = true\n", forget_web(true),
         "[repos]\napi.pr = true\n"},
        {"a repository of a similar name is not touched", "[repos.webx]\nloop = true\n", forget_web(false),
         "[repos.webx]\nloop = true\n"},
        {"repos written as one inline value is left alone", "repos = { web = { loop = true } }\n", forget_web(false),
         "repos = { web = { loop = true } }\n"},
        {"CRLF", "[models]\r\nx = 1\r\n\r\n[repos.web]\r\nloop = true\r\n", forget_web(true), "[models]\r\nx = 1\r\n"},
    });
}

// Removal must undo exactly what adding did, including the separating blank lines and a missing
// final newline. The inputs are ones where the new table lands between comments, between tables or
// in an empty text.
TEST(TomlEdit, AddingThenRemovingATableGivesTheTextBack) {
    const char* docs[] = {
        "",
        "[models]\nx = 1\n# incident = \"opus\"\n# ceiling = \"opus\"\n\n# One block per repo\n# [repos.x]\n",
        "[repos.api]\npr = true\n[repos.api.deep]\nx = 1\n\n# models\n[models]\nx = 1\n",
        "[repos.api]\npr = true\n# loop = true\n\n[models]\nx = 1\n",
        "[models]\nx = 1\n# end",
    };
    for (const char* text : docs) {
        Document d = Document::parse(text);
        add_web(d);
        // Without this check, an edit that did nothing at all would pass the comparison below.
        ASSERT_NE(d.render(), text);
        EXPECT_TRUE(d.remove_tree(kWeb));
        EXPECT_EQ(d.render(), text) << text;
    }
}

// The shape says how a path came to exist, and this decides whether it can be edited by lines. A
// table is implicit when only a deeper header mentions it, as `repos` is in [repos.web]; its own
// header, if there is one, makes it a plain table.
TEST(TomlEdit, ShapesTellTablesFromEverythingElse) {
    struct Case {
        const char* text;
        Path path;
        Shape shape;
    };
    // Some rows differ in little: `repos = []` is a value while [[repos.web]] makes a table array,
    // and `web = 1` under [repos.api] says nothing about [repos.web], so that path is missing.
    const Case cases[] = {
        {"", kWeb, Shape::missing},
        {"[repos.web]\n", kWeb, Shape::table},
        {"[repos.web]\n", Path{"repos"}, Shape::implicit_table},
        {"[repos]\n[repos.web]\n", Path{"repos"}, Shape::table},
        {"[repos]\nweb = { loop = true }\n", kWeb, Shape::inline_table},
        {"repos = { web = { loop = true } }\n", Path{"repos"}, Shape::inline_table},
        {"[repos]\nweb.loop = true\n", kWeb, Shape::dotted_table},
        {"repos.web.loop = true\n", Path{"repos"}, Shape::dotted_table},
        {"[repos]\nweb = 5\n", kWeb, Shape::value},
        {"repos = []\n", Path{"repos"}, Shape::value},
        {"[[repos.web]]\nloop = true\n", kWeb, Shape::table_array},
        {"[repos.web.deep]\n", kWeb, Shape::implicit_table},
        {"[repos.api]\nweb = 1\n", kWeb, Shape::missing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Document::parse(c.text).shape(c.path), c.shape) << c.text;
    }
}

TEST(TomlEdit, ValuesReadAsWritten) {
    Document d = Document::parse(
        "[repos.web]\nloop = true\ngate = 'make \"x\"'\nsiblings = [\"a\", 1, \"b\"]\n"
        "n = 3\ndeep.x = 1\n");
    auto loop = d.get(kWeb, "loop");
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->type, Value::Type::boolean);
    EXPECT_TRUE(loop->boolean);
    auto gate = d.get(kWeb, "gate");
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->type, Value::Type::string);
    // The value is the decoded string: the single quotes around it are gone and the double quotes
    // inside remain.
    EXPECT_EQ(gate->string, "make \"x\"");
    auto siblings = d.get(kWeb, "siblings");
    ASSERT_TRUE(siblings);
    EXPECT_EQ(siblings->type, Value::Type::array);
    // Only the string elements are collected. The integer 1 is passed over without an error, so
    // the list can be shorter than the array in the text.
    EXPECT_EQ(siblings->strings, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.get(kWeb, "n")->type, Value::Type::other);
    // `deep.x = 1` creates a table named `deep`, so asking for the first part of a dotted key
    // yields a table, not an absent value.
    EXPECT_EQ(d.get(kWeb, "deep")->type, Value::Type::table);
    EXPECT_FALSE(d.get(kWeb, "model"));
    // An absent table gives the same empty result as an absent key and does not throw.
    EXPECT_FALSE(d.get(Path{"repos", "api"}, "loop"));

    // Reads after an edit must come from the edited document: one key changes its value, the other
    // did not exist at the first read.
    d.set(kWeb, "loop", false);
    d.set(kWeb, "model", std::string("opus"));
    EXPECT_FALSE(d.get(kWeb, "loop")->boolean);
    EXPECT_EQ(d.get(kWeb, "model")->string, "opus");
}

TEST(TomlEdit, RefusesWhatItCannotRewriteFaithfully) {
    Document dotted = Document::parse("[repos]\nweb.loop = true\n");
    EXPECT_THROW(dotted.set(kWeb, "loop", false), Error);
    // This throws, where a table with its own header would return false. The table does exist, but
    // TOML does not allow a [repos.web] header for a table that dotted keys have already defined.
    EXPECT_THROW(dotted.add_table(kWeb), Error);
    EXPECT_THROW(dotted.remove(kWeb, "loop"), Error);

    // An inline table is closed in TOML: neither a header nor a key elsewhere can add to it, so a
    // change would mean rewriting the value itself.
    Document inline_table = Document::parse("[repos]\nweb = { loop = true }\n");
    EXPECT_THROW(inline_table.set(kWeb, "loop", false), Error);
    EXPECT_THROW(inline_table.add_table(kWeb), Error);

    // Here the table has an ordinary header and only the key is the obstacle: `loop` is already a
    // table through `loop.x`, and a line `loop = true` beside it would define it twice.
    Document dotted_key = Document::parse("[repos.web]\nloop.x = 1\n");
    try {
        dotted_key.set(kWeb, "loop", true);
        FAIL() << "a dotted key was rewritten";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "`loop` in [repos.web] is written as dotted keys — edit it by hand");
    }
    // Nothing of a refused edit reaches the text.
    EXPECT_EQ(dotted.render(), "[repos]\nweb.loop = true\n");
    EXPECT_EQ(dotted_key.render(), "[repos.web]\nloop.x = 1\n");
}

TEST(TomlEdit, SyntaxErrorsNameTheLineAndColumn) {
    try {
        Document::parse("[repos.web]\nloop = tru\n");
        FAIL() << "parsed";
    } catch (const Error& e) {
        EXPECT_NE(e.message().find(" at line 2, column "), std::string::npos) << e.message();
    }
    // A repeated key is refused at parsing, so an edit never has to choose between two lines for
    // the same key.
    EXPECT_THROW(Document::parse("a = 1\na = 2\n"), Error);
    // The byte 0xff cannot occur in UTF-8, so the document is refused although its TOML structure
    // is fine.
    EXPECT_THROW(Document::parse("bad = \"\xff\"\n"), Error);
}

// The mark stands directly before the first header. It must not count as part of that line when
// the table is looked up, yet it has to be written back as the first three bytes.
TEST(TomlEdit, ByteOrderMarkSurvivesAnEdit) {
    Document d = Document::parse("\xEF\xBB\xBF[repos.web]\nloop = false\n");
    d.set(kWeb, "loop", true);
    EXPECT_EQ(d.render(), "\xEF\xBB\xBF[repos.web]\nloop = true\n");
}

}  // namespace
}  // namespace tolvo::tomledit
