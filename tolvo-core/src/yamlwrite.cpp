// Scalar forms of the task front matter. Every byte is fixed by the task file format: a
// person edits these files by hand and diffs them, so the writer must be predictable.
#include "yamlwrite.hpp"

#include <cmath>
#include <cstdlib>
#include <fmt/core.h>

#include "text.hpp"

namespace tolvo::yamlwrite {
namespace {

__extension__ typedef unsigned __int128 u128;

// True when `digits` is a non-empty run of `radix` digits whose value is at most `max`. The
// range is 128 bits wide, past what text::parse_digits reads.
bool digits_fit(std::string_view digits, int radix, u128 max) {
    if (digits.empty()) return false;
    u128 value = 0;
    for (char c : digits) {
        const int digit = text::digit_value(c);
        if (digit < 0 || digit >= radix) return false;
        const auto d = static_cast<u128>(digit);
        if (value > (max - d) / static_cast<u128>(radix)) return false;
        value = value * static_cast<u128>(radix) + d;
    }
    return true;
}

// An integer a YAML reader would take as a number: optional sign, then decimal digits or a
// 0x/0o/0b prefixed run, fitting a signed or unsigned 128-bit integer.
bool is_integer(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    const u128 max = negative ? (static_cast<u128>(1) << 127) : ~static_cast<u128>(0);
    if (s.size() > 2 && s[0] == '0') {
        if (s[1] == 'x') return digits_fit(s.substr(2), 16, max);
        if (s[1] == 'o') return digits_fit(s.substr(2), 8, max);
        if (s[1] == 'b') return digits_fit(s.substr(2), 2, max);
    }
    return digits_fit(s, 10, max);
}

std::size_t count_digits(std::string_view s, std::size_t i) {
    std::size_t n = 0;
    while (i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') ++n;
    return n;
}

// A decimal number with a finite double value: 1.5, .5, 1., 1e3, -2.0E-4.
bool is_float(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t int_digits = count_digits(s, i);
    i += int_digits;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        frac_digits = count_digits(s, i);
        i += frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t exp_digits = count_digits(s, i);
        if (exp_digits == 0) return false;
        i += exp_digits;
    }
    if (i != s.size()) return false;
    const std::string copy(s);
    return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

bool is_special_float(std::string_view s) {
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return s == ".inf" || s == ".Inf" || s == ".INF";
}

bool is_zero_padded(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.size() < 2 || s[0] != '0') return false;
    return count_digits(s, 0) == s.size();
}

bool is_printable(char32_t c) {
    return c == U'\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

// U+2028 and U+2029 are printable but some readers take them as line breaks; they are only
// written escaped, inside double quotes, so every reader gives them back unchanged.
bool is_unicode_break(char32_t c) { return c == 0x2028 || c == 0x2029; }

struct Scan {
    bool non_printable = false;
    bool unicode_break = false;
    bool line_feed = false;
};

Scan scan(std::string_view s) {
    Scan r;
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = text::next_code_point(s, pos);
        if (c == U'\n') r.line_feed = true;
        if (!is_printable(c)) r.non_printable = true;
        if (is_unicode_break(c)) r.unicode_break = true;
    }
    return r;
}

bool can_be_plain(std::string_view s) {
    if (s.front() == ' ' || s.back() == ' ') return false;
    static constexpr std::string_view indicators = "#,[]{}&*!|>'\"%@`";
    if (indicators.find(s.front()) != std::string_view::npos) return false;
    if ((s[0] == '-' || s[0] == '?' || s[0] == ':') && (s.size() == 1 || s[1] == ' ')) return false;
    if (s.starts_with("---") || s.starts_with("...")) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) return false;
        if (s[i] == '#' && i > 0 && s[i - 1] == ' ') return false;
    }
    return true;
}

void append_single_quoted(std::string& out, std::string_view s) {
    out += '\'';
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
}

void append_escape(std::string& out, char32_t c) {
    switch (c) {
    case 0x00: out += "\\0"; return;
    case 0x07: out += "\\a"; return;
    case 0x08: out += "\\b"; return;
    case 0x09: out += "\\t"; return;
    case 0x0A: out += "\\n"; return;
    case 0x0B: out += "\\v"; return;
    case 0x0C: out += "\\f"; return;
    case 0x0D: out += "\\r"; return;
    case 0x1B: out += "\\e"; return;
    case 0x85: out += "\\N"; return;
    case 0x2028: out += "\\L"; return;
    case 0x2029: out += "\\P"; return;
    default: break;
    }
    const auto v = static_cast<unsigned>(c);
    if (v <= 0xFF) out += fmt::format("\\x{:02X}", v);
    else if (v <= 0xFFFF) out += fmt::format("\\u{:04X}", v);
    else out += fmt::format("\\U{:08X}", v);
}

void append_double_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point(s, pos);
        if (c == U'\\') out += "\\\\";
        else if (c == U'"') out += "\\\"";
        else if (c == U'\n' || !is_printable(c) || c == 0xFEFF || is_unicode_break(c)) append_escape(out, c);
        else out.append(s.substr(start, pos - start));
    }
    out += '"';
}

void append_literal(std::string& out, std::string_view s) {
    out += '|';
    if (s.front() == ' ' || s.front() == '\n') out += '2';
    if (s.back() != '\n') out += '-';
    else if (s.size() >= 2 && s[s.size() - 2] == '\n') out += '+';
    out += '\n';
    // Every line of the text, the last one without its own line feed (one is added).
    std::string_view rest = s;
    if (rest.back() == '\n') rest.remove_suffix(1);
    for (const std::string_view line : text::split(rest, '\n')) {
        if (!line.empty()) {
            out += "  ";
            out.append(line);
        }
        out += '\n';
    }
}

void append_scalar_nl(std::string& out, std::string_view s) {
    const Scan sc = scan(s);
    if (sc.line_feed) {
        // A lone line feed as a literal block ("|2" and an empty line) reads back as the
        // empty text, so it goes in double quotes like the texts a block cannot hold.
        if (sc.non_printable || sc.unicode_break || s.back() == ' ' || s.find(" \n") != std::string_view::npos ||
            s == "\n") {
            append_double_quoted(out, s);
            out += '\n';
        } else {
            append_literal(out, s);
        }
        return;
    }
    if (needs_quotes(s)) append_single_quoted(out, s);
    else if (!sc.non_printable && !sc.unicode_break && can_be_plain(s)) out.append(s);
    else if (!sc.non_printable && !sc.unicode_break) append_single_quoted(out, s);
    else append_double_quoted(out, s);
    out += '\n';
}

}  // namespace

bool needs_quotes(std::string_view s) {
    if (s.empty()) return true;
    if (s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return true;
    return is_integer(s) || is_float(s) || is_special_float(s) || is_zero_padded(s);
}

void append_scalar(std::string& out, std::string_view s) {
    if (text::is_utf8(s)) append_scalar_nl(out, s);
    else append_scalar_nl(out, text::lossy(s));
}

std::string scalar(std::string_view s) {
    std::string out;
    append_scalar(out, s);
    out.pop_back();
    return out;
}

}  // namespace tolvo::yamlwrite
