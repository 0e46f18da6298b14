// The task record and its file format: the writer's exact bytes, the reader's rules and
// messages, and the file-name rules.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <random>
#include <string>
#include <vector>

#include "clock.hpp"
#include "queueorder.hpp"
#include "task.hpp"
#include "taskfile.hpp"
#include "taskfile_load.hpp"
#include "yamlwrite.hpp"

namespace tolvo {
namespace {

// The result is dereferenced without a check, so pass only texts that parse.
clock::Timestamp parsed_at(std::string_view rfc3339) { return *clock::parse_rfc3339(rfc3339); }

// `make` fills the defaults and the rest is set field by field. `updated` gets a later time than
// `created`, so a writer that used one for both would fail against `kExampleFile`. The two must be
// edited together.
Task example_task() {
    Task t = Task::make("0007", "Fix: crash on an empty config", "The loader stops when operator.toml is empty.",
                        parsed_at("2026-08-24T19:00:00Z"));
    t.kind = "bug";
    t.priority = 2;
    t.effort = "small";
    t.parent = "0002";
    t.after = {"0003"};
    t.updated = "2026-08-24T19:05:12Z";
    t.labels = {"retry"};
    t.gate = "pytest -q";
    return t;
}

// Fixes the key order and the quoting of each field. `'0007'` needs quotes because a bare 0007
// reads as a number, and the title because of its colon and blank; empty texts become `''`.
// `parent` and `after` stand here since they hold values, unlike in the new-task case below.
constexpr std::string_view kExampleFile =
    "---\n"
    "id: '0007'\n"
    "title: 'Fix: crash on an empty config'\n"
    "status: open\n"
    "kind: bug\n"
    "priority: 2\n"
    "effort: small\n"
    "author: human\n"
    "assignee: tolvo\n"
    "parent: '0002'\n"
    "after:\n"
    "- '0003'\n"
    "created: 2026-08-24T19:00:00Z\n"
    "updated: 2026-08-24T19:05:12Z\n"
    "labels:\n"
    "- retry\n"
    "gate: pytest -q\n"
    "model: ''\n"
    "attempts: 0\n"
    "run: ''\n"
    "branch: ''\n"
    "note: ''\n"
    "---\n"
    "\n"
    "The loader stops when operator.toml is empty.\n";

// A file holding `yaml` as its front matter and a one-line body.
std::string file_with(std::string_view yaml) { return "---\n" + std::string(yaml) + "---\nbody\n"; }

TEST(TaskRender, ExampleFileByteForByte) { EXPECT_EQ(task::render(example_task()), kExampleFile); }

TEST(TaskRender, ExampleFileRoundTrips) {
    const Task read = task::parse(kExampleFile, "/h/tasks/r/0007-fix-crash-on-an-empty-config.md");
    EXPECT_EQ(read.id, "0007");
    EXPECT_EQ(read.title, "Fix: crash on an empty config");
    EXPECT_EQ(read.priority, 2);
    EXPECT_EQ(read.after, std::vector<std::string>{"0003"});
    // The split leaves the blank line after the marker in the body. `render` trims line feeds at
    // both ends and writes one blank line back, so the second rendering still matches byte for
    // byte.
    EXPECT_EQ(read.body, "\nThe loader stops when operator.toml is empty.\n");
    EXPECT_EQ(task::render(read), kExampleFile);
}

// An empty `parent` or `after` has its key left out, but empty `labels` stay as `[]` and empty
// texts as `''`. With no body the file ends in the blank line after the marker.
TEST(TaskRender, NewTaskLeavesOutEmptyEdgesAndQuotesEmptyTexts) {
    const Task t = Task::make("0001", "Fix the login", "", parsed_at("2026-01-02T03:04:05Z"));
    EXPECT_EQ(task::render(t),
              "---\n"
              "id: '0001'\n"
              "title: Fix the login\n"
              "status: open\n"
              "kind: chore\n"
              "priority: 3\n"
              "effort: unknown\n"
              "author: human\n"
              "assignee: tolvo\n"
              "created: 2026-01-02T03:04:05Z\n"
              "updated: 2026-01-02T03:04:05Z\n"
              "labels: []\n"
              "gate: ''\n"
              "model: ''\n"
              "attempts: 0\n"
              "run: ''\n"
              "branch: ''\n"
              "note: ''\n"
              "---\n"
              "\n");
}

TEST(TaskRender, BodyIsTrimmedOfLineFeedsOnly) {
    Task t = Task::make("0001", "x", "", parsed_at("2026-01-02T03:04:05Z"));
    // The two leading and three trailing line feeds go, and one is written back at each end. The
    // indent of the first line and the carriage return are content, so trimming all white space
    // would change the body.
    t.body = "\n\n  line one\r\nline two\n\n\n";
    const std::string out = task::render(t);
    EXPECT_TRUE(out.ends_with("---\n\n  line one\r\nline two\n")) << out;
}

// `text` as a note and a label reads back unchanged, and renders the same bytes again.
void expect_round_trip(const std::string& text) {
    Task t = Task::make("0001", "x", "", parsed_at("2026-01-02T03:04:05Z"));
    t.note = text;
    t.labels = {text};
    const std::string rendered = task::render(t);
    // A text the reader refuses is caught here and reported with the rendered file, so the loops
    // that call this go on to their next case.
    try {
        const Task back = task::parse(rendered, "0001-x.md");
        EXPECT_EQ(back.note, text) << rendered;
        EXPECT_EQ(back.labels, std::vector<std::string>{text}) << rendered;
        EXPECT_EQ(task::render(back), rendered);
    } catch (const Error& e) {
        ADD_FAILURE() << e.message() << "\n" << rendered;
    }
}

struct ScalarCase {
    std::string text;
    std::string written;
};

// Bare text is the first choice. Single quotes come in when it would read as a number, boolean or
// null or would break the syntax, with inner single quotes doubled; double quotes come in for
// tabs, control characters and others that need an escape. Each case is also read back, so writer
// and parser must change in step.
TEST(YamlScalar, FormsOfSingleLineTexts) {
    // Words such as `yes`, `on` and `n` stay bare because the reader does not take them for
    // booleans, while the listed case forms of true, false and null are quoted. Numbers too large
    // to hold stay bare as well: `1e3` is quoted, but `1e400` is past the range of a double and
    // remains text.
    const std::vector<ScalarCase> cases = {
        {"0007", "'0007'"},
        {"12", "'12'"},
        {"+5", "'+5'"},
        {"-7", "'-7'"},
        {"0x1F", "'0x1F'"},
        {"0o17", "'0o17'"},
        {"0b101", "'0b101'"},
        {"1.5", "'1.5'"},
        {".5", "'.5'"},
        {"1.", "'1.'"},
        {"1e3", "'1e3'"},
        {"-2.0E-4", "'-2.0E-4'"},
        {".inf", "'.inf'"},
        {"-.Inf", "'-.Inf'"},
        {".NaN", "'.NaN'"},
        {"-00", "'-00'"},
        {"true", "'true'"},
        {"FALSE", "'FALSE'"},
        {"NULL", "'NULL'"},
        {"~", "'~'"},
        {"", "''"},
        {"yes", "yes"},
        {"no", "no"},
        {"on", "on"},
        {"inf", "inf"},
        {"nan", "nan"},
        {"1e400", "1e400"},
        {"0x", "0x"},
        {"1.2.3", "1.2.3"},
        {"Fix: crash", "'Fix: crash'"},
        {"ends with colon:", "'ends with colon:'"},
        {"C# port", "C# port"},
        {"add #tags", "'add #tags'"},
        {"[WIP] x", "'[WIP] x'"},
        {"it's", "it's"},
        {"ollama:gpt-oss:120b", "ollama:gpt-oss:120b"},
        {"todo:3f2a9c1b7d04", "todo:3f2a9c1b7d04"},
        {"2026-08-24T19:00:00Z", "2026-08-24T19:00:00Z"},
        {" lead", "' lead'"},
        {"trail ", "'trail '"},
        {"a\tb", "\"a\\tb\""},
        {"'done' it is", "'''done'' it is'"},
        {"- item", "'- item'"},
        {"-x", "-x"},
        {"?", "'?'"},
        {": x", "': x'"},
        {"---x", "'---x'"},
        {"...", "'...'"},
        {"%x", "'%x'"},
        {"@x", "'@x'"},
        {"`x`", "'`x`'"},
        {"\"q\"", "'\"q\"'"},
        {"a{b}", "a{b}"},
        {"café ✓ 😀", "café ✓ 😀"},
        {"x\x7fy", "\"x\\x7Fy\""},
        {"x\xc2\x85y", "\"x\\Ny\""},
        {"x\xc2\x9fy", "\"x\\x9Fy\""},
        {"x\xef\xbb\xbfy", "\"x\\uFEFFy\""},
        {"x\xef\xbf\xbey", "\"x\\uFFFEy\""},
        {"\x1b[0m", "\"\\e[0m\""},
        {"a\rb", "\"a\\rb\""},
        {"q\"\\\x01", "\"q\\\"\\\\\\x01\""},
        {"null", "'null'"},
        {"Null", "'Null'"},
        {"True", "'True'"},
        {"TRUE", "'TRUE'"},
        {"false", "'false'"},
        {"False", "'False'"},
        {"off", "off"},
        {"y", "y"},
        {"n", "n"},
        {".Inf", "'.Inf'"},
        {".INF", "'.INF'"},
        {"+.inf", "'+.inf'"},
        {".nan", "'.nan'"},
        {".NAN", "'.NAN'"},
        {"007", "'007'"},
        {"0001", "'0001'"},
        {"0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "'0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF'"},
        {"0x100000000000000000000000000000000", "0x100000000000000000000000000000000"},
        {"1" + std::string(400, '0'), "1" + std::string(400, '0')},
        {"x\xc2\xa0y", "x\xc2\xa0y"},
        {"x\xed\x9f\xbfy", "x\xed\x9f\xbfy"},
        {"x\xee\x80\x80y", "x\xee\x80\x80y"},
        {"x\xf4\x8f\xbf\xbfy", "x\xf4\x8f\xbf\xbfy"},
        {"x\xef\xbf\xbfy", "\"x\\uFFFFy\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\a\b\v\f", "\"\\a\\b\\v\\f\""},
        {"x\xe2\x80\xa8y", "\"x\\Ly\""},
        {"x\xe2\x80\xa9y", "\"x\\Py\""},
        {" a\tb", "\" a\\tb\""},
    };
    for (const auto& c : cases) {
        // Colons and hashes are judged by their neighbours. `ollama:gpt-oss:120b` and `C# port`
        // stay bare, while a colon before a blank or at the end would make a mapping, and a hash
        // after a blank would start a comment.
        EXPECT_EQ(yamlwrite::scalar(c.text), c.written) << c.text;
        expect_round_trip(c.text);
    }
}

// A tab, a blank at the end of a line or a lone line feed sends the text to double quotes instead
// of block style. In the block header `-` means no final line feed, no sign means one, and `+`
// keeps all of them.
TEST(YamlScalar, FormsOfMultiLineTexts) {
    // The value comes without its last line feed, since `render` ends the line: for `a\nb\n\n` the
    // `+` form ends in one line feed here and the added one makes two.
    const std::vector<ScalarCase> cases = {
        {"tests fail\nthe gate needs a database", "|-\n  tests fail\n  the gate needs a database"},
        {"a\nb\n", "|\n  a\n  b"},
        {"a\nb\n\n", "|+\n  a\n  b\n"},
        {" a\nb", "|2-\n   a\n  b"},
        {"\na", "|2-\n\n  a"},
        {"a\n\nb", "|-\n  a\n\n  b"},
        {"a \nb", "\"a \\nb\""},
        {"a\nb ", "\"a\\nb \""},
        {"a\tb\nc", "\"a\\tb\\nc\""},
        {"\n", "\"\\n\""},
        {"\n\n", "|2+\n\n"},
        {"\n a", "|2-\n\n   a"},
    };
    // The 2 in `|2-` states the indent when the first line is empty or starts with a blank. For `
    // a\nb` the first line is written with three blanks, two of indent and one of text; without
    // the number the reader would take three as the indent, and `b`, at two, would fall outside
    // the block.
    for (const auto& c : cases) {
        EXPECT_EQ(yamlwrite::scalar(c.text), c.written) << c.text;
        expect_round_trip(c.text);
    }
}

TEST(YamlScalar, EveryFormReadsBackAsTheSameText) {
    const std::vector<std::string> texts = {
        "0007",
        "",
        "~",
        "null",
        "Fix: crash",
        "C# port",
        "it's",
        "'q'",
        "a\tb",
        " lead",
        "tests fail\nthe gate needs a database",
        "a\nb\n",
        "a\nb\n\n\n",
        " a\n  b",
        "\na\n",
        "a \nb",
        "x\xc2\x85y\xc2\xa0z",
        "x\xe2\x80\xa8y\xe2\x80\xa9",
        "x\xef\xbb\xbfy",
        "\x1b\x07\x08\x0b\x0c\r",
        "\n\n",
        "\n",
        "-x",
        "a{b}, [c]",
        "emoji 😀 \xf4\x8f\xbf\xbf",
        "multi\nline\twith tab",
        "@home",
        "%TAG",
        "|",
        ">",
        "!tag",
        "&anchor",
        "*alias",
    };
    for (const auto& text : texts) {
        Task t = Task::make("0001", "x", "", parsed_at("2026-01-02T03:04:05Z"));
        // Three settings for one text: `note` is the last key before the marker, `gate` has a key
        // after it, and the label has another item after it. A block that ran on, or kept a line
        // feed too many, would damage the text or its neighbour.
        t.note = text;
        t.gate = text;
        t.labels = {text, "b"};
        const std::string rendered = task::render(t);
        const Task back = task::parse(rendered, "0001-x.md");
        EXPECT_EQ(back.note, text) << rendered;
        EXPECT_EQ(back.gate, text) << rendered;
        EXPECT_EQ(back.labels, (std::vector<std::string>{text, "b"})) << rendered;
        EXPECT_EQ(task::render(back), rendered);
    }
}

TEST(YamlScalar, ListItemsStartInColumnOne) {
    Task t = Task::make("0001", "x", "", parsed_at("2026-01-02T03:04:05Z"));
    t.after = {"0002", "0003"};
    t.labels = {"a b", "two\nlines"};
    const std::string out = task::to_yaml(t);
    // Each search text runs on into the next key, so it also shows that the list ends there.
    // Dashes stand in the first column and block text is indented by two, which keeps `lines`
    // inside its item.
    EXPECT_NE(out.find("after:\n- '0002'\n- '0003'\ncreated"), std::string::npos) << out;
    EXPECT_NE(out.find("labels:\n- a b\n- |-\n  two\n  lines\ngate"), std::string::npos) << out;
}

TEST(TaskMake, NormalisesTitleAndBody) {
    const Task t = Task::make("0003", " \t Fix   the\tlogin  ", "\n\nBody\n\n", parsed_at("2026-05-06T07:08:09Z"));
    EXPECT_EQ(t.title, "Fix the login");
    EXPECT_EQ(t.body, "Body");
    EXPECT_EQ(t.id, "0003");
    EXPECT_EQ(t.status, TaskStatus::Open);
    EXPECT_EQ(t.kind, "chore");
    EXPECT_EQ(t.effort, "unknown");
    EXPECT_EQ(t.author, "human");
    EXPECT_EQ(t.assignee, "tolvo");
    EXPECT_EQ(t.priority, 3);
    EXPECT_EQ(t.created, "2026-05-06T07:08:09Z");
    EXPECT_EQ(t.updated, t.created);
    EXPECT_TRUE(t.file.empty());

    // The limit is 120 characters, not bytes, and the cut must not split one. 119 letters and two
    // `é` keep the first `é`: 120 characters in 121 bytes.
    const std::string long_title = std::string(125, 'a') + "é";
    EXPECT_EQ(Task::make("", long_title, "").title, std::string(120, 'a'));
    const std::string accented = std::string(119, 'a') + "éé";
    EXPECT_EQ(Task::make("", accented, "").title, std::string(119, 'a') + "é");
    EXPECT_EQ(Task::make("", "x", " \r\nkeep \n").body, " \r\nkeep ");
}

// The title is stored empty and replaced where it is needed: by `task` in the file name, and by
// `task 0007`, built from the id, on reading. So an empty title does not survive a round trip.
TEST(TaskMake, EmptyTitleIsNamedTaskAndReadsBackAsTaskId) {
    const Task t = Task::make("0007", "", "", parsed_at("2026-01-02T03:04:05Z"));
    EXPECT_NE(task::render(t).find("\ntitle: ''\n"), std::string::npos);
    EXPECT_EQ(task::file_name(t), "0007-task.md");
    EXPECT_EQ(task::parse(task::render(t), "/x/0007-task.md").title, "task 0007");
}

struct SplitCase {
    std::string text;
    bool splits;
    std::string yaml;
    std::string body;
};

// The opening marker must be the first bytes of the text with a line end right behind it, so a
// leading blank line, a byte order mark or a trailing blank rules it out. The closing one is found
// as a line feed plus three dashes and needs no line end: `----` closes the block and leaves `-`
// as the start of the body.
TEST(TaskSplit, FrontMatterMarkers) {
    // A carriage return before the closing marker stays in `yaml`, as `a: 1\r`, because the block
    // is cut at the line feed. `---\n---\n` does not split: the first line feed belongs to the
    // opening marker, so none is left to stand before the second.
    const std::vector<SplitCase> cases = {
        {"---\na: 1\n---\nbody\n", true, "a: 1", "body\n"},
        {"---\r\na: 1\r\n---\r\nbody\r\n", true, "a: 1\r", "body\r\n"},
        {"---\na: 1\n----\nbody", true, "a: 1", "-\nbody"},
        {"---\na: 1\n---", true, "a: 1", ""},
        {"---\n\n---\n", true, "", ""},
        {"\n---\na: 1\n---\n", false, "", ""},
        {"--- \na: 1\n---\n", false, "", ""},
        {"---\n---\n", false, "", ""},
        {"---\na: 1\n", false, "", ""},
        {"\xef\xbb\xbf---\na: 1\n---\n", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        const auto fm = task::split_front_matter(c.text);
        ASSERT_EQ(fm.has_value(), c.splits) << c.text;
        if (!fm) continue;
        EXPECT_EQ(fm->yaml, c.yaml) << c.text;
        EXPECT_EQ(fm->body, c.body) << c.text;
    }
}

TEST(TaskParse, CrlfFileParses) {
    // The YAML reader takes `\r\n` as one line break, so the two lines of the note join with a
    // bare line feed. The body is not YAML and keeps its carriage returns.
    const std::string text =
        "---\r\nid: '0001'\r\ntitle: Hello\r\nnote: |-\r\n  a\r\n  b\r\nlabels:\r\n- x\r\n---\r\n\r\nBody\r\n";
    const Task t = task::parse(text, "0001-a.md");
    EXPECT_EQ(t.title, "Hello");
    EXPECT_EQ(t.note, "a\nb");
    EXPECT_EQ(t.labels, std::vector<std::string>{"x"});
    EXPECT_EQ(t.body, "\r\nBody\r\n");
}

TEST(TaskParse, DefaultsAndBodyAndPath) {
    const Task t = task::parse("---\nid: '0005'\n---\n\nHello\n", "");
    EXPECT_EQ(t.id, "0005");
    EXPECT_EQ(t.title, "task 0005");
    EXPECT_EQ(t.status, TaskStatus::Open);
    EXPECT_EQ(t.kind, "chore");
    EXPECT_EQ(t.priority, 3);
    EXPECT_EQ(t.effort, "unknown");
    EXPECT_EQ(t.author, "human");
    EXPECT_EQ(t.assignee, "tolvo");
    EXPECT_EQ(t.attempts, 0u);
    EXPECT_EQ(t.body, "\nHello\n");
    EXPECT_EQ(t.file, "");
}

// Text fields and list items take the spelling in the file, not the YAML value, so `~` and `null`
// come back as written. Where nothing is written, as in `gate:` or behind a bare dash, the text is
// empty.
TEST(TaskParse, NullSpellingsStayText) {
    const Task t = task::parse(file_with("parent: null\nnote: ~\ngate:\nmodel: NULL\n"
                                         "run:\nnull: x\nbranch: Null # comment\n"
                                         "after: [~, null, '0003']\nlabels:\n- a\n-\n- ~\n"),
                               "0001-a.md");
    EXPECT_EQ(t.parent, "null");
    EXPECT_EQ(t.note, "~");
    EXPECT_EQ(t.gate, "");
    EXPECT_EQ(t.model, "NULL");
    EXPECT_EQ(t.run, "");
    EXPECT_EQ(t.branch, "Null");
    EXPECT_EQ(t.after, (std::vector<std::string>{"~", "null", "0003"}));
    EXPECT_EQ(t.labels, (std::vector<std::string>{"a", "", "~"}));

    // An anchor in front of the value (and an alias to it) keeps the spelling too.
    const Task anchored = task::parse(file_with("note: &n ~\nrun: *n\ngate: &g\nmodel: x\n"), "0001-a.md");
    EXPECT_EQ(anchored.note, "~");
    EXPECT_EQ(anchored.run, "~");
    EXPECT_EQ(anchored.gate, "");
}

TEST(TaskParse, AcceptedValues) {
    EXPECT_EQ(task::parse(file_with("id: 7\n"), "notes.md").id, "7");
    EXPECT_EQ(task::parse(file_with("id: 0007\n"), "notes.md").id, "0007");
    // The kind is not checked against the known words, unlike the status: `parse_kind` gives
    // nothing for `epic`, yet the file loads with it.
    EXPECT_EQ(task::parse(file_with("kind: epic\npriority: 9\n"), "0001-a.md").kind, "epic");
    // Integers may carry a sign, `0x` or `0b`: 0x0A is 10 and +0b11 is 3. The upper bounds are 255
    // and 4294967295, and one more is refused in the errors below.
    EXPECT_EQ(task::parse(file_with("priority: 0x0A\n"), "0001-a.md").priority, 10);
    EXPECT_EQ(task::parse(file_with("priority: +0b11\n"), "0001-a.md").priority, 3);
    EXPECT_EQ(task::parse(file_with("priority: 255\n"), "0001-a.md").priority, 255);
    EXPECT_EQ(task::parse(file_with("attempts: 4294967295\n"), "0001-a.md").attempts, 4294967295u);
    EXPECT_EQ(task::parse(file_with("attempts: 0\n"), "0001-a.md").attempts, 0u);
    // Keys match in exact case, and unknown ones are skipped even when they hold nested values. So
    // `Title` does not set the title, which falls back to the id from the path.
    EXPECT_EQ(task::parse(file_with("Title: x\nbody: y\nfile: z\nextra: {a: [1]}\n"), "0001-a.md").title, "task 0001");
    // A list key with nothing behind it is an empty list, while `after: ~` is refused in the
    // errors below.
    EXPECT_EQ(task::parse(file_with("after: []\nlabels:\n"), "0001-a.md").labels.size(), 0u);
    EXPECT_EQ(task::parse(file_with("labels: [a, 'b c']\n"), "0001-a.md").labels,
              (std::vector<std::string>{"a", "b c"}));
    EXPECT_EQ(task::parse(file_with("title: '   '\n"), "0001-a.md").title, "   ");
    EXPECT_EQ(task::parse(file_with("a: &t hello\ntitle: *t\n"), "0001-a.md").title, "hello");
    EXPECT_EQ(task::parse(file_with("# only a comment\ntitle: x # trailing\n"), "0001-a.md").title, "x");
    // The first three dashes open the block, the second are its YAML, and the third close it,
    // since a closing marker needs a line feed of its own in front.
    EXPECT_EQ(task::parse("---\n---\n---\nbody", "0001-a.md").body, "body");
}

// The four digits of the file name beat the `id` key, and directories in the path are ignored.
// `notes.md` gives no digits, so the key is used; with neither there is no id and the reader
// throws.
TEST(TaskParse, IdFromFileNameWins) {
    const std::string text = file_with("id: '0007'\n");
    EXPECT_EQ(task::parse(text, "/h/tasks/r/0042-fix-login.md").id, "0042");
    EXPECT_EQ(task::parse(text, "notes.md").id, "0007");
    EXPECT_THROW(task::parse(file_with("title: x\n"), "notes.md"), task::ParseError);
}

struct ErrorCase {
    std::string text;
    std::string path;
    std::string message;  // the whole message, or a prefix when it ends with "…"
};

TEST(TaskParse, Errors) {
    const std::string bad_yaml = "0001-a.md: front matter is not valid YAML: ";
    // The checks go from the outside in: markers, one YAML document, a mapping at the top, the
    // single fields, then the id and at last the status. A quoted `'2'`, a leading zero as in `02`
    // and a fraction as in `1.0` are not integers here.
    const std::vector<ErrorCase> cases = {
        {"no markers\n", "0001-a.md", "0001-a.md: no YAML front matter (a `---` block on line 1)"},
        {"no markers\n", "", "task: no YAML front matter (a `---` block on line 1)"},
        {"---\n\n---\n", "0001-a.md", bad_yaml + "no YAML document"},
        {"---\n# c\n---\n", "0001-a.md", bad_yaml + "no YAML document"},
        {file_with("a: 1\n...\nb: 2\n"), "0001-a.md", bad_yaml + "more than one YAML document"},
        {file_with("~\n"), "0001-a.md", bad_yaml + "the top node is a scalar, not a mapping"},
        {file_with("just words\n"), "0001-a.md", bad_yaml + "the top node is a scalar, not a mapping"},
        {file_with("- a\n"), "0001-a.md", bad_yaml + "the top node is a sequence, not a mapping"},
        {file_with("title: a\ntitle: b\n"), "0001-a.md", bad_yaml + "duplicate key `title` at line 3, column 1"},
        {file_with("priority: '2'\n"), "0001-a.md",
         bad_yaml + "`priority` must be an integer from 0 to 255 at line 2, column 11"},
        {file_with("priority: -1\n"), "0001-a.md", bad_yaml + "`priority` must be an integer from 0 to 255…"},
        {file_with("priority:\n"), "0001-a.md", bad_yaml + "`priority` must be an integer from 0 to 255…"},
        {file_with("priority: 256\n"), "0001-a.md", bad_yaml + "`priority` must be an integer…"},
        {file_with("priority: 02\n"), "0001-a.md", bad_yaml + "`priority` must be an integer…"},
        {file_with("priority: 1.0\n"), "0001-a.md", bad_yaml + "`priority` must be an integer…"},
        {file_with("priority: high\n"), "0001-a.md", bad_yaml + "`priority` must be an integer…"},
        {file_with("attempts: 4294967296\n"), "0001-a.md",
         bad_yaml + "`attempts` must be an integer from 0 to 4294967295…"},
        {file_with("title: [a]\n"), "0001-a.md", bad_yaml + "`title` must be text…"},
        {file_with("note: {a: b}\n"), "0001-a.md", bad_yaml + "`note` must be text…"},
        {file_with("labels: one\n"), "0001-a.md", bad_yaml + "`labels` must be a list…"},
        {file_with("after: ~\n"), "0001-a.md", bad_yaml + "`after` must be a list…"},
        {file_with("labels: [[a]]\n"), "0001-a.md", bad_yaml + "`labels` items must be text…"},
        {file_with("title: a: b\n"), "0001-a.md", bad_yaml + "illegal map value at line 2…"},
        {file_with("title: x\n"), "notes.md", "notes.md: no id (name the file `NNNN-slug.md`)"},
        {file_with("id: ''\n"), "", "task: no id (name the file `NNNN-slug.md`)"},
        {file_with("status: Open\n"), "0001-a.md",
         "0001-a.md: status `Open` is not one of open, doing, review, done, blocked, wontfix, paused"},
        {file_with("status: closed\n"), "0001-a.md", "0001-a.md: status `closed` is not one of…"},
        {file_with("status: |-\n  open\n  done\n"), "0001-a.md",
         "0001-a.md: status `open done` is not one of open, doing, review, done, blocked, "
         "wontfix, paused"},
        // The checks run in order: a bad status in a file without an id reports the id.
        {file_with("status: closed\n"), "notes.md", "notes.md: no id (name the file `NNNN-slug.md`)"},
    };
    for (const auto& c : cases) {
        try {
            task::parse(c.text, c.path);
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (const task::ParseError& e) {
            const std::string ellipsis = "…";
            if (c.message.ends_with(ellipsis)) {
                const std::string prefix = c.message.substr(0, c.message.size() - ellipsis.size());
                EXPECT_TRUE(e.message().starts_with(prefix)) << e.message();
            } else {
                EXPECT_EQ(e.message(), c.message);
            }
            // A message must stay on one line, so the status that spans two lines is shown as
            // `open done` with a blank between.
            EXPECT_EQ(e.message().find('\n'), std::string::npos) << e.message();
        }
    }
}

// A flow-entry token after a complete node once sent the YAML reader into an endless,
// allocating loop; each such text must cost one parse error, quickly.
TEST(TaskParse, OneCommaIsOneErrorNotAHang) {
    const std::string bad_yaml = "0001-a.md: front matter is not valid YAML: ";
    for (const std::string yaml : {",", "'',", "\"x\" ,", "[a]\n,", "title: x\n,", "{a: 1}\n,\n,"}) {
        try {
            task::parse("---\n" + yaml + "\n---\nbody\n", "0001-a.md");
            ADD_FAILURE() << "parsed: " << yaml;
        } catch (const task::ParseError& e) {
            EXPECT_TRUE(e.message().starts_with(bad_yaml)) << e.message();
            EXPECT_NE(e.message().find(" at line "), std::string::npos) << e.message();
        }
    }
}

// The reader's shortcut for the one-line layout and the YAML event parser agree on every
// text: the same task or the same message, positions included. Texts come from the writer
// (with tricky values) and from random lines, some with a fragment dropped in.
TEST(TaskParse, ShortcutAgreesWithTheEventParser) {
    const std::vector<std::string> pool = {"a",        "b",
                                           " ",        "  ",
                                           "#",        " #",
                                           "#x",       ":",
                                           " :",       ": ",
                                           "'",        "''",
                                           "\"",       "-",
                                           "- ",       "[",
                                           "]",        "[]",
                                           "{",        "}",
                                           ",",        "&",
                                           "*",        "!",
                                           "|",        ">",
                                           "%",        "@",
                                           "`",        "?",
                                           "~",        "null",
                                           "0",        "1",
                                           "02",       "0x1F",
                                           "+5",       "-1",
                                           "\xc3\xa9", "\xe2\x80\xa8",
                                           "\xc2\x85", "\xef\xbb\xbf",
                                           "\t",       "\r",
                                           "\n",       "\n- ",
                                           "\nx: ",    "\n  ",
                                           ".",        "/",
                                           "(",        "_",
                                           "..."};
    const char* keys[] = {"title", "priority", "labels", "after", "note", "zz", "status", "attempts"};
    std::mt19937 rng(12345);
    // The seed is fixed and the remainder is taken by hand, because `mt19937` gives the same
    // numbers everywhere while the standard distributions may differ between libraries. A failing
    // text therefore comes back on the next run.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const auto some = [&] {
        std::string s;
        for (std::size_t k = pick(5); k > 0; --k) s += pool[pick(pool.size())];
        return s;
    };
    // Turns a task or an error into one string, so a single comparison covers both, and a text
    // refused by one reader but taken by the other shows as a difference.
    const auto outcome = [](bool shortcut, const std::string& text) {
        try {
            const Task t = shortcut ? task::parse(text, "0001-a.md") : task::parse_general(text, "0001-a.md");
            return task::render(t) + "|" + t.title + "|" + t.note;
        } catch (const task::ParseError& e) {
            return "error: " + e.message();
        }
    };
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        if (i % 2 == 0) {
            // The fields are set after `make`, which would otherwise collapse the white space in
            // the title. The values then pass through the writer, so this half of the texts starts
            // from the layout that `render` gives.
            Task t = Task::make("0001", "", "");
            t.title = some();
            t.note = some();
            t.kind = some();
            if (pick(2)) t.labels = {some(), some()};
            if (pick(3) == 0) t.after = {some()};
            text = task::render(t);
        } else {
            text = "---\n";
            for (std::size_t l = 1 + pick(6); l > 0; --l) {
                std::string line = keys[pick(std::size(keys))];
                if (pick(6)) line += ":";
                line += some();
                text += line + "\n";
            }
            text += "---\nbody\n";
        }
        // The offset starts at 4, behind the opening marker and its line feed, which thus stay
        // whole. A text of 20 bytes gives `pick(12)` and so positions 4 to 15; the size check
        // keeps `pick` from a remainder by zero.
        if (pick(4) == 0 && text.size() > 8) text.insert(4 + pick(text.size() - 8), pool[pick(pool.size())]);
        ASSERT_EQ(outcome(true, text), outcome(false, text)) << text;
    }
}

// Raw control characters inside values have always been read as they stand (hand-filed
// files carry them); the YAML parser's refusal of them must not hide such a task.
TEST(TaskParse, RawControlCharactersInValuesAreKept) {
    // The same bytes are tried in a bare value, in single quotes and in a list item. The writer
    // escapes such characters, so the files here are spelled out by hand and not rendered.
    const std::string odd = "a\x1b[2Jb\x7f\xc2\x9b\xef\xbf\xbe\x01";
    const Task t = task::parse("---\ntitle: " + odd + "\nnote: '" + odd + "'\nlabels:\n- x" + odd + "\n---\n",
                               "0001-a.md");
    EXPECT_EQ(t.title, odd);
    EXPECT_EQ(t.note, odd);
    EXPECT_EQ(t.labels, std::vector<std::string>{"x" + odd});
    // A private-use character of the kind that stands in for them stays itself.
    const std::string pua = "\xf4\x80\x80\x9b";
    EXPECT_EQ(task::parse("---\ntitle: x" + pua + "\n---\n", "0001-a.md").title, "x" + pua);
    // Positions are counted as before.
    try {
        task::parse("---\ntitle: \x1b\npriority: '2'\n---\n", "0001-a.md");
        ADD_FAILURE();
    } catch (const task::ParseError& e) {
        EXPECT_EQ(e.message(),
                  "0001-a.md: front matter is not valid YAML: `priority` must be an integer "
                  "from 0 to 255 at line 3, column 11");
    }
}

TEST(TaskParse, EmptyTopNodeIsAnEmptyMapping) {
    // The block holds a document start and no content, so there is a document with an empty node.
    // A block that is just blank has no document at all and fails in the errors above.
    const Task t = task::parse("---\n---\n---\n", "0001-a.md");
    EXPECT_EQ(t.title, "task 0001");
}

TEST(TaskNames, IdFromFileName) {
    // The name needs exactly four digits, a dash, a slug of lower-case letters, digits and dashes
    // that does not start with a dash, and `.md` in lower case. Doubled and final dashes are let
    // through.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"0001-a.md", "0001"},        {"0001-fix-login-.md", "0001"},  {"0001-a--b.md", "0001"},
        {"9999-9.md", "9999"},        {"0001-Fix.md", std::nullopt},   {"001-a.md", std::nullopt},
        {"00001-a.md", std::nullopt}, {"0001-.md", std::nullopt},      {"0001--a.md", std::nullopt},
        {"0001-a.MD", std::nullopt},  {"0001_a.md", std::nullopt},     {"0001.md", std::nullopt},
        {"000a-a.md", std::nullopt},  {"0001-a.md.bak", std::nullopt}, {"0001-é.md", std::nullopt},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(task::id_from_file_name(name), id) << name;
}

TEST(TaskNames, Slug) {
    // Each run of characters outside ASCII letters and digits becomes one dash, and outer dashes
    // go: `Über naïve café` gives `ber-na-ve-caf`. The cut at 48 comes before the last trim, so 47
    // letters, a dash and `b` lose the `b` and then the dash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Fix: the login (again)!", "fix-the-login-again"},
        {"Über naïve café", "ber-na-ve-caf"},
        {"!!!", "task"},
        {"", "task"},
        {"  Hello\u00a0World  ", "hello-world"},
        {std::string(60, 'a'), std::string(48, 'a')},
        {std::string(47, 'a') + " b", std::string(47, 'a')},
        {"a-b", "a-b"},
    };
    for (const auto& [title, slug] : cases) EXPECT_EQ(task::slug(title), slug) << title;
    Task t;
    t.id = "0012";
    t.title = "Fix: the login";
    EXPECT_EQ(task::file_name(t), "0012-fix-the-login.md");
    EXPECT_EQ(task::id_from_file_name(task::file_name(t)), "0012");
}

TEST(TaskNames, NormalizeId) {
    // Trims, then pads with zeros to four digits and leaves longer ids alone. An empty text is
    // padded the same way and becomes `0000`, not an error.
    EXPECT_EQ(task::normalize_id("  7 "), "0007");
    EXPECT_EQ(task::normalize_id("42"), "0042");
    EXPECT_EQ(task::normalize_id("0042"), "0042");
    EXPECT_EQ(task::normalize_id("12345"), "12345");
    EXPECT_EQ(task::normalize_id(""), "0000");
    EXPECT_EQ(task::normalize_id(" \t"), "0000");
}

TEST(TaskWords, StatusWordsAndList) {
    EXPECT_EQ(task::status_list(), "open, doing, review, done, blocked, wontfix, paused");
    EXPECT_EQ(task::parse_status("wontfix"), TaskStatus::Wontfix);
    EXPECT_EQ(task::parse_status("Done"), std::nullopt);
    EXPECT_EQ(task::to_string(TaskStatus::Paused), "paused");
    EXPECT_EQ(task::parse_kind("incident"), TaskKind::Incident);
    EXPECT_EQ(task::parse_kind("epic"), std::nullopt);
    EXPECT_EQ(task::parse_effort("large"), TaskEffort::Large);
    EXPECT_EQ(task::to_string(TaskEffort::Unknown), "unknown");
}

}  // namespace
}  // namespace tolvo

