#pragma once
// A strict reader of TOML documents into plain records. The TOML library reads the syntax
// (and refuses duplicate keys); this layer owns everything after: exact key sets with second
// names and retired keys, strict types and integer ranges, sections written as arrays, and
// error messages that carry the line and column of the offending key or value.
//
// A record is described by a `Struct`: its name ("struct Daemon" in messages) and its keys in
// declaration order, each bound to the field it fills. Fields keep the value they hold when
// their key is absent, so a record's member initialisers are its defaults.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvo::tomlschema {

struct Struct;

/// An integer key that takes a TOML integer within the range of its type ("u32" etc.).
struct U32 {
    std::uint32_t* field;
};
struct U64 {
    std::uint64_t* field;
};
struct Usize {
    std::size_t* field;
};
struct I64 {
    std::int64_t* field;
};
/// An optional integer: absent stays empty, a given value must fit the type.
struct OptU32 {
    std::optional<std::uint32_t>* field;
};
struct OptU64 {
    std::optional<std::uint64_t>* field;
};
/// A floating-point key: a TOML float, or a TOML integer read as the same number.
struct F64 {
    double* field;
};
/// A boolean key: only a TOML boolean.
struct Bool {
    bool* field;
};
/// A string key: only a TOML string.
struct Str {
    std::string* field;
};
/// A list key: only an array of strings.
struct StrList {
    std::vector<std::string>* field;
};
/// A retired key: any value of any kind is accepted and held as its TOML text.
struct Any {
    std::optional<std::string>* field;
};
/// A nested record (a section): a table, or an array read by position. `schema` binds the
/// record's keys to its fields.
struct Section {
    std::function<Struct()> schema;
};
/// A table of records by name (such as `[repos.<name>]`): `entry` makes the record of a name
/// (inserting it at its defaults) and returns its schema. Entries are read in document order.
struct MapOf {
    std::function<Struct(const std::string& name)> entry;
};

using Target = std::variant<U32, U64, Usize, I64, OptU32, OptU64, F64, Bool, Str, StrList, Any, Section, MapOf>;

/// One key of a record. `alias` is a second name read into the same field; giving both
/// names in one table is a duplicate.
struct Key {
    std::string_view name;
    Target target;
    std::string_view alias = {};
};

/// A record: the name used in "expected struct {name}" and its keys in declaration order
/// (the order of the array form and of the accepted-key list in unknown-key errors).
struct Struct {
    std::string_view name;
    std::vector<Key> keys;
};

/// Parses `text` as TOML and reads the whole document into the fields of `schema`.
/// Throws Error with one message and no context line: the TOML library's syntax error, or
/// this layer's unknown-key, duplicate-key, type or range error, each ending
/// " at line L, column C". The first error stops the reading; fields read before it keep
/// their new values, so callers read into a scratch record.
void read(std::string_view text, const Struct& schema);

/// The accepted names of `schema` as the unknown-key error lists them: declaration order,
/// a key's two names side by side in alphabetical order.
std::vector<std::string_view> accepted_names(const Struct& schema);

}  // namespace tolvo::tomlschema
