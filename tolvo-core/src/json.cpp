/*
 * Builds, renders and reads JSON values held in one tagged Value type. Writing runs from dump into
 * dump_value, which recurses through the array and object writers and appends to one string passed
 * by reference. Reading runs through parse: FastReader goes first, and if it gives up, the
 * nlohmann SAX parser starts again from the first byte and feeds its events to Builder, while
 * CountingIterator keeps the line and column in a shared Cursor. Both readers must give equal
 * values and positions and apply the same depth and duplicate-key rules, so a change to one needs
 * the matching change in the other.
 */
#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "text.hpp"

namespace tolvo::json {

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(long long i) {
    // Int is left holding negative numbers only. Equality compares the stored alternative as well
    // as the number, so a built 5 has to be a UInt to equal a parsed 5.
    if (i >= 0) {
        v_ = static_cast<std::uint64_t>(i);
    } else {
        v_ = static_cast<std::int64_t>(i);
    }
}

Value Value::strings(const std::vector<std::string>& items) {
    Array a;
    a.reserve(items.size());
    for (const auto& s : items) a.emplace_back(s);
    return Value(std::move(a));
}

// Returns the error and leaves the throw to the caller, so callers can write `throw v.error(...)`
// and the compiler sees that the path ends.
ParseError Value::error(std::string_view message) const {
    if (!pos_.known()) return ParseError(std::string(message));
    return ParseError(fmt::format("{} at line {} column {}", message, pos_.line, pos_.column));
}

ParseError Value::type_error(std::string_view expected) const {
    return error(fmt::format("invalid type: {}, expected {}", describe(), expected));
}

std::string Value::describe() const {
    // kind() is the variant's index cast to Kind, so the enumerators and the alternatives of v_
    // must stay in the same order, or std::get here would throw on a mismatch.
    switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", std::get<bool>(v_) ? "true" : "false");
    case Kind::Int: return fmt::format("integer `{}`", std::get<std::int64_t>(v_));
    case Kind::UInt: return fmt::format("integer `{}`", std::get<std::uint64_t>(v_));
    case Kind::Float: return fmt::format("floating point `{}`", format_double(std::get<double>(v_)));
    case Kind::String: return fmt::format("string {}", quote(std::get<std::string>(v_)));
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return "value";
}

bool Value::as_bool() const {
    if (!is_bool()) throw type_error("a boolean");
    return std::get<bool>(v_);
}

const std::string& Value::as_string() const {
    if (!is_string()) throw type_error("a string");
    return std::get<std::string>(v_);
}

double Value::as_double() const {
    switch (kind()) {
    // Integers beyond 2^53 may round: 9007199254740993 comes back as 9007199254740992.
    case Kind::Int: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::UInt: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Kind::Float: return std::get<double>(v_);
    default: throw type_error("f64");
    }
}

std::int64_t Value::as_i64() const {
    if (kind() == Kind::Int) return std::get<std::int64_t>(v_);
    if (kind() == Kind::UInt) {
        auto u = std::get<std::uint64_t>(v_);
        // Non-negative integers are stored as UInt, so an ordinary 5 takes this path and is
        // narrowed. 9223372036854775807 passes, while 9223372036854775808 is refused as a bad
        // value, not as a bad type.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw error(fmt::format("invalid value: integer `{}`, expected i64", u));
        }
        return static_cast<std::int64_t>(u);
    }
    throw type_error("i64");
}

std::uint64_t Value::as_u64() const {
    if (kind() == Kind::UInt) return std::get<std::uint64_t>(v_);
    if (kind() == Kind::Int) {
        auto i = std::get<std::int64_t>(v_);
        if (i < 0) throw error(fmt::format("invalid value: integer `{}`, expected u64", i));
        return static_cast<std::uint64_t>(i);
    }
    throw type_error("u64");
}

std::uint32_t Value::as_u32() const {
    if (kind() == Kind::Int || kind() == Kind::UInt) {
        bool negative = kind() == Kind::Int && std::get<std::int64_t>(v_) < 0;
        // The kind is tested before each std::get, which would throw on the wrong alternative.
        // 4294967295 passes and 4294967296 is refused, so the cast below loses no bits.
        if (negative || (kind() == Kind::UInt && std::get<std::uint64_t>(v_) > 0xFFFFFFFFull)) {
            throw error(fmt::format("invalid value: {}, expected u32", describe()));
        }
        return static_cast<std::uint32_t>(as_u64());
    }
    throw type_error("u32");
}

