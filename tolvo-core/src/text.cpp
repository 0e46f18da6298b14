/*
 * Text helpers built around one strict UTF-8 decoder. Functions that count, trim, pad or break
 * text into words step through it with `next_code_point`, which moves at least one byte per call,
 * so their loops end on malformed input too. Invalid bytes read as U+FFFD, which is not white
 * space and so counts as an ordinary character. Functions that return string views hand out slices
 * of the caller's buffer, which must outlive them. Case folding and number parsing look at ASCII
 * bytes alone. Number formatting splits a double into digits and a decimal point position, then
 * places the point itself.
 */
#include "text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <charconv>
#include <cmath>

namespace tolvo::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Leaves bytes of 0x80 and above alone, so folding case never damages a multi-byte sequence;
// `std::tolower` would depend on the locale.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

struct Decoded {
    char32_t cp;      ///< the code point, or U+FFFD when invalid
    std::size_t len;  ///< bytes of the valid sequence, or of the longest valid prefix
    bool valid;
};

/// Decodes at `pos` (pos < s.size()). An invalid sequence reports the length of its maximal
/// valid prefix (at least one byte), the unit that lossy decoding replaces by one U+FFFD.
Decoded decode(std::string_view s, std::size_t pos) {
    // Goes through unsigned char because plain char may be signed, which would make the range
    // tests below fail for bytes from 0x80 up.
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const std::size_t avail = s.size() - pos;
    const unsigned char b0 = at(0);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
        // Continuation bytes, 0xC0 and 0xC1 (overlong by nature) and 0xF5 upward cannot start a
        // sequence.
        return {kReplacement, 1, false};
    }
    // `i` is also the number of bytes accepted so far, so both failure returns report the valid
    // prefix: E2 82 at the end of the text gives 2, E2 41 gives 1 and leaves the 41 to be decoded
    // by itself.
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= avail) return {kReplacement, i, false};
        const unsigned char b = at(i);
        // Only the second byte has a narrowed range; with the lead byte it already decides whether
        // the value is overlong, a surrogate or too large.
        const bool ok = i == 1 ? (b >= lo && b <= hi) : is_cont(b);
        if (!ok) return {kReplacement, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

}  // namespace

bool is_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        // Runs of ASCII, eight bytes at a time: most text read is ASCII.
        while (pos + 8 <= s.size()) {
            std::uint64_t word;
            // memcpy reads the word without needing alignment, and the mask tests the top bit of
            // each byte, so byte order does not matter.
            std::memcpy(&word, s.data() + pos, 8);
            if (word & 0x8080808080808080ULL) break;
            pos += 8;
        }
        // Steps singly through ASCII that the word loop left: a tail under eight bytes, or the
        // start of a word with a non-ASCII byte further on.
        if (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        // The word loop can stop exactly at the end, as with eight ASCII bytes, and `decode` needs
        // a byte to read.
        if (pos >= s.size()) break;
        const Decoded d = decode(s, pos);
        if (!d.valid) return false;
        pos += d.len;
    }
    return true;
}

// Returns how many bytes at the end begin a sequence that is still unfinished, or 0. For a text
// ending in E2 82, the second step back finds E2, which needs 3 bytes but has 2, so the result is
// 2. Three steps are enough: a lead byte four from the end has all the bytes it can need. Only the
// length is judged here, not whether the sequence is valid.
std::size_t incomplete_tail(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

// Replaces each maximal invalid prefix by one U+FFFD: E2 82 41 becomes U+FFFD and `A`. The result
// can outgrow the reserved size, since one bad byte turns into three.
std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const Decoded d = decode(s, pos);
        if (d.valid) {
            out.append(s.substr(pos, d.len));
        } else {
            append_utf8(out, kReplacement);
        }
        pos += d.len;
    }
    return out;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const Decoded d = decode(s, pos);
    // An invalid sequence is passed one byte at a time, unlike in `lossy`: a cut-off E2 82 counts
    // as two characters here but becomes one U+FFFD there.
    pos += d.valid ? d.len : 1;
    return d.cp;
}