// ---- directory loader ---------------------------------------------------------------------

namespace tolvo {
namespace {

// A task file text with the given extra front-matter lines.
std::string task_text(std::string_view extra = "") { return "---\ntitle: t\n" + std::string(extra) + "---\n"; }

std::vector<std::string> ids_of(const TaskList& list) {
    std::vector<std::string> ids;
    for (const auto& t : list.tasks) ids.push_back(t.id);
    return ids;
}

// Returns a reference into `list`, which must outlive it. A missing id throws, so the test ends
// with a message instead of reading a task that is not there.
const Task& by_id(const TaskList& list, std::string_view id) {
    for (const auto& t : list.tasks)
        if (t.id == id) return t;
    throw std::runtime_error("no task " + std::string(id));
}

TEST(TaskLoad, SkipsNonTaskFilesAndWarnsOnBadNames) {
    // Names that do not end in `.md`, or that begin with readme in any case, are passed over in
    // silence, while other `.md` names of the wrong form cost a warning. `0003-x.md` loads as 0003
    // despite its key.
    const TaskList list = task::load_dir({
        {"d/README.md", "# guide"},
        {"d/readme.md", "x"},
        {"d/Readme-old.md", "x"},
        {"d/notes.txt", "x"},
        {"d/0001-a.md.bak", task_text()},
        {"d/12-x.md", task_text()},
        {"d/0003-x.md", task_text("id: '0009'\n")},
        {"d/0002-b.md", "no front matter"},
    });
    EXPECT_EQ(ids_of(list), std::vector<std::string>{"0003"});
    EXPECT_EQ(list.warnings, (std::vector<std::string>{
                                 "d/0002-b.md: no YAML front matter (a `---` block on line 1)",
                                 "d/12-x.md: file name must be `NNNN-slug.md`",
                             }));
}

TEST(TaskLoad, OneCommaFileCostsOneWarning) {
    std::vector<task::SourceFile> files;
    for (int i = 1; i <= 50; ++i) files.emplace_back(fmt::format("d/{:04}-t.md", i), task_text());
    files.emplace_back("d/0051-comma.md", "---\n'',\n---\n");
    const TaskList list = task::load_dir(files);
    EXPECT_EQ(list.tasks.size(), 50u);
    ASSERT_EQ(list.warnings.size(), 1u);
    EXPECT_TRUE(list.warnings[0].starts_with("d/0051-comma.md: front matter is not valid YAML: ")) << list.warnings[0];
}

// The survivors are moved into the work list where they lie when the files come in path
// order, and copied out otherwise: both roads give the same list and warnings.
TEST(TaskLoad, FileOrderDoesNotChangeTheList) {
    std::vector<task::SourceFile> files;
    for (int i = 1; i <= 12; ++i)
        files.emplace_back(fmt::format("d/{:04}-t.md", i), task_text(std::string("created: 2026-01-01T00:00:00Z\n") +
                                                                     (i % 3 == 0 ? "parent: '0001'\n" : "")));
    // Shares id 0004 but has an older date, so it replaces `0004-t.md` at the cost of one warning.
    // `0007-bad.md` fails to parse and never competes for its id, which is the second warning;
    // `notes.txt` costs none.
    files.emplace_back("d/0004-dup.md", task_text("created: 2020-01-01T00:00:00Z\n"));
    files.emplace_back("d/0007-bad.md", "no front matter");
    files.emplace_back("d/notes.txt", "x");
    std::vector<task::SourceFile> sorted = files;
    // Pairs sort by their first part, and the paths all differ, so this is path order. The
    // reversed copy then takes the other road.
    std::sort(sorted.begin(), sorted.end());
    std::vector<task::SourceFile> reversed(sorted.rbegin(), sorted.rend());
    const TaskList a = task::load_dir(sorted);
    const TaskList b = task::load_dir(reversed);
    EXPECT_EQ(a.tasks, b.tasks);
    EXPECT_EQ(a.warnings, b.warnings);
    ASSERT_EQ(a.tasks.size(), 12u);
    EXPECT_EQ(by_id(a, "0004").file, "d/0004-dup.md");
    EXPECT_EQ(by_id(a, "0007").file, "d/0007-t.md");
    EXPECT_EQ(a.warnings.size(), 2u);
}

TEST(TaskLoad, DuplicateIdsKeepTheEarliestCreatedThenPath) {
    {
        const TaskList list = task::load_dir({
            {"d/0001-a.md", task_text("created: 2026-01-02T00:00:00Z\n")},
            {"d/0001-b.md", task_text("created: 2026-01-01T00:00:00Z\n")},
        });
        ASSERT_EQ(list.tasks.size(), 1u);
        EXPECT_EQ(list.tasks[0].file, "d/0001-b.md");
        EXPECT_EQ(list.warnings, std::vector<std::string>{"d/0001-a.md: duplicate id `0001` (also at d/0001-b.md); "
                                                          "keeping the earlier one"});
    }
    {
        const TaskList list = task::load_dir({
            {"d/0001-b.md", task_text("created: 2026-01-01T00:00:00Z\n")},
            {"d/0001-a.md", task_text("created: 2026-01-01T00:00:00Z\n")},
        });
        EXPECT_EQ(list.tasks.at(0).file, "d/0001-a.md");
        EXPECT_EQ(list.warnings, std::vector<std::string>{"d/0001-b.md: duplicate id `0001` (also at d/0001-a.md); "
                                                          "keeping the earlier one"});
    }
    {
        // A missing `created` counts as the earliest here, since an empty text sorts before any
        // date; the queue order treats it the other way, as `9999`. Both losers name the survivor
        // in their warnings, not each other.
        const TaskList list = task::load_dir({
            {"d/0001-a.md", task_text("created: 2026-01-01T00:00:00Z\n")},
            {"d/0001-b.md", task_text()},
            {"d/0001-c.md", task_text("created: 2025-01-01T00:00:00Z\n")},
        });
        EXPECT_EQ(list.tasks.at(0).file, "d/0001-b.md");
        EXPECT_EQ(list.warnings, (std::vector<std::string>{
                                     "d/0001-a.md: duplicate id `0001` (also at d/0001-b.md); keeping the earlier one",
                                     "d/0001-c.md: duplicate id `0001` (also at d/0001-b.md); keeping the earlier one",
                                 }));
    }
}

TEST(TaskLoad, MissingAndCyclicParentsBecomeRoots) {
    // 0001 and 0002 point at each other and both lose their parent, but 0003 merely hangs below
    // that loop and keeps its own. A task that names itself is a loop of one. 0007 has a bad
    // status and is not loaded, so for 0006 it does not exist.
    const TaskList list = task::load_dir({
        {"d/0001-a.md", task_text("parent: '0002'\n")},
        {"d/0002-b.md", task_text("parent: '0001'\n")},
        {"d/0003-c.md", task_text("parent: '0001'\n")},
        {"d/0004-d.md", task_text("parent: '0004'\n")},
        {"d/0005-e.md", task_text("parent: '0009'\n")},
        {"d/0006-f.md", task_text("parent: '0007'\n")},
        {"d/0007-g.md", task_text("status: closed\n")},
    });
    EXPECT_EQ(by_id(list, "0001").parent, "");
    EXPECT_EQ(by_id(list, "0002").parent, "");
    EXPECT_EQ(by_id(list, "0003").parent, "0001");
    EXPECT_EQ(by_id(list, "0004").parent, "");
    EXPECT_EQ(by_id(list, "0005").parent, "");
    EXPECT_EQ(by_id(list, "0006").parent, "");
    EXPECT_EQ(list.warnings, (std::vector<std::string>{
                                 "d/0007-g.md: status `closed` is not one of open, doing, review, done, blocked, "
                                 "wontfix, paused",
                                 "d/0005-e.md: parent 0009 does not exist — treated as a root",
                                 "d/0006-f.md: parent 0007 does not exist — treated as a root",
                                 "d/0001-a.md: parent chain cycles through 0002 — treated as a root",
                                 "d/0002-b.md: parent chain cycles through 0001 — treated as a root",
                                 "d/0004-d.md: parent chain cycles through 0004 — treated as a root",
                             }));
}

TEST(TaskLoad, AfterEdgesAreCleanedAndCyclesDropped) {
    // 0004 names itself, a missing id and an empty one: all three go with a single warning and
    // 0003 stays. Repeats are dropped only beside each other and without a warning, so 0005 loses
    // one and 0006 keeps both.
    const TaskList list = task::load_dir({
        {"d/0001-a.md", task_text("after: ['0002']\n")},
        {"d/0002-b.md", task_text("after: ['0001']\n")},
        {"d/0003-c.md", task_text("after: ['0001']\n")},
        {"d/0004-d.md", task_text("after: ['0004', '0099', '0003', '']\n")},
        {"d/0005-e.md", task_text("after: ['0003', '0003', '0004']\n")},
        {"d/0006-f.md", task_text("after: ['0003', '0004', '0003']\n")},
        {"d/0007-g.md", task_text("after: ['0008']\n")},
        {"d/0008-h.md", task_text("after: ['0009']\n")},
        {"d/0009-i.md", task_text("after: ['0007', '0003']\n")},
    });
    EXPECT_TRUE(by_id(list, "0001").after.empty());
    EXPECT_TRUE(by_id(list, "0002").after.empty());
    EXPECT_EQ(by_id(list, "0003").after, std::vector<std::string>{"0001"});
    EXPECT_EQ(by_id(list, "0004").after, std::vector<std::string>{"0003"});
    EXPECT_EQ(by_id(list, "0005").after, (std::vector<std::string>{"0003", "0004"}));
    EXPECT_EQ(by_id(list, "0006").after, (std::vector<std::string>{"0003", "0004", "0003"}));
    // 0007, 0008 and 0009 wait on each other in a ring, and each member loses its whole list. That
    // takes 0003 from 0009 too, though that edge is not part of the ring.
    EXPECT_TRUE(by_id(list, "0007").after.empty());
    EXPECT_TRUE(by_id(list, "0008").after.empty());
    EXPECT_TRUE(by_id(list, "0009").after.empty());
    EXPECT_EQ(list.warnings, (std::vector<std::string>{
                                 "d/0004-d.md: an `after` id does not exist (or names the task itself) — edge "
                                 "dropped",
                                 "d/0001-a.md: `after` edges cycle through 0002 — edges dropped",
                                 "d/0002-b.md: `after` edges cycle through 0001 — edges dropped",
                                 "d/0007-g.md: `after` edges cycle through 0008 — edges dropped",
                                 "d/0008-h.md: `after` edges cycle through 0009 — edges dropped",
                                 "d/0009-i.md: `after` edges cycle through 0007, 0003 — edges dropped",
                             }));
}

TEST(TaskLoad, WarningsComeInStepOrderAndTasksInQueueOrder) {
    // The files are given roughly against the order of the steps, so the warnings below show that
    // order and not the input's: names, duplicates, parents, `after` edges.
    const TaskList list = task::load_dir({
        {"d/0004-d.md", task_text("priority: 1\nafter: ['0042']\n")},
        {"d/0003-c.md", task_text("created: 2026-02-01T00:00:00Z\nparent: '0042'\n")},
        {"d/0002-b.md", task_text("created: 2026-01-01T00:00:00Z\n")},
        {"d/0002-a.md", task_text("created: 2026-03-01T00:00:00Z\n")},
        {"d/0001-x.md", task_text()},
        {"d/bad.md", task_text()},
    });
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"0004", "0002", "0003", "0001"}));
    EXPECT_EQ(list.warnings, (std::vector<std::string>{
                                 "d/bad.md: file name must be `NNNN-slug.md`",
                                 "d/0002-a.md: duplicate id `0002` (also at d/0002-b.md); keeping the earlier one",
                                 "d/0003-c.md: parent 0042 does not exist — treated as a root",
                                 "d/0004-d.md: an `after` id does not exist (or names the task itself) — edge "
                                 "dropped",
                             }));
    EXPECT_TRUE(task::load_dir({}).tasks.empty());
}

