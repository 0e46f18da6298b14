/*
 * Runs the tolvo::text helpers over inputs with known results: UTF-8 checking, decoding and
 * encoding, trimming and clipping, splitting and joining, ASCII folding and number reading. Most
 * tests hold a local table whose rows a loop feeds to the function, and the text streamed after a
 * check names the row that failed. Some functions are also checked against a partner, as when
 * joined pieces must give back the text that was split. No test leaves state behind for another,
 * so their order does not matter.
 */
#include "text.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tolvo::text {
namespace {

// A sequence can have the right shape and still be refused. C0 AF carries the bits of 0x2F, which
// already fits in one byte, and F4 90 80 80 comes out as 0x110000, one past the last code point.
TEST(TextTest, Utf8ValidationRefusesEveryMalformedForm) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80", true},  // é … 😀
        {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
        {"\xc0\xaf", false},                             // overlong '/'
        {"\xe0\x80\xaf", false},                         // overlong, three bytes
        {"\xed\xa0\x80", false},                         // a surrogate
        {"\xf4\x90\x80\x80", false},                     // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xc3", false},   // cut short
        {"a\x80", false},  // stray continuation
        {"\xff", false},
    };
    // PrintToString escapes bytes that are not printable, so a failure message stays readable for
    // the malformed rows.
    for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

// The number of marks depends on how far a sequence could still have become a character. E2 80 is
// a proper beginning, so both bytes share one mark; A0 may not follow ED, so each byte of ED A0 80
// gets its own.
TEST(TextTest, LossyReplacesEachMaximalInvalidSequenceOnce) {
    const std::string r = "\xef\xbf\xbd";
    EXPECT_EQ(lossy("ok \xc3\xa9"), "ok \xc3\xa9");
    // The literal is in two parts because a hex escape swallows every hex digit after it: written
    // together, the b would become part of the escape.
    EXPECT_EQ(lossy("a\xff"
                    "b"),
              "a" + r + "b");
    EXPECT_EQ(lossy("\xe2\x80"
                    "x"),
              r + "x");                           // a cut-short sequence is one unit
    EXPECT_EQ(lossy("\xed\xa0\x80"), r + r + r);  // a surrogate is three invalid bytes
    EXPECT_EQ(lossy("\xf0\x9f\x98"), r);
    // Asks only that the repaired text is valid, whatever the number of marks.
    EXPECT_TRUE(is_utf8(lossy("\xc0\xaf\x80\xfe")));
}

// Width is neither bytes nor screen columns: the four-byte emoji counts as 1, and each stray byte
// counts as one too, so "a" with two bad bytes is 3.
TEST(TextTest, WidthCountsCodePoints) {
    EXPECT_EQ(width(""), 0u);
    EXPECT_EQ(width("abc"), 3u);
    EXPECT_EQ(width("caf\xc3\xa9\xe2\x80\xa6"), 5u);
    EXPECT_EQ(width("\xf0\x9f\x98\x80"), 1u);
    EXPECT_EQ(width("a\xff\xfe"), 3u);
}

TEST(TextTest, TrimUsesTheUnicodeWhiteSpaceSet) {
    // U+00A0, U+2003, U+3000 and U+0085 are white space; U+200B (zero width space) is not.
    const std::string nbsp = "\xc2\xa0", em = "\xe2\x80\x83", ideo = "\xe3\x80\x80", nel = "\xc2\x85";
    // The blank between x and y survives, since trimming works on the two ends only.
    EXPECT_EQ(trim(nbsp + em + " \t\n x y \r" + ideo + nel), "x y");
    EXPECT_EQ(trim("\xe2\x80\x8bx\xe2\x80\x8b"), "\xe2\x80\x8bx\xe2\x80\x8b");
    EXPECT_EQ(trim_start("  a  "), "a  ");
    EXPECT_EQ(trim_end("  a  "), "  a");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_TRUE(is_blank(nbsp + "\x0b\x0c"));
    EXPECT_FALSE(is_blank(" x "));
    // Holds both ends of the runs 0x09 to 0x0D and 0x2000 to 0x200A, so an off-by-one in either
    // range shows up. The cast is there because a char32_t cannot be streamed as a character.
    for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
    }
    // 0x08, 0x0E and 0x200B lie just outside those runs. U+180E, U+2060 and U+FEFF look like
    // blanks or like nothing, but do not have the White_Space property.
    for (char32_t c : {0x08, 0x0E, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x61}) {
        EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
    }
}

