/*
 * Edits TOML text while leaving the comments, spacing and order of untouched lines as they are.
 * Document::parse lets toml++ validate the text and report which lines each value covers, then
 * cuts the text into items in file order; an item holds its own lines and, as trivia, the comment
 * and blank lines above it. Tables are not stored as such: a section is a header item and the
 * items up to the next header, so lookups scan items_. Edits rewrite, insert or erase items
 * without parsing again, and render joins the pieces.
 */
#include "config/tomledit.hpp"

#include <fmt/core.h>

#include <map>
#include <ranges>
#include "config/toml.hpp"

#include "error.hpp"
#include "text.hpp"
#include "tomltext.hpp"

namespace tolvo::tomledit {

namespace {

// ---- reading the text ---------------------------------------------------------------------

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

bool is_bare_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

/// A line holding only blanks and its terminator.
bool is_blank_line(std::string_view line) {
    for (char c : line) {
        if (!is_blank_char(c) && c != '\r' && c != '\n') return false;
    }
    return true;
}

std::size_t first_non_blank(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size() && is_blank_char(line[pos])) ++pos;
    return pos;
}

// Raised when the line scanner here cannot match what toml++ accepted; stopping keeps an edit from
// landing in a misread place.
Error layout_error(std::size_t line_no) { return Error(fmt::format("cannot follow the layout of line {}", line_no)); }

/// A quoted key segment starting at `pos` (on the opening quote); leaves `pos` after the
/// closing quote. The text is known to be valid TOML, so only the escapes need care.
std::string read_quoted(std::string_view s, std::size_t& pos, std::size_t line_no) {
    const char quote = s[pos++];
    std::string out;
    while (pos < s.size() && s[pos] != quote) {
        char c = s[pos++];
        if (quote == '\'' || c != '\\') {
            out += c;
            continue;
        }
        if (pos >= s.size()) throw layout_error(line_no);
        char e = s[pos++];
        switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
            std::size_t digits = e == 'u' ? 4 : 8;
            // substr would quietly return fewer characters at the end of the line, so the length
            // is checked first.
            if (pos + digits > s.size()) throw layout_error(line_no);
            const std::optional<std::uint64_t> cp = text::parse_digits(s.substr(pos, digits), 16);
            if (!cp) throw layout_error(line_no);
            pos += digits;
            text::append_utf8(out, static_cast<char32_t>(*cp));
            break;
        }
        default: throw layout_error(line_no);
        }
    }
    if (pos >= s.size()) throw layout_error(line_no);
    ++pos;
    return out;
}

/// A dotted key starting at `pos` (blanks before it allowed); leaves `pos` just after its
/// last segment.
Path read_key(std::string_view s, std::size_t& pos, std::size_t line_no) {
    Path out;
    for (;;) {
        while (pos < s.size() && is_blank_char(s[pos])) ++pos;
        if (pos >= s.size()) throw layout_error(line_no);
        if (s[pos] == '"' || s[pos] == '\'') {
            out.push_back(read_quoted(s, pos, line_no));
        } else {
            std::size_t begin = pos;
            while (pos < s.size() && is_bare_char(s[pos])) ++pos;
            if (pos == begin) throw layout_error(line_no);
            out.emplace_back(s.substr(begin, pos - begin));
        }
        std::size_t after = pos;
        while (pos < s.size() && is_blank_char(s[pos])) ++pos;
        if (pos < s.size() && s[pos] == '.') {
            ++pos;
            continue;
        }
        // Blanks after the last segment are handed back. For `  host  = "x"` the position ends at
        // 6, right behind `host`, so the lead that parse cuts off has the indentation but not the
        // gap before the equals sign.
        pos = after;
        return out;
    }
}

// ---- what the TOML reader says about the text -------------------------------------------------

/// A key with its value: the value's last line and what it holds.
struct Span {
    std::size_t last_line = 0;
    Value value;
};