TEST(TaskLoad, CycleMembersLeaveTasksBelowACycleAlone) {
    std::vector<Task> tasks(4);
    for (int i = 0; i < 4; ++i) tasks[i].id = "000" + std::to_string(i + 1);
    const std::map<std::string, std::string> parents = {{"0001", "0002"},
                                                        {"0002", "0001"},
                                                        {"0003", "0001"},
                                                        {"0004", "0003"}};
    // The chain from 0004 runs through 0003 into the loop but never comes back to 0004. Members
    // are the tasks that reach themselves, so 0003 and 0004 are left out.
    EXPECT_EQ(task::parent_cycle_members(tasks, parents), (std::set<std::string>{"0001", "0002"}));
    const std::map<std::string, std::vector<std::string>> afters = {{"0001", {"0002"}},
                                                                    {"0002", {"0003", "0001"}},
                                                                    {"0003", {}},
                                                                    {"0004", {"0001"}}};
    // With several edges one way back is enough: 0002 leads to 0003, a dead end, and to 0001,
    // which returns. 0004 points into the loop and is no member.
    EXPECT_EQ(task::after_cycle_members(tasks, afters), (std::set<std::string>{"0001", "0002"}));
}

// ---- queue order, readiness and depth -----------------------------------------------------

Task order_task(std::string id, TaskStatus status = TaskStatus::Open, std::string parent = "",
                std::vector<std::string> after = {}) {
    // Not built by `make`, so `created` stays empty and the queue key falls back to `9999`; a test
    // that needs a date sets it.
    Task t;
    t.id = std::move(id);
    t.status = status;
    t.parent = std::move(parent);
    t.after = std::move(after);
    return t;
}