// The first word is three code points in five bytes, so padding to 5 adds two blanks where a byte
// count would add none. Padding never shortens a text that is already too wide, and take gives the
// whole text when asked for more than there is.
TEST(TextTest, PaddingAndTakingCountCodePoints) {
    EXPECT_EQ(pad_right("\xc3\xa9t\xc3\xa9", 5), "\xc3\xa9t\xc3\xa9  ");
    EXPECT_EQ(pad_left("\xc3\xa9", 3), "  \xc3\xa9");
    EXPECT_EQ(pad_right("toolong", 3), "toolong");
    EXPECT_EQ(pad_left("toolong", 3), "toolong");
    EXPECT_EQ(take("h\xc3\xa9llo", 2), "h\xc3\xa9");
    EXPECT_EQ(take("ab", 5), "ab");
    EXPECT_EQ(take("ab", 0), "");
}

TEST(TextTest, DecodingAndEncodingRoundTrip) {
    const std::string s = "a\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80";
    std::string again;
    // The loop has no step of its own: next_code_point moves pos past what it read, and the loop
    // ends only because each call advances.
    for (std::size_t pos = 0; pos < s.size();) append_utf8(again, next_code_point(s, pos));
    EXPECT_EQ(again, s);

    // A bad byte reads as U+FFFD and moves pos by one, so the "a" after it is still read as
    // itself.
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point("\xff"
                              "a",
                              pos),
              U'\uFFFD');
    EXPECT_EQ(pos, 1u);
    std::string bad;
    // Neither a surrogate nor a number above 0x10FFFF has a UTF-8 form; each is written as U+FFFD,
    // which keeps the output valid.
    append_utf8(bad, 0xD800);
    append_utf8(bad, 0x110000);
    EXPECT_EQ(bad, "\xef\xbf\xbd\xef\xbf\xbd");
}

// The limit counts the code points kept, and the ellipsis comes on top. "twelve chars" has 12, so
// it passes whole at 12, while at 11 it keeps 11 and gains the mark. White space is collapsed
// before counting, so a blank text is empty and gets no ellipsis.
TEST(TextTest, ClipCollapsesWhiteSpaceAndCutsByCodePoints) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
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
    for (const auto& c : cases) EXPECT_EQ(text::clip(c.in, c.max), c.out) << c.in << " / " << c.max;
}

// A streamed transcript keeps a tool input clipped and clips it again when it renders.
TEST(TextTest, ClippingTwiceGivesWhatClippingOnceGives) {
    // A cut result is one code point longer than the limit, so the second call cuts again. "short"
    // at 1 gives "s" and the ellipsis; cutting that at 1 drops the ellipsis and puts it back,
    // which leaves the text unchanged.
    const std::string texts[] = {
        "",
        "   ",
        "short",
        "exactly ten",
        "a  b\t\tc\n\nd e",
        "cut at a blank here",
        "caf\xc3\xa9 \xf0\x9d\x84\x9e done",
        "ends in a bad byte \xe2",
        "\xe2\x80\xa6 leading ellipsis",
        std::string(300, 'x'),
    };
    for (const auto& s : texts) {
        for (std::size_t max : {0, 1, 5, 10, 14, 120}) {
            const std::string once = text::clip(s, max);
            EXPECT_EQ(text::clip(once, max), once) << s << " / " << max;
        }
    }
}

// The result is how many bytes at the end to hold back until more input comes. After F0 9D 84 one
// byte is still due, so 3 are held; once 9E arrives the character is whole and the count is 0.
TEST(TextTest, IncompleteTailCountsTheBytesOfACharacterNotFinished) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {"abc", 0},
        {"caf\xc3\xa9", 0},
        {"caf\xc3", 1},
        {"\xe2\x82", 2},
        {"x\xf0\x9d\x84", 3},
        {"\xf0\x9d\x84\x9e", 0},
        {"stray \x80\x80\x80", 0},  // no start of a character to wait for
        {"\xe2\x82\xac\x80", 0},
        {"bad lead \xf8", 1},  // held; the next piece judges it
    };
    for (const auto& [s, n] : cases) EXPECT_EQ(text::incomplete_tail(s), n) << s;
}