const Array& Value::as_array() const {
    if (!is_array()) throw type_error("a sequence");
    return std::get<Array>(v_);
}

Array& Value::as_array() {
    if (!is_array()) throw type_error("a sequence");
    return std::get<Array>(v_);
}

const Object& Value::as_object() const {
    if (!is_object()) throw type_error("a map");
    return std::get<Object>(v_);
}

Object& Value::as_object() {
    if (!is_object()) throw type_error("a map");
    return std::get<Object>(v_);
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : std::get<Object>(v_)) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Shares the const search. Casting const away is allowed because this overload runs only on a
// non-const object.
Value* Value::find(std::string_view key) { return const_cast<Value*>(static_cast<const Value&>(*this).find(key)); }

// Keeps the member's place in the order when the key exists; with repeated keys the later ones
// stay untouched. The returned reference lasts only until the member list grows again. A value
// that is neither null nor an object throws the invalid-type error.
Value& Value::set(std::string_view key, Value v) {
    if (is_null()) v_ = Object{};
    auto& obj = as_object();
    for (auto& [k, existing] : obj) {
        if (k == key) {
            existing = std::move(v);
            return existing;
        }
    }
    obj.emplace_back(std::string(key), std::move(v));
    return obj.back().second;
}

// Taking `v` by value means an element of this same array can be pushed: it is copied before the
// array grows. The returned reference goes stale when a later push reallocates.
Value& Value::push(Value v) {
    if (is_null()) v_ = Array{};
    auto& arr = as_array();
    arr.push_back(std::move(v));
    return arr.back();
}

void Value::sort_keys() {
    if (is_array()) {
        for (auto& item : std::get<Array>(v_)) item.sort_keys();
    } else if (is_object()) {
        auto& obj = std::get<Object>(v_);
        // Stability matters when duplicate keys were kept: they stay in their relative order, so
        // find still returns the same member after sorting. Arrays keep their element order and
        // only their contents are sorted.
        std::stable_sort(obj.begin(), obj.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
        for (auto& m : obj) m.second.sort_keys();
    }
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes one byte below 0x80; append_quoted handles the longer sequences itself.
void append_escaped_ascii(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
    }
    if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    } else {
        out += static_cast<char>(c);
    }
}

template <class T>
void append_integer(std::string& out, T v) {
    // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so to_chars cannot run out of room and its error code needs no test.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Declared ahead because the array and object writers call it for their items and it calls them in
// turn.
void dump_value(std::string& out, const Value& v, Style style, std::size_t indent);

void newline(std::string& out, std::size_t indent) {
    out += '\n';
    out.append(indent, ' ');
}

// `indent` is the depth in spaces of the line that holds the opening bracket: items go two deeper
// and the closing bracket returns to it. An empty array stays on one line in both styles.
void dump_array(std::string& out, const Array& arr, Style style, std::size_t indent) {
    if (arr.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : arr) {
        if (!first) out += ',';
        first = false;
        if (style == Style::Pretty) newline(out, indent + 2);
        dump_value(out, item, style, indent + 2);
    }
    if (style == Style::Pretty) newline(out, indent);
    out += ']';
}

// With {"a":[1]} in Pretty style, the key is indented by 2, the 1 by 4, the inner bracket closes
// at 2 and the outer brace at 0. Members come out in stored order, repeated keys included.
void dump_object(std::string& out, const Object& obj, Style style, std::size_t indent) {
    if (obj.empty()) {
        out += "{}";
        return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, item] : obj) {
        if (!first) out += ',';
        first = false;
        if (style == Style::Pretty) newline(out, indent + 2);
        append_quoted(out, key);
        out += style == Style::Pretty ? ": " : ":";
        dump_value(out, item, style, indent + 2);
    }
    if (style == Style::Pretty) newline(out, indent);
    out += '}';
}

void dump_value(std::string& out, const Value& v, Style style, std::size_t indent) {
    // Each accessor is called only for its own kind, so none of them throws here.
    switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::Int: append_integer(out, v.as_i64()); return;
    case Kind::UInt: append_integer(out, v.as_u64()); return;
    case Kind::Float: out += format_double(v.as_double()); return;
    case Kind::String: append_quoted(out, v.as_string()); return;
    case Kind::Array: dump_array(out, v.as_array(), style, indent); return;
    case Kind::Object: dump_object(out, v.as_object(), style, indent); return;
    }
}

}  // namespace

