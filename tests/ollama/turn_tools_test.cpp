// The file tools of an Ollama turn: their arguments, the confinement of every path to the work
// checkout, and the texts of Read, Write and Edit.
#include "ollama/turn_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "json.hpp"
#include "support/testenv.hpp"

namespace tolvo::ollama_turn {
namespace {

namespace fs = std::filesystem;

// Wraps the parse so that a case can spell its input as raw JSON text. A repeated member makes
// json::parse throw, so inputs of that kind have to be passed as a JSON string instead.
json::Value args(const std::string& json_text) { return json::parse(json_text); }

// Each test gets its own checkout and a sibling directory next to it. The cases rely on the two
// being siblings under these names: "../outside/x" and "x/../../repo/y" both climb out of the
// checkout and come down again by name.
class TurnToolsTest : public ::testing::Test {
protected:
    // Both directories have to exist before the root is taken, since fs::canonical throws on a
    // path that does not exist.
    void SetUp() override {
        fs::create_directories(repo);
        fs::create_directories(outside);
        // Expected paths are built on the canonical form while the tools are handed `repo` as it
        // is. If the temporary directory is itself reached through a symbolic link the two differ,
        // and the tools answer with the canonical one.
        root = fs::canonical(repo);
    }

    /// A path of the checkout as the tools show it.
    std::string at(const std::string& rel) const { return (root / rel).string(); }

    // `more` is taken by value, so file_path is added to a copy. path_arg("three.txt",
    // args(R"({"offset":10})")) yields an object with both members.
    json::Value path_arg(const std::string& file_path, json::Value more = json::Value::object()) const {
        more.set("file_path", file_path);
        return more;
    }