// Integers, floats and dates match no branch and leave the default-constructed Value. Array
// elements that are not strings are passed over, so `strings` can be shorter than the array in the
// text.
Value value_of(const toml::node& node) {
    Value v;
    if (const auto* b = node.as_boolean()) {
        v.type = Value::Type::boolean;
        v.boolean = b->get();
    } else if (const auto* s = node.as_string()) {
        v.type = Value::Type::string;
        v.string = s->get();
    } else if (const auto* a = node.as_array()) {
        v.type = Value::Type::array;
        for (const auto& element : *a) {
            if (const auto* es = element.as_string()) v.strings.push_back(es->get());
        }
    } else if (node.is_table()) {
        v.type = Value::Type::inline_table;
    }
    return v;
}

// Tells an array built from `[[name]]` headers from one written as a value. An empty array, or one
// of inline tables such as `[{a = 1}]`, is a value and gets a span of its own.
bool is_table_array(const toml::array& array) {
    if (array.empty()) return false;
    for (const auto& element : array) {
        const auto* t = element.as_table();
        if (!t || t->is_inline()) return false;
    }
    return true;
}

/// Every key whose value is written on its own lines (not a table made of headers or dotted
/// keys), by the line its key starts on.
void collect_spans(const toml::table& table, std::map<std::size_t, Span>& spans) {
    for (const auto& [key, node] : table) {
        if (const auto* sub = node.as_table(); sub && !sub->is_inline()) {
            collect_spans(*sub, spans);
        } else if (const auto* array = node.as_array(); array && is_table_array(*array)) {
            for (const auto& element : *array) collect_spans(*element.as_table(), spans);
        } else {
            // The starting line can serve as the map key because TOML allows one key/value pair
            // per line.
            spans[key.source().begin.line] = Span{node.source().end.line, value_of(node)};
        }
    }
}

// Compares whole segments, so `repos.pondra2` does not lie under `repos.pondra`. A path counts as
// its own prefix, and the empty prefix matches everything.
bool starts_with(const Path& path, const Path& prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (path[i] != prefix[i]) return false;
    }
    return true;
}

Path concat_path(const Path& a, const Path& b) {
    Path out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::string header_text(const Path& path) {
    std::string out = "[";
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += '.';
        out += tomltext::key(path[i]);
    }
    return out + "]";
}

std::string dotted_name(const Path& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += '.';
        out += tomltext::key(path[i]);
    }
    return out;
}

/// The terminator `text` ends with ("\r\n", "\n" or none).
/// The part of a removed header's comment and blank lines that stays in the document: the
/// comment block right above the header belongs to the table and goes, and so does one blank
/// line that set it off; whatever stands above that (a note under the previous key, say) stays.
std::string surviving_trivia(std::string_view trivia) {
    std::vector<std::string_view> lines = text::lines_with_ends(trivia);
    std::size_t end = lines.size();
    while (end > 0 && !is_blank_line(lines[end - 1])) --end;
    // With a note, two blank lines and a comment as the four lines, the loop steps back over the
    // comment to 3 and this drops one blank line, so the note and the other blank line stay.
    // Without any blank line `end` is 0 and nothing stays.
    if (end > 0) --end;
    std::string out;
    for (std::size_t i = 0; i < end; ++i) out += lines[i];
    return out;
}

std::string_view terminator(std::string_view text) {
    if (text.ends_with("\r\n")) return "\r\n";
    if (text.ends_with('\n')) return "\n";
    return {};
}

// Mirrors value_of for the three kinds that can be set, so get answers the same after set as after
// parsing the rendered text.
Value value_from(const NewValue& nv) {
    Value v;
    if (const auto* b = std::get_if<bool>(&nv)) {
        v.type = Value::Type::boolean;
        v.boolean = *b;
    } else if (const auto* s = std::get_if<std::string>(&nv)) {
        v.type = Value::Type::string;
        v.string = *s;
    } else {
        v.type = Value::Type::array;
        v.strings = std::get<std::vector<std::string>>(nv);
    }
    return v;
}

}  // namespace

std::string render_value(const NewValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
    if (const auto* s = std::get_if<std::string>(&value)) return tomltext::basic_string(*s);
    const auto& list = std::get<std::vector<std::string>>(value);
    return "[" + text::join(list | std::views::transform(tomltext::basic_string), ", ") + "]";
}

