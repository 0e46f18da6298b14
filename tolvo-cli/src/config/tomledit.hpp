#pragma once
// A TOML document edited in place. The person's file is kept as its own text, cut into
// items (a table header or a key with its value, each with the comment and blank lines
// above it); an edit rewrites, inserts or drops whole items, so every byte that no edit
// touches renders exactly as it was read.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvo::tomledit {

/// A dotted name, one element per key segment, unquoted (["repos", "a.b"] for [repos."a.b"]).
using Path = std::vector<std::string>;

/// What a path names in a document.
enum class Shape {
    missing,         ///< nothing
    table,           ///< a table under a [header] of its own (the root is one too)
    implicit_table,  ///< a table that exists only as the parent of deeper [headers]
    dotted_table,    ///< a table made by dotted keys (`a.b = 1`)
    inline_table,    ///< a value written `{ … }`
    table_array,     ///< a [[header]] array of tables
    value,           ///< any other value
};

/// A value as it stands in the document, for the comparisons an edit makes.
struct Value {
    enum class Type { boolean, string, array, inline_table, table, other };
    Type type = Type::other;
    bool boolean = false;
    std::string string;
    /// For an array: its string elements in order (elements of other types are skipped).
    std::vector<std::string> strings;
};

/// A value to write: a boolean, a basic string, or an inline array of basic strings.
using NewValue = std::variant<bool, std::string, std::vector<std::string>>;

/// The TOML spelling of a new value (`true`, `"a\"b"`, `["x", "y"]`).
std::string render_value(const NewValue& value);

class Document {
public:
    /// Reads `text`. Throws Error with the reader's message ("… at line L, column C") when it
    /// is not valid TOML.
    static Document parse(std::string_view text);

    /// The document's text: byte for byte the parsed text when nothing was edited.
    std::string render() const;

    /// What `path` names.
    Shape shape(const Path& path) const;

    /// The value of `key` written directly in `table` (a table with its own header, or the
    /// root), or nothing when the table does not hold the key. A key that only prefixes
    /// dotted keys reads as Type::table.
    std::optional<Value> get(const Path& table, std::string_view key) const;

    /// Writes `key = value` in `table`: the key's lines are replaced in place (the comment
    /// lines above stay; a comment after the old value goes with it), or a new line is
    /// added after the table's last key. Throws Error when `table` has no header of its
    /// own or the key is written as dotted keys.
    void set(const Path& table, std::string_view key, const NewValue& value);

    /// Removes `key` from `table` with the comment and blank lines above it; false when the
    /// table does not hold it. Throws Error as `set` does.
    bool remove(const Path& table, std::string_view key);

    /// Gives `table` a header of its own when it has none (missing or implicit): a new
    /// header after the last table under the same parent (after the document's last table
    /// when the parent has none), one blank line above it, before the comments that close
    /// the file. Returns true when it added one. Throws Error when the path names something
    /// that is not a table.
    bool add_table(const Path& table);

    /// Removes everything `path` names: its table with every table below it (headers,
    /// keys and the comment lines directly above each header), or a key written as an inline
    /// table or as dotted keys in a table above it. Comment lines that stood above a removed
    /// header but were set off from it by a blank line stay where they were. Returns true
    /// when anything went. An inline table inside another value is left alone.
    bool remove_tree(const Path& path);

    /// Drops the header line of `table` when its section holds no key of its own, so the
    /// table lives on only as the parent of deeper tables; the comment lines above the
    /// header stay. Returns true when it dropped one.
    bool drop_empty_header(const Path& table);

private:
    struct Item {
        enum class Kind { header, array_header, key_value };
        Kind kind = Kind::key_value;
        std::string trivia;  ///< comment and blank lines above, as written
        std::string text;    ///< the item's own lines, as written
        Path path;           ///< header: the table's path; key: the key's segments
        std::string lead;    ///< key: the line up to the end of the key, as written
        Value value;         ///< key: the value as read or as last written
    };

    bool is_header(const Item& item) const { return item.kind != Item::Kind::key_value; }
    std::size_t section_begin(const Path& table) const;  // index of the header + 1
    std::size_t section_end(std::size_t begin) const;    // index of the next header
    std::optional<std::size_t> find_key(const Path& table, std::string_view key, bool for_edit) const;
    void end_with_newline(std::size_t index);

    std::string bom_;
    std::vector<Item> items_;
    std::string trailing_;  ///< comment and blank lines after the last item
    std::string eol_ = "\n";
};

}  // namespace tolvo::tomledit
