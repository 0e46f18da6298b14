#pragma once
// Text helpers that count code points, not bytes or display columns, and treat text from
// outside (files, child output, model replies) as possibly invalid UTF-8.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::text {

/// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view s);

/// How many bytes at the end of `s` begin a UTF-8 character without finishing it (0 to 3):
/// text read in pieces is cut there, so a character is never judged or shown in halves.
std::size_t incomplete_tail(std::string_view s);

/// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

/// Number of code points in valid UTF-8 `s` (invalid bytes count one each).
std::size_t width(std::string_view s);

/// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

/// `s` without leading and trailing Unicode White_Space.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

/// True when `s` holds nothing but White_Space (or is empty).
bool is_blank(std::string_view s);

/// `s` padded with spaces on the right (left for pad_left) to `w` code points; never cut.
std::string pad_right(std::string_view s, std::size_t w);
std::string pad_left(std::string_view s, std::size_t w);

/// The first `n` code points of `s`.
std::string_view take(std::string_view s, std::size_t n);

/// Decodes one code point at `pos`, advancing it; invalid bytes yield U+FFFD and advance one.
char32_t next_code_point(std::string_view s, std::size_t& pos);

/// Appends the UTF-8 encoding of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

/// A finite, non-zero double as its shortest round-trip decimal digits: the value is
/// (negative ? -1 : 1) × 0.DIGITS × 10^point, so `point` counts the digits before the decimal
/// point (0.00004 → "4", point -4; 1234.5 → "12345", point 4).
struct ShortestDecimal {
    bool negative = false;
    std::string digits;
    int point = 0;
};
ShortestDecimal shortest_decimal(double x);

/// The shortest decimal text of `x` that reads back as `x`, without exponent notation and
/// without a needless fraction: 0.6, 5, 0.15, 100000000000000000000, 0.0000001; "NaN",
/// "inf", "-inf" and "-0" for those values.
std::string plain_decimal(double x);

/// `s` with every run of White_Space made one blank, and none at either end.
std::string collapse_white_space(std::string_view s);

/// True for the ASCII letters and digits (A-Z, a-z, 0-9).
constexpr bool is_ascii_alnum(char32_t c) noexcept {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

/// Free text on one line: white space runs collapsed to one blank, trimmed, and cut to
/// `max` code points with "…" as the last of them when longer.
std::string clip(std::string_view s, std::size_t max);

/// `s` with A-Z lowered; other bytes unchanged.
std::string ascii_lower(std::string_view s);

/// `s` with a-z raised; other bytes unchanged.
std::string ascii_upper(std::string_view s);

/// True when `a` and `b` are equal once A-Z are lowered in both.
bool ascii_iequals(std::string_view a, std::string_view b);

/// The items joined by `sep` ("a, b, c"): one separator between every two items, empty items
/// included. `items` is any range of text (strings, string views, or a view computing them).
template <class Items>
std::string join(Items&& items, std::string_view sep) {
    std::string out;
    bool first = true;
    for (auto&& item : items) {
        if (!first) out += sep;
        first = false;
        out += std::string_view(item);
    }
    return out;
}

/// The pieces of `s` between the `sep` characters, empty ones included: n separators give
/// n + 1 pieces ("" gives one empty piece), so that join(split(s, sep), sep) == s.
std::vector<std::string_view> split(std::string_view s, char sep);

/// `s` cut after each line feed, every line with its end ("\n" or "\r\n") kept, so that
/// the lines add up to `s`: "" has none, "a\nb" has "a\n" and "b".
std::vector<std::string_view> lines_with_ends(std::string_view s);

/// The lines of `s` without their ends ("\n", or "\r\n"): text after the last line feed is
/// a line, nothing after it is none ("" has no line, "a\n" one, "a\n\n" two).
std::vector<std::string_view> lines(std::string_view s);

/// The words of `s`: its runs of anything but White_Space, in order.
std::vector<std::string_view> words(std::string_view s);

/// The value of `c` as a digit of base 16 or below (0-9, a-f, A-F); -1 for any other character.
int digit_value(char c) noexcept;

/// The value of `digits`, one or more digits of `radix` (2 to 16) and nothing else, when it is
/// at most `max`; none otherwise (however long the run).
std::optional<std::uint64_t> parse_digits(std::string_view digits, int radix,
                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

/// True when `s` is one or more ASCII digits, after at most one leading "+".
bool is_decimal(std::string_view s);

/// The value of `s` when it is_decimal and at most `max`; none otherwise (a sign other than
/// one leading "+", any other character, no digit, or a value past `max`, however long).
std::optional<std::uint64_t> parse_decimal(std::string_view s,
                                           std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace tolvo::text