// ---- Document ------------------------------------------------------------------------------

Document Document::parse(std::string_view text) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        if (where.line == 0) throw Error(std::string(e.description()));
        throw Error(fmt::format("{} at line {}, column {}", e.description(), where.line, where.column));
    }
    std::map<std::size_t, Span> spans;
    collect_spans(root, spans);

    Document doc;
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // Held apart because it would otherwise be read as the start of the first key. It contains no
    // line break, so the line numbers from toml++ still fit.
    if (text.starts_with(kBom)) {
        doc.bom_ = kBom;
        text.remove_prefix(kBom.size());
    }
    const auto lines = text::lines_with_ends(text);
    // The first line decides the ending of the lines that edits add; existing lines keep theirs.
    if (!lines.empty() && lines.front().ends_with("\r\n")) doc.eol_ = "\r\n";

    std::string pending;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t line_no = i + 1;
        std::string_view line = lines[i];
        std::size_t pos = first_non_blank(line);
        Item item;
        // Keys are looked up by line before the first character is examined. The lines a value
        // continues on are consumed below, so one that starts with `[` or `#` inside a multi-line
        // array is never taken for a header or a comment.
        if (auto span = spans.find(line_no); span != spans.end()) {
            if (span->second.last_line < line_no || span->second.last_line > lines.size()) {
                throw layout_error(line_no);
            }
            item.kind = Item::Kind::key_value;
            item.path = read_key(line, pos, line_no);
            item.lead = std::string(line.substr(0, pos));
            item.value = std::move(span->second.value);
            for (; i + 1 < span->second.last_line; ++i) item.text += lines[i];
            item.text += lines[i];
        } else if (is_blank_line(line) || line[pos] == '#') {
            pending += line;
            continue;
        } else if (line[pos] == '[') {
            bool array = pos + 1 < line.size() && line[pos + 1] == '[';
            pos += array ? 2 : 1;
            item.kind = array ? Item::Kind::array_header : Item::Kind::header;
            item.path = read_key(line, pos, line_no);
            item.text = std::string(line);
        } else {
            throw layout_error(line_no);
        }
        item.trivia = std::move(pending);
        pending.clear();
        doc.items_.push_back(std::move(item));
    }
    doc.trailing_ = std::move(pending);
    return doc;
}

// An unedited document comes back byte for byte, because parse puts each line into one item's
// text, one item's trivia or trailing_.
std::string Document::render() const {
    std::string out = bom_;
    for (const auto& item : items_) {
        out += item.trivia;
        out += item.text;
    }
    out += trailing_;
    return out;
}

// Finds in one pass how `path` is written. An exact header or key settles it at once; deeper
// headers and dotted keys are only noted, since an exact header may still follow. For `a.b`, the
// header `[a.b.c]` makes it implicit and `b.c = 1` under `[a]` makes it dotted; dotted wins when
// both occur.
Shape Document::shape(const Path& path) const {
    if (path.empty()) return Shape::table;
    bool implicit = false;
    bool dotted = false;
    const Path root;
    const Path* section = &root;
    for (const auto& item : items_) {
        if (is_header(item)) {
            section = &item.path;
            if (item.path == path) {
                return item.kind == Item::Kind::array_header ? Shape::table_array : Shape::table;
            }
            if (starts_with(item.path, path)) implicit = true;
            continue;
        }
        // Only a key whose own segments reach into `path` defines it; keys of a section
        // that is already inside `path` were counted with their header.
        if (section->size() >= path.size()) continue;
        Path full = concat_path(*section, item.path);
        if (full == path) {
            return item.value.type == Value::Type::inline_table ? Shape::inline_table : Shape::value;
        }
        if (starts_with(full, path)) dotted = true;
    }
    if (dotted) return Shape::dotted_table;
    if (implicit) return Shape::implicit_table;
    return Shape::missing;
}