TEST(TaskQueue, Order) {
    std::vector<Task> tasks = {order_task("0001"), order_task("0010"), order_task("0002"), order_task("0003"),
                               order_task("0004")};
    tasks[0].priority = 2;  // no created: after every time
    tasks[1].priority = 2;
    tasks[1].created = "2026-01-01T00:00:00Z";
    tasks[2].priority = 2;
    tasks[2].created = "2026-01-01T00:00:00Z";
    tasks[3].priority = 2;
    tasks[3].created = "2026-02-01T00:00:00Z";
    tasks[4].priority = 1;
    tasks[4].created = "2027-01-01T00:00:00Z";
    // Lower priority numbers come first, then earlier dates, then smaller ids. 0004 leads with
    // priority 1 despite the latest date; 0002 and 0010 share a date and go by id; 0001 has no
    // date and comes last.
    task::sort_queue(tasks);
    std::vector<std::string> ids;
    for (const auto& t : tasks) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"0004", "0002", "0010", "0003", "0001"}));
    EXPECT_EQ(task::queue_key(order_task("0001")).created, "9999");
    EXPECT_TRUE(task::before(task::queue_key(tasks[0]), task::queue_key(tasks[1])));
    EXPECT_FALSE(task::before(task::queue_key(tasks[1]), task::queue_key(tasks[1])));
}