// Appends to what `out` already holds, so the writers can build a whole document in one string.
// ASCII bytes go through the escaper one at a time; a longer sequence is decoded only to find its
// length and then copied as a unit.
void append_quoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            append_escaped_ascii(out, c);
            ++pos;
            continue;
        }
        std::size_t start = pos;
        char32_t cp = text::next_code_point(s, pos);
        // A genuine U+FFFD in the input is three bytes long, so the one-byte step is what tells a
        // bad byte from it.
        if (cp == 0xFFFD && pos - start == 1) {
            out += "\xEF\xBF\xBD";  // an invalid byte: never let it into the output
        } else {
            out.append(s.substr(start, pos - start));
        }
    }
    out += '"';
}

std::string quote(std::string_view s) {
    std::string out;
    append_quoted(out, s);
    return out;
}

std::string format_double(double x) {
    // JSON has no text for infinity or NaN. Reading the output back therefore gives a null value,
    // not a number.
    if (!std::isfinite(x)) return "null";
    // Both zeros compare equal to 0, so the sign has to come from signbit. Zero is also below the
    // plain-notation range tested further down and would otherwise be written with an exponent.
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";

    const text::ShortestDecimal dec = text::shortest_decimal(x);
    const std::string& digits = dec.digits;
    const bool negative = dec.negative;
    // `dec.point` counts the digits before the decimal point, while the exponent form has exactly
    // one, hence the difference of one. For 1234.5 the digits are 12345, the point is 4 and the
    // exponent is 3.
    const int exp = dec.point - 1;

    std::string out = negative ? "-" : "";
    double ax = std::fabs(x);
    auto n = static_cast<int>(digits.size());
    if (ax >= 1e-5 && ax < 1e16) {
        int point = exp + 1;  // digits before the decimal point
        // Purely fractional: 0.00004 has digits 4 and point -4, so four zeros go between "0." and
        // the 4.
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= n) {
            // No fraction digits: 1e15 has digits 1 and point 16, so 15 zeros are added. The
            // closing ".0" makes the text read back as a Float and not as an integer.
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: 12345 with point 4 splits into 1234 and 5.
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
    } else {
        // A single digit gets no decimal point, so 1e16 stays "1e16", while digits 15 with
        // exponent -7 give "1.5e-7". The exponent alone is enough to make both read back as Float.
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        append_integer(out, exp);
    }
    return out;
}

std::string dump(const Value& v, Style style) {
    std::string out;
    dump_value(out, v, style, 0);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

Position position_of(std::string_view text, std::size_t offset) {
    Position p{1, 0};
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

namespace {

// What the lexer has consumed so far, kept up to date by the iterator it reads through, so
// that the builder knows where each value ended.
struct Cursor {
    // Column 0 means nothing on this line has been consumed yet; the first byte moves it to 1.
    std::uint32_t line = 1;
    std::uint32_t column = 0;
};

// Walks the text while updating a Cursor shared by every copy of the iterator. It is declared
// single-pass because a second walk from a saved copy would count the same bytes twice. Only the
// pointers are compared, so the end iterator never touches the cursor.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, Cursor* cursor) : p_(p), cursor_(cursor) {}

    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        // The byte must be examined before the pointer moves on, since the count describes what
        // has been consumed.
        if (*p_ == '\n') {
            ++cursor_->line;
            cursor_->column = 0;
        } else {
            ++cursor_->column;
        }
        ++p_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }
    friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return a.p_ != b.p_; }

private:
    const char* p_ = nullptr;
    Cursor* cursor_ = nullptr;
};

// Receives the parser's events and assembles the Value. Open containers wait on stack_; a finished
// value goes into the innermost one, or becomes the root when none is open. It keeps references to
// the cursor and the options, so both must outlive it.
class Builder {
public:
    Builder(const Cursor& cursor, const ParseOptions& options) : cursor_(cursor), options_(options) {}

