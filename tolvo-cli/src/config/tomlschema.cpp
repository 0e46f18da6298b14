/*
 * Walks a TOML document and stores its values straight into fields that the caller's schema points
 * at. `read` parses the text, then `read_table` matches each key to a schema entry and
 * `read_value` dispatches on the kind of target; sections and maps come back through
 * `read_struct`, so nesting recurses. One `path` vector is shared by the whole walk: each level
 * pushes its key before descending and pops it afterwards, which lets an error raised deep down
 * name the full key. Errors are thrown, so the first one in document order ends the walk.
 */
#include "config/tomlschema.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <ranges>
#include <sstream>
#include "config/toml.hpp"

#include "error.hpp"
#include "text.hpp"
#include "tomltext.hpp"

namespace tolvo::tomlschema {

namespace {

using Path = std::vector<std::string>;

std::string at(const toml::source_region& where) {
    if (where.begin.line == 0) return {};
    return fmt::format(" at line {}, column {}", where.begin.line, where.begin.column);
}

std::string dotted(const Path& path) { return text::join(path | std::views::transform(tomltext::key), "."); }

std::string for_key(const Path& path) {
    return path.empty() ? std::string() : fmt::format(" for key `{}`", dotted(path));
}

std::string in_table(const Path& path) { return path.empty() ? std::string() : fmt::format(" in `{}`", dotted(path)); }

// Streams the node through its concrete type, which `visit` supplies; the result is the library's
// formatting of the value, not a copy of the source characters.
std::string toml_text(const toml::node& n) {
    std::ostringstream os;
    n.visit([&](auto&& v) { os << v; });
    return os.str();
}

/// What was found, in the words of the type errors ("integer `5`", "string \"x\"").
std::string unexpected(const toml::node& n) {
    // Each `as_…` call returns null for another kind of node, so the dereferences below rely on
    // the case label having matched the type first.
    switch (n.type()) {
    case toml::node_type::string: return "string " + tomltext::basic_string(n.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", n.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return fmt::format("datetime `{}`", toml_text(n));
    }
}

[[noreturn]] void type_error(const toml::node& n, std::string_view expected, const Path& path) {
    throw Error(
        fmt::format("invalid type: {}, expected {}{}{}", unexpected(n), expected, for_key(path), at(n.source())));
}

[[noreturn]] void range_error(const toml::node& n, std::string_view expected, const Path& path) {
    throw Error(
        fmt::format("invalid value: {}, expected {}{}{}", unexpected(n), expected, for_key(path), at(n.source())));
}

template <class T>
T integer(const toml::node& n, std::string_view type_name, const Path& path) {
    const auto* i = n.as_integer();
    if (!i) type_error(n, type_name, path);
    std::int64_t v = i->get();
    if constexpr (std::is_unsigned_v<T>) {
        // The sign is tested before the cast because -1 cast to 64 bits becomes the largest
        // unsigned value, which would pass the upper bound for `u64`. For `u32`, 4294967295 passes
        // and 4294967296 is a range error. Signed targets skip the test: the one in use is
        // `std::int64_t`, the type TOML integers are already held in.
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
            range_error(n, type_name, path);
        }
    }
    return static_cast<T>(v);
}

std::string string(const toml::node& n, const Path& path) {
    const auto* s = n.as_string();
    if (!s) type_error(n, "a string", path);
    return s->get();
}

/// The entries of a table in document order (toml++ keeps tables sorted by key).
std::vector<std::pair<const toml::key*, const toml::node*>> in_document_order(const toml::table& t) {
    std::vector<std::pair<const toml::key*, const toml::node*>> out;
    for (auto&& [k, v] : t) out.emplace_back(&k, &v);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return out;
}

std::string expectation(const std::vector<std::string_view>& names) {
    auto quoted = [](std::string_view n) { return fmt::format("`{}`", n); };
    if (names.empty()) return "there are no fields";
    if (names.size() == 1) return "expected " + quoted(names[0]);
    if (names.size() == 2) return fmt::format("expected {} or {}", quoted(names[0]), quoted(names[1]));
    return "expected one of " + text::join(names | std::views::transform(quoted), ", ");
}

// Declared ahead because `ValueReader` calls it for sections and maps, while it reaches
// `ValueReader` again through `read_value`.
void read_struct(const toml::node& n, const Struct& s, Path& path);

// One overload for each alternative of `Target`, so a new alternative does not compile until it is
// handled here. Scalar and list fields are assigned after the type check, so a rejected value
// leaves its own field as it was.
struct ValueReader {
    const toml::node& n;
    Path& path;

