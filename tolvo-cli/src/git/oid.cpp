/*
 * Converts object ids between 20 raw bytes and 40 hexadecimal digits; malformed text comes back
 * from parse as none, which parse_sha turns into an error quoting the text.
 */
#include "git/oid.hpp"

#include <fmt/core.h>

#include "error.hpp"
#include "text.hpp"

namespace tolvo::git {

std::string Oid::hex() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(40, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    return out;
}

std::optional<Oid> Oid::parse(std::string_view text) {
    if (text.size() != 40) return std::nullopt;
    Oid out;
    for (std::size_t i = 0; i < 20; ++i) {
        const int hi = text::digit_value(text[2 * i]);
        const int lo = text::digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The high digit comes first: "4b" gives 4 * 16 + 11 = 75, which hex() splits back into 4
        // and 11.
        out.bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return out;
}

bool Oid::is_zero() const noexcept {
    for (unsigned char b : bytes)
        if (b != 0) return false;
    return true;
}

bool Oid::is_empty_tree() const noexcept {
    // Parsed once, on the first call; the unchecked dereference relies on the literal being 40
    // valid digits.
    static const Oid empty = *parse("4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    return *this == empty;
}

Oid parse_sha(std::string_view text) {
    if (auto id = Oid::parse(text)) return *id;
    throw Error(fmt::format("`{}` is not a sha", text));
}

}  // namespace tolvo::git
