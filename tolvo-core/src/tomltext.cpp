/*
 * Spells keys and strings for TOML output; a key that cannot stand bare gets the same quoting and
 * escaping as a string value.
 */
#include "tomltext.hpp"

#include <fmt/core.h>

namespace tolvo::tomltext {

bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string key(std::string_view k) { return is_bare_key(k) ? std::string(k) : basic_string(k); }

std::string basic_string(std::string_view value) {
    std::string out = "\"";
    // Unsigned, so UTF-8 bytes from 0x80 up are copied as they are; where char is signed they
    // would be negative and pass the c < 0x20 test.
    for (unsigned char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace tolvo::tomltext
