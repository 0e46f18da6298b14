#pragma once
// The one JSON writer and the one strict JSON reader of tolvo.
//
// Every record the system writes is built as a `json::Value` (objects keep the order their
// members were added in) and rendered by `json::dump`, which writes floats as the shortest
// text that reads back as the same double (0.0, 0.00004, 1e-7, 1e16, 1000000000000000.0),
// non-finite floats as null, and strings with the short escapes, `\u00XX` for other control
// characters and everything else unchanged. Invalid UTF-8 handed to the writer is written
// with U+FFFD in place of each bad sequence, so the output is always valid JSON.
//
// Every JSON text the system reads goes through `json::parse`: exactly one value, white
// space around it allowed and nothing else, duplicate object keys refused (unless asked to
// keep them), nesting limited. Errors name the problem and its line and column.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace tolvo::json {

/// A reader failure: the text is not JSON, or not the JSON shape the caller expected.
/// The message ends in " at line L column C" when a position is known.
class ParseError : public Error {
public:
    using Error::Error;
};

enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

/// Where a parsed value ends in its source text (1-based line, column of its last character).
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool known() const { return line != 0; }
};

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

/// A JSON value. Integers keep their sign class: a parsed negative integer is `Int`, a
/// non-negative one `UInt`; a number with a fraction or exponent (or out of 64-bit range) is
/// `Float`. Objects are member lists in order; a parse that keeps duplicate keys keeps them all.
class Value {
public:
    Value() : v_(nullptr) {}
    Value(std::nullptr_t) : v_(nullptr) {}
    Value(bool b) : v_(b) {}
    Value(int i) : Value(static_cast<long long>(i)) {}
    Value(long i) : Value(static_cast<long long>(i)) {}
    Value(long long i);
    Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
    Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
    Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    /// An empty object / array.
    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }
    /// An array of strings.
    static Value strings(const std::vector<std::string>& items);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_number() const { return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::Float; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    /// Typed access; each throws ParseError "invalid type: {what this is}, expected {...}"
    /// with this value's position when the kind does not fit.
    bool as_bool() const;
    const std::string& as_string() const;
    /// Any number as a double.
    double as_double() const;
    /// An integer that fits; rejects fractions, exponents and out-of-range values.
    std::int64_t as_i64() const;
    std::uint64_t as_u64() const;
    std::uint32_t as_u32() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    /// The first member named `key` of an object, or nullptr (also when this is no object).
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);

    /// Object: replaces the first member named `key` or appends it; returns the stored value.
    /// Turns a null into an empty object first.
    Value& set(std::string_view key, Value v);
    /// Array: appends `v`. Turns a null into an empty array first.
    Value& push(Value v);

    /// Sorts object members by the bytes of their keys (stable), in nested values too.
    void sort_keys();

    /// A short description for messages: "null", "boolean `true`", "integer `5`",
    /// "floating point `1.5`", "string \"x\"", "sequence", "map".
    std::string describe() const;

    /// Where the value ended in the parsed text (unknown for built values).
    Position position() const { return pos_; }
    void set_position(Position p) { pos_ = p; }

    /// A ParseError "{message} at line L column C" at this value's position.
    ParseError error(std::string_view message) const;
    /// The invalid-type error for this value.
    ParseError type_error(std::string_view expected) const;

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
    Position pos_;
};

enum class Style {
    /// Two-space indentation, one member per line, no newline after the last brace.
    Pretty,
    /// No white space between tokens.
    Compact,
};

/// The JSON text of `v`.
std::string dump(const Value& v, Style style = Style::Compact);

/// Appends the quoted, escaped form of `s` (invalid UTF-8 replaced by U+FFFD).
void append_quoted(std::string& out, std::string_view s);
/// The quoted, escaped form of `s`.
std::string quote(std::string_view s);
/// A float as the writer writes it: shortest round-trip digits, plain notation for
/// 1e-5 <= |x| < 1e16 (and zero) with at least one fraction digit, else `<digits>e<exp>`;
/// "null" when not finite.
std::string format_double(double x);

struct ParseOptions {
    /// Keep every member of an object whose key repeats instead of refusing it.
    bool allow_duplicate_keys = false;
    /// Deepest nesting of arrays and objects accepted.
    std::size_t max_depth = 128;
};

/// Parses `text` as exactly one JSON value. Throws ParseError on a syntax error, empty or
/// cut-off text, trailing characters, a duplicate key, nesting past the limit or a number
/// out of range; the message names the problem and its line and column.
Value parse(std::string_view text, const ParseOptions& options = {});

/// Line and column (1-based; column counts bytes) of byte `offset` in `text`.
Position position_of(std::string_view text, std::size_t offset);

}  // namespace tolvo::json