TEST(TaskQueue, Blocker) {
    // One dependency for each kind of answer: done and wontfix release the task, open and review
    // make it wait, blocked calls for a person. An id that is not in the list, such as 0009, does
    // not hold the task.
    const std::vector<Task> deps = {order_task("0002", TaskStatus::Done), order_task("0003"),
                                    order_task("0004", TaskStatus::Wontfix), order_task("0005", TaskStatus::Blocked),
                                    order_task("0006", TaskStatus::Review)};
    const auto blocker = [&](std::vector<std::string> after) {
        return task::blocker(order_task("0001", TaskStatus::Open, "", std::move(after)), deps);
    };
    EXPECT_EQ(blocker({"0002", "0003"}), "waiting on 0003");
    EXPECT_EQ(blocker({"0004"}), std::nullopt);
    EXPECT_EQ(blocker({"0009"}), std::nullopt);
    EXPECT_EQ(blocker({"0005"}), "dependency 0005 is blocked — needs a human");
    EXPECT_EQ(blocker({"0006"}), "waiting on 0006");

    std::vector<Task> tree = {order_task("0001"), order_task("0005", TaskStatus::Done, "0001"),
                              order_task("0006", TaskStatus::Paused, "0001")};
    EXPECT_EQ(task::blocker(tree[0], tree), "child 0006 is paused — needs a human answer");

    tree = {order_task("0001"), order_task("0006", TaskStatus::Open, "0001"),
            order_task("0007", TaskStatus::Open, "0001"), order_task("0008")};
    // 0007 gets the better priority, so it is named although 0006 comes first in the list: the
    // subtask reported is the next in the queue.
    tree[1].priority = 2;
    tree[2].priority = 1;
    EXPECT_EQ(task::blocker(tree[0], tree), "waiting on subtask 0007");
    // Now a dependency and the subtasks are open at once, and the dependency is the one reported.
    tree[0].after = {"0008"};
    EXPECT_EQ(task::blocker(tree[0], tree), "waiting on 0008");

    // Root tasks have an empty `parent`. A task with an empty id must not take them for its
    // children, or it would wait on each root.
    const std::vector<Task> roots = {order_task("0001"), order_task("0002")};
    EXPECT_EQ(task::blocker(order_task(""), roots), std::nullopt);
    // The task's own status plays no part.
    EXPECT_EQ(task::blocker(order_task("0001", TaskStatus::Done, "", {"0003"}), deps), "waiting on 0003");
}