    void operator()(const U32& t) const { *t.field = integer<std::uint32_t>(n, "u32", path); }
    void operator()(const U64& t) const { *t.field = integer<std::uint64_t>(n, "u64", path); }
    void operator()(const Usize& t) const { *t.field = integer<std::size_t>(n, "usize", path); }
    void operator()(const I64& t) const { *t.field = integer<std::int64_t>(n, "i64", path); }
    void operator()(const OptU32& t) const { *t.field = integer<std::uint32_t>(n, "u32", path); }
    void operator()(const OptU64& t) const { *t.field = integer<std::uint64_t>(n, "u64", path); }
    void operator()(const F64& t) const {
        if (const auto* f = n.as_floating_point()) {
            *t.field = f->get();
        } else if (const auto* i = n.as_integer()) {
            *t.field = static_cast<double>(i->get());
        } else {
            type_error(n, "f64", path);
        }
    }
    void operator()(const Bool& t) const {
        const auto* b = n.as_boolean();
        if (!b) type_error(n, "a boolean", path);
        *t.field = b->get();
    }
    void operator()(const Str& t) const { *t.field = string(n, path); }
    void operator()(const StrList& t) const {
        const auto* a = n.as_array();
        if (!a) type_error(n, "a sequence", path);
        // Collected aside so that a wrong element leaves the old list whole. Such an error names
        // the list's key but gives the position of the element.
        std::vector<std::string> out;
        out.reserve(a->size());
        for (const auto& el : *a) out.push_back(string(el, path));
        *t.field = std::move(out);
    }
    void operator()(const Any& t) const { *t.field = toml_text(n); }
    void operator()(const Section& t) const { read_struct(n, t.schema(), path); }
    void operator()(const MapOf& t) const {
        const auto* tbl = n.as_table();
        if (!tbl) type_error(n, "a map", path);
        for (auto [k, v] : in_document_order(*tbl)) {
            std::string name(k->str());
            path.push_back(name);
            // `entry` runs before the value's type is checked, so a name whose value is neither
            // table nor array has already been passed to it when the error is thrown.
            read_struct(*v, t.entry(name), path);
            // Skipped when the read throws, which is harmless: the message has already been built
            // from `path`, and `read` discards the vector.
            path.pop_back();
        }
    }
};

void read_value(const toml::node& n, const Target& target, Path& path) { std::visit(ValueReader{n, path}, target); }

std::optional<std::size_t> find_key(const Struct& s, std::string_view name) {
    for (std::size_t i = 0; i < s.keys.size(); ++i) {
        // The emptiness test keeps a key without an alias from matching a quoted empty key in the
        // document.
        if (s.keys[i].name == name || (!s.keys[i].alias.empty() && s.keys[i].alias == name)) return i;
    }
    return std::nullopt;
}

void read_table(const toml::table& t, const Struct& s, Path& path) {
    // Indexed by schema key, not by spelling, so a name and its alias share one slot. The parser
    // sees two different keys there and accepts them; whichever comes later in the text is
    // reported, under the main name.
    std::vector<bool> seen(s.keys.size(), false);
    for (auto [k, v] : in_document_order(t)) {
        auto idx = find_key(s, k->str());
        if (!idx) {
            // With keys `a` and `b` in section `daemon`, a stray `x` gives "unknown field `x` in
            // `daemon`, expected `a` or `b`", then the position. At the root the "in" part is left
            // out.
            throw Error(fmt::format("unknown field `{}`{}, {}{}", k->str(), in_table(path),
                                    expectation(accepted_names(s)), at(k->source())));
        }
        if (seen[*idx]) {
            throw Error(fmt::format("duplicate field `{}`{}{}", s.keys[*idx].name, in_table(path), at(k->source())));
        }
        seen[*idx] = true;
        // The main name goes on the path even when the document used the alias, so later errors
        // show the main name.
        path.emplace_back(s.keys[*idx].name);
        read_value(*v, s.keys[*idx].target, path);
        path.pop_back();
    }
}

// A record written as an array: element i is the value of key i; missing trailing elements
// leave their defaults and elements past the last key are ignored.
void read_positional(const toml::array& a, const Struct& s, Path& path) {
    // Three keys and a two-element array fill the first two fields; five elements fill all three.
    std::size_t n = std::min(a.size(), s.keys.size());
    for (std::size_t i = 0; i < n; ++i) {
        path.emplace_back(s.keys[i].name);
        read_value(*a.get(i), s.keys[i].target, path);
        path.pop_back();
    }
}

// An array of tables is an array node too, so `[[name]]` where a section is expected is read by
// position: its first table becomes the value of the section's first key.
void read_struct(const toml::node& n, const Struct& s, Path& path) {
    if (const auto* t = n.as_table()) return read_table(*t, s, path);
    if (const auto* a = n.as_array()) return read_positional(*a, s, path);
    type_error(n, fmt::format("struct {}", s.name), path);
}

}  // namespace

std::vector<std::string_view> accepted_names(const Struct& schema) {
    std::vector<std::string_view> out;
    for (const auto& k : schema.keys) {
        if (k.alias.empty()) {
            out.push_back(k.name);
        } else {
            // Sorted within the pair only: name `b` with alias `a` lists as `a`, `b`, ahead of the
            // next key. The views refer to the schema's characters, which must outlive the result.
            out.push_back(std::min(k.name, k.alias));
            out.push_back(std::max(k.name, k.alias));
        }
    }
    return out;
}

void read(std::string_view text, const Struct& schema) {
    // Declared outside the `try` because the walk holds pointers into it until `read_table`
    // returns.
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        throw Error(fmt::format("{}{}", e.description(), at(e.source())));
    }
    Path path;
    read_table(doc, schema, path);
}

}  // namespace tolvo::tomlschema