// Gives the index just after the table's header, which may already be another header or the end of
// items_. The root table has no header and begins at 0; a `[[name]]` header is not accepted.
std::size_t Document::section_begin(const Path& table) const {
    if (table.empty()) return 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].kind == Item::Kind::header && items_[i].path == table) return i + 1;
    }
    throw Error(fmt::format("[{}] has no header of its own", dotted_name(table)));
}

// Stops at a header of any kind, so `[a.b]` ends the keys of `[a]`.
std::size_t Document::section_end(std::size_t begin) const {
    std::size_t i = begin;
    while (i < items_.size() && !is_header(items_[i])) ++i;
    return i;
}

// For dotted keys such as `key.x` and `key.y` the index is that of the last one, enough for a
// reader to learn that the key is a table. An editor gets an Error, because one item would not
// cover the whole value.
std::optional<std::size_t> Document::find_key(const Path& table, std::string_view key, bool for_edit) const {
    const std::size_t begin = section_begin(table);
    const std::size_t end = section_end(begin);
    std::optional<std::size_t> dotted;
    for (std::size_t i = begin; i < end; ++i) {
        const Item& item = items_[i];
        if (item.path.front() != key) continue;
        if (item.path.size() == 1) return i;
        dotted = i;
    }
    if (dotted && for_edit) {
        throw Error(fmt::format("`{}` in [{}] is written as dotted keys — edit it by hand", tomltext::key(key),
                                dotted_name(table)));
    }
    return dotted;
}

std::optional<Value> Document::get(const Path& table, std::string_view key) const {
    // Also keeps section_begin from throwing for a table without its own header.
    if (shape(table) != Shape::table) return std::nullopt;
    auto index = find_key(table, key, false);
    if (!index) return std::nullopt;
    const Item& item = items_[*index];
    if (item.path.size() > 1) return Value{Value::Type::table, false, {}, {}};
    return item.value;
}

// Needed before anything is inserted behind an item: the last line of a file may lack a
// terminator, and the new text would run on into it.
void Document::end_with_newline(std::size_t index) {
    std::string& text = items_[index].text;
    if (!text.ends_with('\n')) text += eol_;
}

void Document::set(const Path& table, std::string_view key, const NewValue& value) {
    if (shape(table) != Shape::table) {
        throw Error(fmt::format("[{}] has no header of its own", dotted_name(table)));
    }
    const std::string rendered = render_value(value);
    if (auto index = find_key(table, key, true)) {
        Item& item = items_[*index];
        // Keeps the key as it was written, its indentation and the final line ending, and replaces
        // all that lies between. A multi-line value becomes one line.
        item.text = item.lead + " = " + rendered + std::string(terminator(item.text));
        item.value = value_from(value);
        return;
    }
    const std::size_t begin = section_begin(table);
    const std::size_t end = section_end(begin);
    // After the table's last key, or right under its header; the root table of a document
    // that starts with a header gets its key at the very top.
    std::size_t at = end;
    if (end == begin && begin == 0) at = 0;
    if (at > 0) end_with_newline(at - 1);
    Item item;
    item.kind = Item::Kind::key_value;
    item.path = Path{std::string(key)};
    item.lead = tomltext::key(key);
    item.text = item.lead + " = " + rendered + eol_;
    item.value = value_from(value);
    // The item carries no trivia, so the key stands directly under the one before it, above any
    // comments that lead into the next header.
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
}

bool Document::remove(const Path& table, std::string_view key) {
    const Shape current = shape(table);
    if (current == Shape::missing) return false;
    if (current != Shape::table) {
        throw Error(fmt::format("[{}] has no header of its own", dotted_name(table)));
    }
    auto index = find_key(table, key, true);
    if (!index) return false;
    // The comment and blank lines directly above the key are part of its item and go with it.
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*index));
    return true;
}