    bool null() { return add(Value(nullptr)); }
    bool boolean(bool b) { return add(Value(b)); }
    bool number_integer(std::int64_t i) { return add(Value(static_cast<long long>(i))); }
    bool number_unsigned(std::uint64_t u) { return add(Value(static_cast<unsigned long long>(u))); }
    bool number_float(double d, const std::string&) {
        if (!std::isfinite(d)) throw error_here("number out of range");
        return add(Value(d));
    }
    bool string(std::string& s) { return add(Value(std::move(s))); }
    // The SAX interface requires this handler, though JSON text has no binary form.
    bool binary(std::vector<std::uint8_t>&) { throw error_here("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        Frame& top = stack_.back();
        // The set stores its own copy, so `k` can still be moved into the frame afterwards. When
        // duplicates are allowed the set stays empty and costs nothing.
        if (!options_.allow_duplicate_keys && !top.keys.insert(k).second) {
            throw error_here(fmt::format("duplicate key `{}`", k));
        }
        top.key = std::move(k);
        return true;
    }

    // A template because nlohmann reports syntax errors and out-of-range numbers with different
    // exception classes.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        // Once the root value is complete, the parser only looks for the end of the text, so a
        // failure now means that something follows the value.
        if (done_) throw error_here("trailing characters");
        // nlohmann's text is "[json.exception.parse_error.N] parse error at line L, column C: what";
        // keep the "what" and give the position our way.
        std::string_view what = ex.what();
        if (auto bracket = what.find("] "); !what.empty() && what.front() == '[' && bracket != std::string_view::npos) {
            what.remove_prefix(bracket + 2);
        }
        if (what.starts_with("parse error")) {
            if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        }
        throw error_here(what);
    }

    Value take() { return std::move(root_); }

private:
    // One open container. `key` holds the name waiting for its value and `keys` the names already
    // met; arrays use neither.
    struct Frame {
        Value container;
        std::string key;
        std::unordered_set<std::string> keys;
    };

    // The lexer reads one character past a number to find its end, so a number's position includes
    // that character: in [12,3] the 12 is placed at column 4, not 3.
    Position here() const { return Position{cursor_.line, cursor_.column}; }

    ParseError error_here(std::string_view message) const {
        return ParseError(fmt::format("{} at line {} column {}", message, cursor_.line, cursor_.column));
    }

    bool open(Value container) {
        // With a limit of 128, the 128th nested container opens and the 129th is refused.
        // FastReader counts its depth to the same boundary.
        if (stack_.size() >= options_.max_depth) throw error_here("recursion limit exceeded");
        stack_.push_back(Frame{std::move(container), {}, {}});
        return true;
    }

    bool close() {
        // The frame must be popped before add runs, or the container would be added to itself
        // instead of its parent.
        Value v = std::move(stack_.back().container);
        stack_.pop_back();
        return add(std::move(v));
    }

    bool add(Value v) {
        // Containers arrive here only when they close, so their position is that of the closing
        // bracket.
        v.set_position(here());
        if (stack_.empty()) {
            root_ = std::move(v);
            done_ = true;
        } else if (Frame& top = stack_.back(); top.container.is_array()) {
            top.container.as_array().push_back(std::move(v));
        } else {
            top.container.as_object().emplace_back(std::move(top.key), std::move(v));
        }
        return true;
    }

    const Cursor& cursor_;
    const ParseOptions& options_;
    std::vector<Frame> stack_;
    Value root_;
    bool done_ = false;
};

}  // namespace