// É and é differ only in their second byte, 89 against A9, so these rows would catch folding that
// touched bytes above ASCII.
TEST(TextTest, AsciiCaseFoldingLeavesEveryOtherByte) {
    // Only A-Z / a-z move: digits, punctuation around the letters ('@', '[', '`', '{'),
    // UTF-8 bytes and NUL stay as they are.
    const std::string mixed = std::string("Az@[`{09\xc3\x89\xc3\xa9") + '\0' + "Kk";
    EXPECT_EQ(ascii_lower(mixed), std::string("az@[`{09\xc3\x89\xc3\xa9") + '\0' + "kk");
    EXPECT_EQ(ascii_upper(mixed), std::string("AZ@[`{09\xc3\x89\xc3\xa9") + '\0' + "KK");

    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // '@' and '`' are 0x40 and 0x60, the same 0x20 apart as 'A' and 'a', and so are '[' and '{'. A
    // comparison that merely ignored that bit would call them equal.
    const Case cases[] = {
        {"", "", true},
        {"Trusted", "tRUSTED", true},
        {"README", "readme", true},
        {"trusted", "trusted ", false},  // lengths differ
        {"@", "`", false},               // neighbours of the letter ranges are not letters
        {"[", "{", false},
        {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII, compared as bytes
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(TextTest, JoinPutsOneSeparatorBetweenEveryTwoItems) {
    EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
    EXPECT_EQ(join(std::vector<std::string>{"a"}, ", "), "a");
    EXPECT_EQ(join(std::vector<std::string>{"a", "b", "c"}, ", "), "a, b, c");
    // Empty items keep their separators, first and last ones too.
    EXPECT_EQ(join(std::vector<std::string>{"", "b", ""}, "|"), "|b|");
    const std::string_view words[] = {"open", "doing"};
    EXPECT_EQ(join(words, " \xe2\x86\x92 "), "open \xe2\x86\x92 doing");
    const std::vector<std::string> raw = {"x", "y"};
    // The view makes each string as it is read, so join has to work with items that are
    // temporaries and not stored anywhere.
    EXPECT_EQ(join(raw | std::views::transform([](const std::string& s) { return "<" + s + ">"; }), ""), "<x><y>");
}

using Pieces = std::vector<std::string_view>;

// A text with n separators gives n + 1 pieces, so the empty text gives one empty piece rather than
// none. That rule is what lets join restore leading, trailing and doubled separators.
TEST(TextTest, SplitKeepsEveryPieceSoThatJoinGivesTheTextBack) {
    const struct {
        std::string_view s;
        char sep;
        Pieces pieces;
    } cases[] = {
        {"", ',', {""}},
        {"a", ',', {"a"}},
        {"a,b,c", ',', {"a", "b", "c"}},
        {",a,,b,", ',', {"", "a", "", "b", ""}},
        {",", ',', {"", ""}},
        {std::string_view("a\0b\0", 4), '\0', {"a", "b", ""}},
        {"src/lib/x.rs", '/', {"src", "lib", "x.rs"}},
        {"a b", ',', {"a b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.s, c.sep), c.pieces) << c.s;
        // The separator is a single char, so a view of length 1 is laid over it; the explicit
        // length also makes this work for NUL.
        EXPECT_EQ(join(split(c.s, c.sep), std::string_view(&c.sep, 1)), c.s) << c.s;
    }
}

// Unlike split, a line feed closes a line and does not open another: "a\n" is one line, "a\n\n" is
// two, and the empty text has none.
TEST(TextTest, LinesEndAtLineFeedsAndTheirCarriageReturns) {
    const struct {
        std::string_view s;
        Pieces with_ends;
        Pieces lines;
    } cases[] = {
        {"", {}, {}},
        {"a", {"a"}, {"a"}},
        {"a\n", {"a\n"}, {"a"}},
        {"a\r\nb", {"a\r\n", "b"}, {"a", "b"}},
        {"a\n\n", {"a\n", "\n"}, {"a", ""}},
        {"\n", {"\n"}, {""}},
        {"a\r\n\r\nb\n", {"a\r\n", "\r\n", "b\n"}, {"a", "", "b"}},
        // A carriage return is a line end only before a line feed.
        {"a\rb\r", {"a\rb\r"}, {"a\rb\r"}},
        {"a\r\r\n", {"a\r\r\n"}, {"a\r"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lines_with_ends(c.s), c.with_ends) << c.s;
        // Only the form that keeps the line ends can be joined back to the exact input, mixed
        // "\r\n" and "\n" included.
        EXPECT_EQ(join(lines_with_ends(c.s), ""), c.s) << c.s;
        EXPECT_EQ(lines(c.s), c.lines) << c.s;
    }
}

TEST(TextTest, WordsAreTheRunsBetweenWhiteSpaceOfAnyScript) {
    const struct {
        std::string_view s;
        Pieces words;
    } cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"one", {"one"}},
        {"  cargo  test\t--all-features\n", {"cargo", "test", "--all-features"}},
        {"num_ctx\u00a08192", {"num_ctx", "8192"}},  // no-break space
        {"a\u3000b\u2028c", {"a", "b", "c"}},
        {"\xff \xfe", {"\xff", "\xfe"}},  // invalid bytes are no white space
    };
    for (const auto& c : cases) EXPECT_EQ(words(c.s), c.words) << c.s;
}

// Blanks at either end vanish instead of shrinking to one, and a byte that is not valid UTF-8 is
// carried through.
TEST(TextTest, CollapsingWhiteSpaceLeavesOneBlankBetweenWords) {
    const struct {
        std::string_view s;
        std::string_view collapsed;
    } cases[] = {
        {"", ""},
        {" \t ", ""},
        {"Fix  the\tlogin\n form ", "Fix the login form"},
        {"\u00a0a\u2003\u2003b\u3000", "a b"},
        {"caf\u00e9 \xff", "caf\u00e9 \xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(collapse_white_space(c.s), c.collapsed) << c.s;
}

// The false rows include the direct neighbours of the three ranges, then digits of other scripts:
// U+0660 and U+FF10 are decimal digits in Unicode but not in ASCII.
TEST(TextTest, AsciiAlnumIsTheLettersAndDigitsOfAscii) {
    const struct {
        char32_t c;
        bool alnum;
    } cases[] = {
        {U'0', true},  {U'9', true},  {U'a', true},       {U'z', true},       {U'A', true},       {U'Z', true},
        {U'/', false}, {U':', false}, {U'`', false},      {U'{', false},      {U'@', false},      {U'[', false},
        {U'_', false}, {U'-', false}, {U'\u00e9', false}, {U'\u0660', false}, {U'\uff10', false}, {0xC3, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ascii_alnum(c.c), c.alnum) << static_cast<std::uint32_t>(c.c);
}

TEST(TextTest, DecimalReadingTakesDigitsAndOnePlusWithinTheLimit) {
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    constexpr std::optional<std::uint64_t> kNone;
    struct Case {
        std::string_view text;
        std::uint64_t max;
        bool shaped;  // is_decimal, whatever the limit
        std::optional<std::uint64_t> value;
    };
    // Shape and value are judged apart: 18446744073709551616 is a well-formed decimal, yet it is
    // one more than 64 bits hold and must give no value instead of wrapping to 0. The smaller
    // limits act the same way: with a limit of 4, "10" starts with a digit that fits and fails at
    // the second.
    const Case cases[] = {
        {"0", kAll, true, 0},
        {"+42", kAll, true, 42},
        {"0007", kAll, true, 7},
        {"00000000000000000000000000000000001", kAll, true, 1},  // length alone is no overflow
        {"18446744073709551615", kAll, true, kAll},
        {"18446744073709551616", kAll, true, kNone},
        {"99999999999999999999999", kAll, true, kNone},
        {"4294967295", 4294967295u, true, 4294967295u},
        {"4294967296", 4294967295u, true, kNone},
        {"4", 4, true, 4},
        {"5", 4, true, kNone},
        {"10", 4, true, kNone},
        {"0", 0, true, 0},
        {"1", 0, true, kNone},
        {"", kAll, false, kNone},
        {"+", kAll, false, kNone},
        {"++1", kAll, false, kNone},
        {"-1", kAll, false, kNone},
        {"-0", kAll, false, kNone},
        {" 1", kAll, false, kNone},
        {"1 ", kAll, false, kNone},
        {"1_000", kAll, false, kNone},
        {"0x10", kAll, false, kNone},
        {"\xd9\xa3", kAll, false, kNone},  // ARABIC-INDIC DIGIT THREE is no ASCII digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_decimal(c.text), c.shaped) << '"' << c.text << '"';
        EXPECT_EQ(parse_decimal(c.text, c.max), c.value) << '"' << c.text << "\" max " << c.max;
    }
    EXPECT_EQ(parse_decimal("123"), 123u);  // no limit given: all of the 64 bits
}

TEST(TextTest, DigitsOfEveryRadixUpToSixteen) {
    for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(digit_value(c), c - '0');
    EXPECT_EQ(digit_value('a'), 10);
    EXPECT_EQ(digit_value('F'), 15);
    // '/', ':', '@', '`', 'g' and 'G' border the accepted ranges. '\xc3' is negative where char is
    // signed, and must still give -1.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xc3'}) EXPECT_EQ(digit_value(c), -1) << int(c);

    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::string_view digits;
        int radix;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    // Sixteen f digits fill 64 bits exactly, and a 1 with sixteen zeros is the first value too
    // large. The limit is inclusive: 0xfe is 254 and passes, 0xff is 255 and does not.
    const Case cases[] = {
        {"0032", 16, kAll, 0x32},
        {"fFfF", 16, kAll, 0xffff},
        {"ffffffffffffffff", 16, kAll, kAll},
        {"10000000000000000", 16, kAll, std::nullopt},
        {"777", 8, kAll, 0777},
        {"8", 8, kAll, std::nullopt},  // a digit, but not of this radix
        {"101", 2, kAll, 5},
        {"2", 2, kAll, std::nullopt},
        {"a", 10, kAll, std::nullopt},
        {"ff", 16, 254, std::nullopt},
        {"fe", 16, 254, 254},
        {"", 16, kAll, std::nullopt},
        {"+1", 16, kAll, std::nullopt},  // no sign here: that is parse_decimal's
        {"0x1", 16, kAll, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_digits(c.digits, c.radix, c.max), c.value) << '"' << c.digits << "\" radix " << c.radix;
    }
}

}  // namespace
}  // namespace tolvo::text