bool Document::add_table(const Path& table) {
    const Shape current = shape(table);
    if (current == Shape::table) return false;
    if (current != Shape::missing && current != Shape::implicit_table) {
        throw Error(fmt::format("[{}] is not a table", dotted_name(table)));
    }
    // `table` is not empty here: the root path has the shape of a table and returned above, so
    // stepping back from end() is valid.
    const Path parent(table.begin(), table.end() - 1);
    // The header to follow: the last one under the same parent, else the last one at all.
    std::optional<std::size_t> anchor;
    std::optional<std::size_t> last_header;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (!is_header(items_[i])) continue;
        last_header = i;
        // With `[repos.tessik]`, `[repos.pondra]` and `[loop]` in that order, adding
        // `repos.gallet` anchors on `[repos.pondra]`. A top-level table has an empty parent, so
        // each header qualifies and the last one wins.
        if (items_[i].path.size() > parent.size() && starts_with(items_[i].path, parent)) {
            anchor = i;
        }
    }
    if (!anchor) anchor = last_header;
    // Insert after the anchor's last key; with no header at all, after the last key.
    std::size_t at = anchor ? section_end(*anchor + 1) : items_.size();

    // The comment and blank lines that follow are split at their first blank line: the
    // comments right under the last key stay with it, the rest (the block that closes the
    // file, or leads into the next header) stays below the new table.
    std::string& following = at < items_.size() ? items_[at].trivia : trailing_;
    std::string above;
    {
        std::size_t pos = 0;
        while (pos < following.size()) {
            std::size_t nl = following.find('\n', pos);
            std::size_t end = nl == std::string::npos ? following.size() : nl + 1;
            if (is_blank_line(std::string_view(following).substr(pos, end - pos))) break;
            pos = end;
        }
        // Without a blank line nothing is split, and the whole block stays with what follows.
        if (pos < following.size()) {
            above = following.substr(0, pos);
            following.erase(0, pos);
        }
    }
    if (at > 0) end_with_newline(at - 1);

    Item item;
    item.kind = Item::Kind::header;
    item.path = table;
    item.text = header_text(table) + eol_;
    // `at` is 0 only in a document without items; the separating blank line is then left out
    // unless comments were split off to stand above.
    const bool first_in_file = at == 0 && above.empty();
    item.trivia = above + (first_in_file ? "" : eol_);
    // `following` refers into items_ and inserting can invalidate it, so this has to come after
    // the split.
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    return true;
}

bool Document::remove_tree(const Path& path) {
    // Every path starts with the empty one, so going on would delete the whole document.
    if (path.empty()) return false;
    std::vector<Item> kept;
    std::string carry;  // comment lines of removed headers that belong to what follows
    bool removed = false;
    bool in_removed = false;
    Path section;
    for (auto& item : items_) {
        if (is_header(item)) {
            section = item.path;
            // Decided anew at each header, so for `repos.pondra` a `[repos.pondra.x]` goes too,
            // wherever it stands in the file.
            in_removed = starts_with(item.path, path);
            if (in_removed) {
                carry += surviving_trivia(item.trivia);
                removed = true;
                continue;
            }
        } else if (in_removed || starts_with(concat_path(section, item.path), path)) {
            // Covers keys outside a removed section as well, such as `pondra.loop = true` under
            // `[repos]`.
            removed = true;
            continue;
        }
        // Comments kept from removed headers go ahead of the next kept item's own, which preserves
        // their order; if no item follows, they end up in trailing_.
        item.trivia = carry + item.trivia;
        carry.clear();
        kept.push_back(std::move(item));
    }
    trailing_ = carry + trailing_;
    items_ = std::move(kept);
    return removed;
}

// A header directly followed by another header counts as empty, so `[a]` can go while `[a.b]`
// stays.
bool Document::drop_empty_header(const Path& table) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].kind != Item::Kind::header || items_[i].path != table) continue;
        if (section_end(i + 1) != i + 1) return false;  // it holds keys of its own
        // Taken out before the erase destroys the item. Unlike in remove_tree, the whole comment
        // block survives and moves to the next item or the end of the document.
        std::string trivia = std::move(items_[i].trivia);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
        std::string& next = i < items_.size() ? items_[i].trivia : trailing_;
        next = trivia + next;
        return true;
    }
    return false;
}

}  // namespace tolvo::tomledit