    // Has to stay above `repo` and `outside`: members are initialised in declaration order, and
    // both of those read tmp.path().
    testing::TempDir tmp;
    fs::path repo = tmp.path() / "repo";
    fs::path outside = tmp.path() / "outside";
    // Empty until SetUp runs, so at() gives usable paths only from the test body on.
    fs::path root;
};

// json::Value built from text is a JSON string, not the parsed document, so those cases exercise
// the second parse. What that parse yields is kept even when it is no object, as "[1]" shows; text
// that does not parse, and values such as 5 or null, become an empty object.
TEST(TurnArgsTest, NormalizeInputTakesAnObjectOrParsesAString) {
    struct Case {
        json::Value in;
        std::string out;
    };
    const Case cases[] = {
        {args(R"({"file_path":"a"})"), R"({"file_path":"a"})"},
        {json::Value(R"({"command":"ls"})"), R"({"command":"ls"})"},
        {json::Value("[1]"), "[1]"},
        {json::Value("not json"), "{}"},
        // Read one way here and another way by the guard: refused as a whole.
        {json::Value(R"({"command":"ls","command":"rm -rf /"})"), "{}"},
        {json::Value(5), "{}"},
        {json::Value(nullptr), "{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::dump(normalize_input(c.in)), c.out) << json::dump(c.in);
}

// Each getter has its own way to say absent: an empty string, std::nullopt or false. A caller
// therefore cannot tell a missing member from one of the wrong type, nor a missing string from an
// empty one.
TEST(TurnArgsTest, ArgumentsOfTheWrongTypeCountAsAbsent) {
    // The near misses matter here: 5.0 is no count although it equals 5, "5" is not converted, and
    // the string "true" does not set a flag.
    const json::Value in = args(R"({"s":"x","n":5,"neg":-1,"f":5.0,"t":"5","yes":true,"no":false,"word":"true"})");
    EXPECT_EQ(string_arg(in, "s"), "x");
    EXPECT_EQ(string_arg(in, "n"), "");
    EXPECT_EQ(string_arg(in, "missing"), "");
    // The input here is a JSON string, not an object, so the getter has to cope with a value that
    // has no members at all.
    EXPECT_EQ(string_arg(json::Value("[1]"), "s"), "");
    EXPECT_EQ(count_arg(in, "n"), 5u);
    for (const char* key : {"neg", "f", "t", "missing"}) EXPECT_EQ(count_arg(in, key), std::nullopt) << key;
    EXPECT_TRUE(flag_arg(in, "yes"));
    for (const char* key : {"no", "word", "missing"}) EXPECT_FALSE(flag_arg(in, key)) << key;
}

TEST_F(TurnToolsTest, PathsOutsideTheCheckoutAreRefused) {
    fs::create_symlink(outside, repo / "out");
    // The target does not exist yet, so a check that looks only at existing files would miss it.
    // Writing through such a link would create the file outside the checkout.
    fs::create_symlink(outside / "not-yet", repo / "dangling");
    // A relative target is resolved from the directory that holds the link, so this one leads to
    // outside/x.
    fs::create_symlink("../outside/x", repo / "relative-dangling");
    struct Case {
        std::string file_path;
        std::string refusal;
    };
    // Blanks around a path are dropped before it is resolved, yet the refusal quotes the argument
    // as it was given; a path of blanks alone counts as empty. The NUL case passes its length, 3,
    // because a string built from the bare literal would end at the NUL and hold just "a".
    const Case cases[] = {
        {"../x", "../x is outside the repository"},
        {"  ../x ", "  ../x  is outside the repository"},
        {(outside / "secret").string(), (outside / "secret").string() + " is outside the repository"},
        {"/..", "/.. is outside the repository"},
        {"out/secret", "out/secret is outside the repository"},
        {"dangling", "dangling is outside the repository"},
        {"relative-dangling", "relative-dangling is outside the repository"},
        {"", "file_path is empty"},
        {" \t", "file_path is empty"},
        {std::string("a\0b", 3), "file_path holds a NUL character"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_path(repo, c.file_path).refusal, c.refusal) << c.file_path;
}

TEST_F(TurnToolsTest, PathsInsideResolveThroughTheFileSystem) {
    fs::create_directories(repo / "src");
    fs::create_symlink("src", repo / "link");
    struct Case {
        std::string file_path;
        fs::path resolved;
    };
    // Where the path ends decides, not what it passes through. For "x/../../repo/y", x/.. is the
    // root, the next .. is its parent, and repo/y leads back inside, although x does not exist.
    const Case cases[] = {
        {"new/dirs/file.txt", root / "new/dirs/file.txt"},
        {"./src/../a.txt", root / "a.txt"},
        {"link/b.txt", root / "src/b.txt"},
        {(repo / "src" / "c.txt").string(), root / "src/c.txt"},
        {"x/../../repo/y", root / "y"},
        {".", root},
    };
    for (const Case& c : cases) {
        const PathCheck check = resolve_path(repo, c.file_path);
        EXPECT_EQ(check.refusal, "") << c.file_path;
        EXPECT_EQ(check.path, c.resolved) << c.file_path;
    }
}

// The last flag of ToolOutcome tells a refused path from a tool that got past the path check and
// failed; such failures elsewhere in these tests carry true, false.
TEST_F(TurnToolsTest, RefusalsAreFlaggedAsSuch) {
    for (auto tool : {tool_read, tool_write, tool_edit}) {
        // No content or old_string is given, so the path has to be checked first: otherwise Edit
        // would complain about the empty old_string.
        EXPECT_EQ(tool(repo, path_arg("../x")), (ToolOutcome{"../x is outside the repository", true, true}));
        EXPECT_EQ(tool(repo, json::Value::object()), (ToolOutcome{"file_path is empty", true, true}));
    }
}

TEST_F(TurnToolsTest, ReadNumbersTheLinesInRange) {
    std::string five_thousand;
    for (int i = 1; i <= 5000; ++i) five_thousand += "l" + std::to_string(i) + "\n";
    testing::write(repo / "big.txt", five_thousand);
    // Covers three line endings at once: the carriage return is dropped from the first line, and
    // the last line, which has no newline, gets one in the output.
    testing::write(repo / "three.txt", "one\r\ntwo\nthree");
    testing::write(repo / "empty.txt", "");
    struct Case {
        json::Value input;
        std::string text;
    };
    const Case cases[] = {
        {path_arg("three.txt"), "     1\tone\n     2\ttwo\n     3\tthree\n"},
        {path_arg("three.txt", args(R"({"offset":10})")), "(the file has 3 lines)"},
        {path_arg("three.txt", args(R"({"offset":0,"limit":1})")), "     1\tone\n… 2 more lines (use offset)\n"},
        {path_arg("three.txt", args(R"({"offset":2,"limit":0})")), "     2\ttwo\n… 1 more lines (use offset)\n"},
        {path_arg("three.txt", args(R"({"offset":"2"})")), "     1\tone\n     2\ttwo\n     3\tthree\n"},
        {path_arg("empty.txt"), "(empty file)"},
        {path_arg("big.txt", args(R"({"offset":4999})")), "  4999\tl4999\n  5000\tl5000\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool_read(repo, c.input), (ToolOutcome{c.text, false, false})) << json::dump(c.input);
    }
    // Without a limit, 2000 lines are shown, which leaves 5000 - 2000 = 3000 for the closing note.
    const ToolOutcome big = tool_read(repo, path_arg("big.txt"));
    EXPECT_TRUE(big.text.starts_with("     1\tl1\n     2\tl2\n")) << big.text.substr(0, 40);
    EXPECT_TRUE(big.text.ends_with("  2000\tl2000\n… 3000 more lines (use offset)\n"));
}

TEST_F(TurnToolsTest, ReadTakesOnlyPlainTextFilesAndNeverBlocks) {
    // Nothing opens the other end, so a plain blocking open of the pipe would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((repo / "fifo").c_str(), 0600), 0);
    testing::write(repo / "binary", "\xFF\xFE");
    testing::write(outside / "secret", "key\n");
    // A hard link has no target to resolve: its path lies inside the checkout and passes the path
    // check, so just the file's link count gives it away.
    ASSERT_EQ(::link((outside / "secret").c_str(), (repo / "hard").c_str()), 0);
    fs::create_directories(repo / "dir");
    { std::ofstream huge(repo / "huge"); }
    // One byte over the limit, the smallest size that must be turned down.
    fs::resize_file(repo / "huge", (64u << 20) + 1);  // sparse
    struct Case {
        std::string file_path;
        std::string reason;
    };
    const Case cases[] = {
        {"fifo", "not a regular file"},
        {"binary", "not valid UTF-8 text"},
        {"hard", "the file has more than one name (a hard link), which may lie outside the repository"},
        {"dir", "Is a directory"},
        {"huge", "larger than 64 MiB"},
        {"missing", "No such file or directory"},
    };
    for (const Case& c : cases) {
        // These paths pass the check, so the outcome is an error but not a refusal, and the
        // message shows the full canonical path instead of the argument.
        EXPECT_EQ(tool_read(repo, path_arg(c.file_path)),
                  (ToolOutcome{"cannot read " + at(c.file_path) + ": " + c.reason, true, false}));
    }
}

TEST_F(TurnToolsTest, WriteCreatesDirectoriesAndReplacesTheFile) {
    json::Value input = path_arg("a/b/c.txt");
    input.set("content", "héllo\n");
    // The size counts bytes, not characters: é takes two in UTF-8, so "héllo\n" is 1 + 2 + 3 + 1 =
    // 7.
    EXPECT_EQ(tool_write(repo, input), (ToolOutcome{"wrote " + at("a/b/c.txt") + " (7 bytes)", false, false}));
    EXPECT_EQ(testing::read(repo / "a/b/c.txt"), "héllo\n");
    // Without content: an empty file, replacing what was there.
    EXPECT_EQ(tool_write(repo, path_arg("a/b/c.txt")),
              (ToolOutcome{"wrote " + at("a/b/c.txt") + " (0 bytes)", false, false}));
    EXPECT_EQ(testing::read(repo / "a/b/c.txt"), "");
}

TEST_F(TurnToolsTest, WriteNeverBlocksNorLeavesTheCheckout) {
    ASSERT_EQ(::mkfifo((repo / "fifo").c_str(), 0600), 0);
    testing::write(repo / "file", "x");
    testing::write(outside / "secret", "key\n");
    ASSERT_EQ(::link((outside / "secret").c_str(), (repo / "hard").c_str()), 0);
    struct Case {
        std::string file_path;
        std::string text;
    };
    // For "file/under" the error names the parent, since creating the directory is the step that
    // fails. "." resolves to the root, which is inside the checkout, and fails later for being a
    // directory.
    const Case cases[] = {
        {"fifo", "cannot write " + at("fifo") + ": not a regular file"},
        {"file/under", "cannot create " + at("file") + ": Not a directory"},
        {"hard", "cannot write " + at("hard") +
                     ": the file has more than one name (a hard link), which may lie outside the repository"},
        {".", "cannot write " + root.string() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        json::Value input = path_arg(c.file_path);
        input.set("content", "overwritten");
        EXPECT_EQ(tool_write(repo, input), (ToolOutcome{c.text, true, false})) << c.file_path;
    }
    // Both names share one file, so even an open that truncates would have emptied the secret. The
    // message alone would not show that the link was noticed before the file was touched.
    EXPECT_EQ(testing::read(outside / "secret"), "key\n");
}

TEST_F(TurnToolsTest, EditReplacesExactlyWhatItIsAskedTo) {
    const std::string edited = "edited " + at("f.txt");
    const std::string twice = "old_string appears 2 times — add context, or set replace_all";
    struct Case {
        std::string before;
        std::string edit;
        std::string text;
        bool is_error;
        std::string after;
    };
    // Several matches are an error unless replace_all is the JSON value true; the string "true"
    // counts as absent. In "aaa" the match at 0 uses up two characters, leaving a single "a" that
    // cannot match again, so the edit is not ambiguous.
    const Case cases[] = {
        {"a b c b\n", R"({"old_string":"c","new_string":"C"})", edited + " (1 replacement)", false, "a b C b\n"},
        {"a b c b\n", R"({"old_string":" b","new_string":"","replace_all":true})", edited + " (2 replacements)", false,
         "a c\n"},
        {"a b c\n", R"({"old_string":"a","new_string":"A","replace_all":true})", edited + " (1 replacement)", false,
         "A b c\n"},
        // Occurrences are counted without overlap, from the start.
        {"aaa", R"({"old_string":"aa","new_string":"X"})", edited + " (1 replacement)", false, "Xa"},
        {"a b c b\n", R"({"old_string":"b","new_string":"B"})", twice, true, "a b c b\n"},
        {"a b c b\n", R"({"old_string":"b","new_string":"B","replace_all":"true"})", twice, true, "a b c b\n"},
        {"a b\n", R"({"old_string":"q","new_string":"Q"})",
         "old_string was not found — Read the file and copy it exactly", true, "a b\n"},
        {"a b\n", R"({"new_string":"Q"})", "old_string is empty — use Write to create a file", true, "a b\n"},
    };
    for (const Case& c : cases) {
        // Written afresh for each case, because a successful edit changes the file. The content is
        // compared after failed edits too, which must leave it as it was.
        testing::write(repo / "f.txt", c.before);
        json::Value input = args(c.edit);
        input.set("file_path", "f.txt");
        EXPECT_EQ(tool_edit(repo, input), (ToolOutcome{c.text, c.is_error, false})) << c.edit;
        EXPECT_EQ(testing::read(repo / "f.txt"), c.after) << c.edit;
    }
}

TEST_F(TurnToolsTest, EditOfAFileItCannotReadSaysSoFirst) {
    // Two things are wrong with this input, a missing file and an empty old_string, so the message
    // shows which is checked first.
    const json::Value input = args(R"({"file_path":"missing.txt","old_string":""})");
    EXPECT_EQ(tool_edit(repo, input),
              (ToolOutcome{"cannot read " + at("missing.txt") + ": No such file or directory", true, false}));
}

}  // namespace
}  // namespace tolvo::ollama_turn
