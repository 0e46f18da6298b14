/*
 * Checks the small helpers for clipping text, finding programs, choosing a shell, expanding `~`
 * and making run ids. The lookups read PATH and HOME from the process environment, which the tests
 * overwrite; their fixture therefore scrubs the environment before each test and supplies a
 * directory to build search paths in.
 */
#include "base/lib.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/testenv.hpp"

namespace tolvo {
namespace {

namespace fs = std::filesystem;

TEST(LibTest, ClipCollapsesWhiteSpaceAndCutsByCodePoints) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    // The UTF-8 bytes of U+2026, the mark of a cut. It comes on top of `max`, so a clipped result
    // has up to max + 1 code points: "caf\xc3\xa9s" has five in six bytes, and a limit of 4 keeps
    // the first four and adds the mark. White space is collapsed before counting, and a blank at
    // the cut is kept.
    const std::string ell = "\xe2\x80\xa6";
    const Case cases[] = {
        {"", 5, ""},
        {" \t\n\xc2\xa0\xe3\x80\x80", 5, ""},
        {"a \n\t b", 10, "a b"},
        {"  lead and trail  ", 100, "lead and trail"},
        {"twelve chars", 12, "twelve chars"},
        {"twelve chars", 11, "twelve char" + ell},
        {"x", 0, ell},
        {"caf\xc3\xa9s", 4, "caf\xc3\xa9" + ell},
        {"a" + ell + "b", 2, "a" + ell + ell},
        {"word\xe2\x80\x83word", 5, "word " + ell},  // U+2003 becomes one blank
    };
    for (const auto& c : cases) EXPECT_EQ(lib::clip(c.in, c.max), c.out) << c.in << " / " << c.max;
}

class LibPathTest : public ::testing::Test {
protected:
    void SetUp() override { testing::scrub_env(dir.path()); }
    testing::TempDir dir;
};

TEST_F(LibPathTest, WhichWalksPathInOrder) {
    testing::write(dir / "one/tool", "");
    testing::write(dir / "one/tool.exe", "");
    testing::write(dir / "two/other.exe", "");
    fs::create_directories(dir / "one/dirtool");
    testing::write(dir / "two/dirtool", "");
    fs::create_symlink(dir / "two/dirtool", dir / "one/linked");
    // The double colon makes an empty element in the middle, which must not end the search before
    // `two`.
    const std::string path = (dir / "one").string() + "::" + (dir / "two").string();
    ::setenv("PATH", path.c_str(), 1);

    // The exact name wins over `tool.exe` in the same directory; the suffix is tried when the
    // plain name is missing, as for `other`.
    EXPECT_EQ(lib::which("tool"), dir / "one/tool");
    EXPECT_EQ(lib::which("other"), dir / "two/other.exe");
    EXPECT_EQ(lib::which("dirtool"), dir / "two/dirtool");  // a directory never matches
    // A link to a file matches, and the answer is the link's own path, not its target.
    EXPECT_EQ(lib::which("linked"), dir / "one/linked");
    EXPECT_EQ(lib::which("absent"), std::nullopt);
    ::unsetenv("PATH");
    EXPECT_EQ(lib::which("tool"), std::nullopt);
}

TEST_F(LibPathTest, ShellIsShOnPathElseBinSh) {
    testing::write(dir / "bin/sh", "");
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    EXPECT_EQ(lib::shell().program, dir / "bin/sh");
    EXPECT_EQ(lib::shell().flag, "-c");
    // The command stays a single argument after the flag; splitting it into words is left to the
    // shell.
    EXPECT_EQ(lib::shell("make test"), (std::vector<std::string>{(dir / "bin/sh").string(), "-c", "make test"}));

    // A minimal PATH without sh still gets a POSIX interpreter.
    ::setenv("PATH", (dir / "empty").c_str(), 1);
    EXPECT_EQ(lib::shell().program, fs::path("/bin/sh"));
    EXPECT_EQ(lib::shell("true"), (std::vector<std::string>{"/bin/sh", "-c", "true"}));
    ::unsetenv("PATH");
    EXPECT_EQ(lib::shell().program, fs::path("/bin/sh"));
}

TEST_F(LibPathTest, ExpandTildeUsesHomeOnly) {
    ::setenv("HOME", "/u", 1);
    EXPECT_EQ(lib::expand_tilde("~/x/y"), fs::path("/u/x/y"));
    // Only `~` followed by a slash is expanded; a user's name after it is left as it stands.
    EXPECT_EQ(lib::expand_tilde("~x"), fs::path("~x"));
    ::unsetenv("HOME");
    EXPECT_EQ(lib::expand_tilde("~/x"), fs::path("~/x"));
}

TEST(LibTest, RunIdsAreSixteenLowerHexDigitsAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = run::new_run_id();
        ASSERT_EQ(id.size(), 16u) << id;
        for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a full count means that no id was repeated.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace tolvo