namespace {

// Keys are compared pair by pair up to this many members; a larger object is checked once
// whole, sorted, so an object of many members costs n log n and not n squared.
constexpr std::size_t kPairwiseKeys = 16;

/// Whether two members of `members` share a key.
bool repeats_a_key(const Object& members) {
    // The views point into the members' own keys, so sorting them copies no text and leaves the
    // member order alone. Equal keys end up side by side.
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    for (const Member& m : members) keys.emplace_back(m.first);
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// The reader's fast path: a plain recursive descent over the contiguous text that accepts
// exactly what the strict reader accepts and gives the same values and positions. It gives
// up (nullopt) at the first thing it does not like; the strict reader then reads the text
// again and reports the fault in its own words, so messages never depend on which path ran.
class FastReader {
public:
    FastReader(std::string_view text, const ParseOptions& options)
        : p_(text.data()), end_(text.data() + text.size()), begin_(text.data()), options_(options) {}

    std::optional<Value> read() {
        skip_space();
        Value v;
        if (!value(v, 0)) return std::nullopt;
        skip_space();
        // Anything left after the value and its white space makes the fast path give up.
        if (p_ != end_) return std::nullopt;
        return v;
    }

private:
    // The strict reader's position after consuming up to `consumed`: its lexer reads one
    // character past a number, and a line feed read that way already counts as a new line.
    Position at(const char* consumed) const {
        if (consumed > begin_ && consumed[-1] == '\n') return Position{line_ + 1, 0};
        return Position{line_, static_cast<std::uint32_t>(consumed - line_start_)};
    }

    // The only place where lines are counted. That is enough because a raw line feed inside a
    // string is refused and no other token can contain one.
    void skip_space() {
        while (p_ != end_) {
            const char c = *p_;
            if (c == '\n') {
                ++line_;
                line_start_ = p_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++p_;
        }
    }

    bool literal(std::string_view word) {
        // The length is tested first so the comparison never reads past the end. In "truex" the
        // word matches, and the caller then fails on the x.
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    bool value(Value& out, std::size_t depth) {
        if (p_ == end_) return false;
        // Objects, arrays and numbers set their own positions and return directly; the cases that
        // break share the one set after the switch. Any unexpected character falls to number,
        // which rejects it.
        switch (*p_) {
        case '{': return object(out, depth);
        case '[': return array(out, depth);
        case '"': {
            std::string s;
            if (!string(s)) return false;
            out = Value(std::move(s));
            break;
        }
        case 't':
            if (!literal("true")) return false;
            out = Value(true);
            break;
        case 'f':
            if (!literal("false")) return false;
            out = Value(false);
            break;
        case 'n':
            if (!literal("null")) return false;
            out = Value(nullptr);
            break;
        default: return number(out);
        }
        out.set_position(at(p_));
        return true;
    }

    bool object(Value& out, std::size_t depth) {
        // Besides matching Builder's limit, this bounds the recursion between value, object and
        // array.
        if (depth >= options_.max_depth) return false;
        ++p_;
        Object members;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
        } else {
            while (true) {
                skip_space();
                // Also what rejects a trailing comma: after {"a":1, the next token has to be
                // another key.
                if (p_ == end_ || *p_ != '"') return false;
                std::string key;
                if (!string(key)) return false;
                // The key is compared before its value is read, so a repeat costs no further
                // parsing.
                if (!options_.allow_duplicate_keys && members.size() < kPairwiseKeys) {
                    for (const Member& m : members)
                        if (m.first == key) return false;
                }
                skip_space();
                if (p_ == end_ || *p_ != ':') return false;
                ++p_;
                skip_space();
                Value v;
                if (!value(v, depth + 1)) return false;
                members.emplace_back(std::move(key), std::move(v));
                skip_space();
                if (p_ == end_) return false;
                if (*p_ == ',') {
                    ++p_;
                    continue;
                }
                if (*p_ != '}') return false;
                ++p_;
                break;
            }
        }
        // An object of exactly 16 members has already been compared pair by pair. From the 17th
        // key on nothing was compared, so the whole list is checked here.
        if (!options_.allow_duplicate_keys && members.size() > kPairwiseKeys && repeats_a_key(members)) return false;
        out = Value(std::move(members));
        out.set_position(at(p_));
        return true;
    }

    bool array(Value& out, std::size_t depth) {
        if (depth >= options_.max_depth) return false;
        ++p_;
        Array items;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
        } else {
            while (true) {
                skip_space();
                Value v;
                // Rejects a trailing comma as well, because a closing bracket cannot start a
                // value.
                if (!value(v, depth + 1)) return false;
                items.push_back(std::move(v));
                skip_space();
                if (p_ == end_) return false;
                if (*p_ == ',') {
                    ++p_;
                    continue;
                }
                if (*p_ != ']') return false;
                ++p_;
                break;
            }
        }
        out = Value(std::move(items));
        out.set_position(at(p_));
        return true;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the grammar with a local pointer first and converts afterwards, since from_chars
    // alone would accept forms JSON forbids, such as "1.". p_ moves only on success.
    bool number(Value& out) {
        const char* start = p_;
        const char* q = p_;
        const bool negative = q != end_ && *q == '-';
        if (negative) ++q;
        if (q == end_ || !is_digit(*q)) return false;
        if (*q == '0') {
            ++q;
        } else {
            while (q != end_ && is_digit(*q)) ++q;
        }
        bool integral = true;
        if (q != end_ && *q == '.') {
            integral = false;
            ++q;
            if (q == end_ || !is_digit(*q)) return false;
            while (q != end_ && is_digit(*q)) ++q;
        }
        if (q != end_ && (*q == 'e' || *q == 'E')) {
            integral = false;
            ++q;
            if (q != end_ && (*q == '+' || *q == '-')) ++q;
            if (q == end_ || !is_digit(*q)) return false;
            while (q != end_ && is_digit(*q)) ++q;
        }
        // A digit right after a leading zero is a second token to the strict reader.
        if (q != end_ && (is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E' || *q == '-' || *q == '+')) return false;
        bool done = false;
        if (integral) {
            // The text -0 converts to 0, which the constructor stores as a UInt; -0.0 is not
            // integral and keeps its sign as a Float.
            if (negative) {
                std::int64_t i = 0;
                const auto r = std::from_chars(start, q, i);
                if (r.ec == std::errc() && r.ptr == q) {
                    out = Value(static_cast<long long>(i));
                    done = true;
                }
            } else {
                std::uint64_t u = 0;
                const auto r = std::from_chars(start, q, u);
                if (r.ec == std::errc() && r.ptr == q) {
                    out = Value(static_cast<unsigned long long>(u));
                    done = true;
                }
            }
        }
        // Reached by fractions, exponents and integers too large for 64 bits: 18446744073709551616
        // becomes a Float.
        if (!done) {
            double d = 0;
            const auto r = std::from_chars(start, q, d);
            // from_chars reports both overflow and underflow as out of range, so such numbers are
            // left to the strict reader to decide.
            if (r.ec != std::errc() || r.ptr != q || !std::isfinite(d)) return false;
            out = Value(d);
        }
        p_ = q;
        // Adds the one character the strict lexer reads past a number, except at the end of the
        // text, where there is none to consume.
        out.set_position(at(q == end_ ? q : q + 1));
        return true;
    }

    bool hex4(const char*& q, char32_t& cp) const {
        if (end_ - q < 4) return false;
        const std::optional<std::uint64_t> value = text::parse_digits(std::string_view(q, 4), 16);
        if (!value) return false;
        cp = static_cast<char32_t>(*value);
        q += 4;
        return true;
    }

    // Checks one UTF-8 sequence starting at `q` (a byte of 0x80 or more) and steps over it.
    bool utf8(const char*& q) const {
        const auto b0 = static_cast<unsigned char>(*q);
        int need = 0;
        // Continuation bytes normally span 0x80 to 0xBF; `lo` and `hi` narrow the first one only,
        // where certain lead bytes need it.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
        else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            // 0xE0 and 0xF0 raise the lower bound to refuse overlong forms. 0xED lowers the upper
            // bound to refuse surrogates, and 0xF4 does so to stop at U+10FFFF.
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The lead byte counts too, so need + 1 bytes must remain.
        if (end_ - q <= need) return false;
        for (int i = 1; i <= need; ++i) {
            const auto b = static_cast<unsigned char>(q[i]);
            if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
        }
        q += need + 1;
        return true;
    }

    // Expects p_ on the opening quote and leaves it just past the closing one.
    bool string(std::string& out) {
        const char* q = p_ + 1;
        while (true) {
            // Plain text is gathered as a run and appended in one go; only escapes are added piece
            // by piece.
            const char* run = q;
            while (q != end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) {
                if (static_cast<unsigned char>(*q) >= 0x80) {
                    if (!utf8(q)) return false;
                } else {
                    ++q;
                }
            }
            out.append(run, q);
            if (q == end_) return false;
            if (*q == '"') break;
            if (*q != '\\') return false;  // a raw control character
            if (++q == end_) return false;
            switch (*q++) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                char32_t cp = 0;
                if (!hex4(q, cp)) return false;
                // A low surrogate may only follow a high one, so it is refused when it comes
                // first.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    char32_t low = 0;
                    if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u') return false;
                    q += 2;
                    if (!hex4(q, low) || low < 0xDC00 || low > 0xDFFF) return false;
                    // Joins the pair into one code point: D83D and DE00 give 0x10000 + 0xF400 +
                    // 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                text::append_utf8(out, cp);
                break;
            }
            default: return false;
            }
        }
        p_ = q + 1;
        return true;
    }

    const char* p_;
    const char* end_;
    const char* begin_;
    const ParseOptions& options_;
    std::uint32_t line_ = 1;
    // Must stay declared after begin_, because members are initialised in declaration order.
    const char* line_start_ = begin_;
};

}  // namespace

Value parse(std::string_view text, const ParseOptions& options) {
    // Invalid text is read twice, but text the fast path accepts never reaches the SAX parser.
    if (auto fast = FastReader(text, options).read()) return std::move(*fast);
    Cursor cursor;
    Builder builder(cursor, options);
    CountingIterator first(text.data(), &cursor);
    CountingIterator last(text.data() + text.size(), &cursor);
    // The flags demand that the whole text is used and refuse comments. The returned bool is
    // ignored because Builder throws on every failure instead of returning false.
    nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    return builder.take();
}

}  // namespace tolvo::json