TEST(TaskQueue, HeldMessage) {
    // The first word is put in front as given, so one text serves children and dependencies. An
    // open task is not held and gives no message.
    EXPECT_EQ(task::held_message("child", order_task("0004", TaskStatus::Blocked)),
              "child 0004 is blocked — needs a human");
    EXPECT_EQ(task::held_message("dependency", order_task("0004", TaskStatus::Paused)),
              "dependency 0004 is paused — needs a human answer");
    EXPECT_EQ(task::held_message("child", order_task("0004", TaskStatus::Open)), std::nullopt);
}

TEST(TaskQueue, LoopWorkAndProposals) {
    Task t = order_task("0001");
    // Case and the blanks around the name, the no-break space included, are ignored, and an empty
    // assignee counts as the loop too.
    for (const char* who : {" Tolvo ", "", "tolvo", "MORV", "\u00a0tolvo\t"}) {
        t.assignee = who;
        EXPECT_TRUE(task::is_loop_work(t)) << who;
    }
    t.assignee = "human";
    EXPECT_FALSE(task::is_loop_work(t));
    t.assignee = "tolvo";
    for (TaskStatus s : {TaskStatus::Review, TaskStatus::Paused, TaskStatus::Done})
        EXPECT_FALSE(task::is_loop_work(order_task("0001", s)));
    EXPECT_TRUE(task::is_loop_work(order_task("0001", TaskStatus::Doing)));

    Task p = order_task("0002");
    // Starts from a full proposal and then changes one field at a time, putting it back before the
    // next, so each refusal has one cause. The steps build on each other and must keep their
    // order.
    p.author = "tolvo";
    p.assignee = "human";
    EXPECT_TRUE(task::is_proposal(p));
    p.author = " Morv";
    EXPECT_TRUE(task::is_proposal(p));
    p.assignee = "tolvo";
    EXPECT_FALSE(task::is_proposal(p));
    p.assignee = "human";
    p.status = TaskStatus::Done;
    EXPECT_FALSE(task::is_proposal(p));
    p.status = TaskStatus::Open;
    p.author = "human";
    EXPECT_FALSE(task::is_proposal(p));
}

TEST(TaskQueue, Depth) {
    // The depth counts the task and its parents, so a root is 1. A chain that does not end at a
    // root has none: 0004 and 0005 form a loop, and 0006 names a missing parent. The walk must
    // therefore notice a loop and stop by itself.
    const std::vector<Task> tasks = {order_task("0001"),
                                     order_task("0002", TaskStatus::Open, "0001"),
                                     order_task("0003", TaskStatus::Open, "0002"),
                                     order_task("0004", TaskStatus::Open, "0005"),
                                     order_task("0005", TaskStatus::Open, "0004"),
                                     order_task("0006", TaskStatus::Open, "0042")};
    EXPECT_EQ(task::depth("0001", tasks), 1u);
    EXPECT_EQ(task::depth("0002", tasks), 2u);
    EXPECT_EQ(task::depth("0003", tasks), 3u);
    EXPECT_EQ(task::depth("0009", tasks), std::nullopt);
    EXPECT_EQ(task::depth("0004", tasks), std::nullopt);
    EXPECT_EQ(task::depth("0006", tasks), std::nullopt);
}

}  // namespace
}  // namespace tolvo