// Counts code points, not terminal columns: a combining mark or a wide character is 1. The padding
// functions inherit this measure.
std::size_t width(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size(); ++n) next_code_point(s, pos);
    return n;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Decodes on a copy so that `pos` still points at the first character to keep when the
        // loop breaks.
        std::size_t next = pos;
        if (!is_white_space(next_code_point(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

// Scans forward over the whole text, because code points are decoded from their lead byte; `end`
// stays 0 when everything is white space.
std::string_view trim_end(std::string_view s) {
    std::size_t end = 0;  // just past the last code point that is not white space
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = next_code_point(s, pos);
        if (!is_white_space(c)) end = pos;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Stops at the first character that is not white space, so a long text is not scanned to its end
// as `trim` would do.
bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string pad_right(std::string_view s, std::size_t w) {
    std::string out(s);
    const std::size_t have = width(s);
    if (have < w) out.append(w - have, ' ');
    return out;
}

std::string pad_left(std::string_view s, std::size_t w) {
    const std::size_t have = width(s);
    std::string out(have < w ? w - have : 0, ' ');
    out.append(s);
    return out;
}

// Gives the whole text when it has fewer than `n` code points, and never cuts inside a valid
// sequence.
std::string_view take(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_code_point(s, pos);
    return s.substr(0, pos);
}

void append_utf8(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF have no UTF-8 form; writing them out would produce bytes
    // that `decode` rejects.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // The lead byte takes the top four bits and each later byte six: U+20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Gives the fewest digits that read back as the same double, with `point` counting the digits
// before the decimal point. 1234.5 prints as 1.2345e+03, so digits are 12345 and point is 3 + 1 =
// 4. `x` must be finite: the letters of `inf` or `nan` would end up in `digits`.
ShortestDecimal shortest_decimal(double x) {
    char buf[64];
    // The longest result, a sign, 17 digits, a point and an exponent such as e-308, takes 24
    // characters, so the buffer cannot run out.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    ShortestDecimal out;
    out.negative = !sci.empty() && sci.front() == '-';
    if (out.negative) sci.remove_prefix(1);
    auto e = sci.find('e');
    for (char c : sci.substr(0, e)) {
        if (c != '.') out.digits += c;
    }
    int exp = 0;
    if (e != std::string_view::npos) {
        std::string_view exp_text = sci.substr(e + 1);
        // `parse_decimal` accepts a leading plus and leading zeros but no minus, so the minus is
        // taken off first and applied afterwards.
        const bool below_one = exp_text.starts_with('-');
        if (below_one) exp_text.remove_prefix(1);
        // A double's exponent has three digits at most.
        exp = static_cast<int>(parse_decimal(exp_text, 999).value_or(0));
        if (below_one) exp = -exp;
    }
    out.point = exp + 1;
    return out;
}

std::string plain_decimal(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    if (x == 0) return std::signbit(x) ? "-0" : "0";
    const ShortestDecimal dec = shortest_decimal(x);
    const std::string& digits = dec.digits;
    std::string out = dec.negative ? "-" : "";
    const int point = dec.point;
    auto n = static_cast<int>(digits.size());
    // Three layouts, none with an exponent: 1e-7 has point -6 and gets six zeros after `0.`; 1e21
    // has point 22 and gets 21 zeros after its one digit; 12.5 has point 2 inside its three
    // digits.
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= n) {
        out += digits + std::string(static_cast<std::size_t>(point - n), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// Keeps empty fields, so the result always has one more entry than there are separators: `a,,`
// gives `a` and two empty fields, and an empty text gives one empty field.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// A final line feed ends the last line and does not start another, so `a\n` is one line and an
// empty text has none. The pieces joined together give back the input.
std::vector<std::string_view> lines_with_ends(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start < s.size();) {
        const std::size_t nl = s.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
        out.push_back(s.substr(start, end - start));
        start = end;
    }
    return out;
}

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out = lines_with_ends(s);
    for (std::string_view& line : out) {
        // A carriage return is part of the line end only before a line feed.
        if (!line.ends_with('\n')) continue;
        line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    return out;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    // npos means that no word is open; otherwise `start` is the byte offset where the current word
    // began.
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        const bool blank = is_white_space(next_code_point(s, pos));
        if (blank && start != std::string_view::npos) {
            out.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!blank && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::string collapse_white_space(std::string_view s) {
    std::string out;
    bool pending_space = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(s, pos);
        if (is_white_space(c)) {
            // White space is only remembered here and written before the next character, so
            // leading and trailing runs leave nothing behind.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(s.substr(start, pos - start));
    }
    return out;
}

// Collapses white space as `collapse_white_space` does, but stops early and shortens to `max` code
// points plus an ellipsis, which comes on top of `max`. A text that collapses to exactly `max` is
// returned whole.
std::string clip(std::string_view s, std::size_t max) {
    std::string joined;
    joined.reserve(s.size());
    std::size_t count = 0;  // code points in `joined`
    std::size_t cut = 0;    // byte length of the first `max` code points
    bool pending_space = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(s, pos);
        if (is_white_space(c)) {
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space) {
            joined += ' ';
            // The joining space counts as a character too, so the cut may fall right after it.
            if (++count == max) cut = joined.size();
            pending_space = false;
        }
        joined.append(s.substr(start, pos - start));
        if (++count == max) cut = joined.size();
        // One character past `max` settles it: the rest of a long text is never looked at.
        if (count > max) break;
    }
    if (count <= max) return joined;
    joined.resize(cut);
    return joined + "\u2026";
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Checks the form only: a long run of digits passes here and can still exceed the limit given to
// `parse_decimal`.
bool is_decimal(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes no sign or prefix, and a radix of at most 16 is meaningful, as `digit_value` knows no
// higher digits. Empty input, a foreign character and a value above `max` all give nullopt.
std::optional<std::uint64_t> parse_digits(std::string_view digits, int radix, std::uint64_t max) {
    if (digits.empty()) return std::nullopt;
    const auto base = static_cast<std::uint64_t>(radix);
    std::uint64_t value = 0;
    for (char c : digits) {
        const int d = digit_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(d);
        // value * base + digit <= max, asked without overflowing.
        if (digit > max || value > (max - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
    // Drops one plus at most; a lone `+` leaves nothing and a second sign is no digit, so
    // `parse_digits` refuses both.
    if (s.starts_with('+')) s.remove_prefix(1);
    return parse_digits(s, 10, max);
}

}  // namespace tolvo::text
