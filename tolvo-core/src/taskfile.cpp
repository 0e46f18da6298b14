// Reading a task file. yaml-cpp parses the front matter; the rules on top of it are ours:
// yaml-cpp reads `~`, `null` and an empty value all as Null (the spelling is recovered from
// the source), tells quoted from plain scalars only by tag, and keeps duplicate keys
// silently (we count the known ones).
#include "taskfile.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <fmt/core.h>

#include "text.hpp"

namespace tolvo::task {
namespace {

// A fault in the front matter; becomes "front matter is not valid YAML: {}".
struct Fault {
    std::string what;
};

// Field numbers of the 20 keys, in file order.
enum Field : std::size_t {
    kId, kTitle, kStatus, kKind, kPriority, kEffort, kAuthor, kAssignee, kParent, kAfter,
    kSource, kCreated, kUpdated, kLabels, kGate, kModel, kAttempts, kRun, kBranch, kNote,
    kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "id",      "title",   "status", "kind",  "priority", "effort",   "author",
    "assignee", "parent", "after",  "source", "created", "updated", "labels",
    "gate",    "model",   "attempts", "run", "branch",   "note"};

// The YAML text starts on the second line of the file; messages count file lines.
std::string where(const YAML::Mark& m) {
    if (m.line < 0) return "";
    return fmt::format(" at line {}, column {}", m.line + 2, m.column + 1);
}

bool is_plain_end(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}';
}

// The spelling of a Null node: "~", "null", "Null" or "NULL" when the source holds one at
// the node's position, else "" (a key with nothing after it, whose mark points at whatever
// token comes next — possibly the next key, which may itself be spelled "null").
std::string null_spelling(std::string_view src, const YAML::Mark& m) {
    if (m.pos < 0 || static_cast<std::size_t>(m.pos) >= src.size()) return "";
    std::string_view at = src.substr(static_cast<std::size_t>(m.pos));
    // An anchored node's mark (and so an alias's) points at its anchor, not at its value.
    if (at.starts_with('&')) {
        std::size_t j = 0;
        while (j < at.size() && !is_plain_end(at[j])) ++j;
        while (j < at.size() && (at[j] == ' ' || at[j] == '\t')) ++j;
        at.remove_prefix(j);
    }
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
        if (!at.starts_with(word)) continue;
        std::size_t j = word.size();
        if (j < at.size() && !is_plain_end(at[j])) return "";
        while (j < at.size() && (at[j] == ' ' || at[j] == '\t')) ++j;
        const bool is_key = j < at.size() && at[j] == ':' &&
                            (j + 1 == at.size() || is_plain_end(at[j + 1]));
        return is_key ? "" : std::string(word);
    }
    return "";
}

// yaml-cpp writes the escapes \N and \_ as single raw bytes instead of UTF-8; the source was
// valid UTF-8, so any invalid byte in a scalar stands for the code point of its value.
std::string repair_utf8(std::string s) {
    if (text::is_utf8(s)) return s;
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0xF0) len = 4;
        else if (b >= 0xE0) len = 3;
        else if (b >= 0xC0) len = 2;
        if (b >= 0x80 && (len == 1 || i + len > s.size() ||
                          !text::is_utf8(std::string_view(s).substr(i, len)))) {
            text::append_utf8(out, static_cast<char32_t>(b));
            ++i;
            continue;
        }
        out.append(s, i, len);
        i += len;
    }
    return out;
}

class Reader {
public:
    explicit Reader(std::string_view src) : src_(src) {}

    // Fills `t` and returns the status word as written.
    std::string read(Task& t) {
        std::vector<YAML::Node> docs;
        try {
            // The split leaves the last YAML line without its line break (it belongs to the
            // closing marker). Giving it back keeps a block scalar's final line feeds, and
            // turns a CRLF file's trailing carriage return into a whole line break.
            docs = YAML::LoadAll(std::string(src_) + "\n");
        } catch (const YAML::Exception& e) {
            std::string msg = e.msg;
            std::replace_if(msg.begin(), msg.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
            throw Fault{fmt::format("{}{}", msg, where(e.mark))};
        }
        if (docs.empty()) throw Fault{"no YAML document"};
        if (docs.size() > 1) throw Fault{"more than one YAML document"};
        const YAML::Node& top = docs.front();
        std::string status = "open";
        if (top.IsNull()) {
            if (!null_spelling(src_, top.Mark()).empty())
                throw Fault{"the top node is a scalar, not a mapping"};
            return status;
        }
        if (top.IsScalar()) throw Fault{"the top node is a scalar, not a mapping"};
        if (top.IsSequence()) throw Fault{"the top node is a sequence, not a mapping"};
        std::array<bool, kFieldCount> seen{};
        for (auto it = top.begin(); it != top.end(); ++it) {
            if (!it->first.IsScalar()) continue;
            const std::string& key = it->first.Scalar();
            std::size_t f = 0;
            while (f < kFieldCount && kKeys[f] != key) ++f;
            if (f == kFieldCount) continue;
            if (seen[f])
                throw Fault{fmt::format("duplicate key `{}`{}", key, where(it->first.Mark()))};
            seen[f] = true;
            set_field(t, static_cast<Field>(f), it->second, status);
        }
        return status;
    }

private:
    std::string text_of(std::string_view key, const YAML::Node& v) const {
        if (v.IsScalar()) return repair_utf8(v.Scalar());
        if (v.IsNull()) return null_spelling(src_, v.Mark());
        throw Fault{fmt::format("`{}` must be text{}", key, where(v.Mark()))};
    }

    std::vector<std::string> list_of(std::string_view key, const YAML::Node& v) const {
        std::vector<std::string> out;
        if (v.IsNull()) {
            if (!null_spelling(src_, v.Mark()).empty())
                throw Fault{fmt::format("`{}` must be a list{}", key, where(v.Mark()))};
            return out;
        }
        if (!v.IsSequence())
            throw Fault{fmt::format("`{}` must be a list{}", key, where(v.Mark()))};
        for (const YAML::Node& item : v) {
            if (!item.IsScalar() && !item.IsNull())
                throw Fault{fmt::format("`{}` items must be text{}", key, where(item.Mark()))};
            out.push_back(text_of(key, item));
        }
        return out;
    }

    std::uint64_t integer_of(std::string_view key, const YAML::Node& v, std::uint64_t max) const {
        const auto bad = [&] {
            return Fault{fmt::format("`{}` must be an integer from 0 to {}{}", key, max,
                                     where(v.Mark()))};
        };
        if (!v.IsScalar() || v.Tag() != "?") throw bad();
        std::string_view s = v.Scalar();
        if (s.starts_with('+')) s.remove_prefix(1);
        int radix = 10;
        if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
            radix = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
            s.remove_prefix(2);
        } else if (s.size() > 1 && s[0] == '0') {
            throw bad();
        }
        if (s.empty()) throw bad();
        std::uint64_t value = 0;
        for (char c : s) {
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0 || d >= radix) throw bad();
            value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
            if (value > max) throw bad();
        }
        return value;
    }

    void set_field(Task& t, Field f, const YAML::Node& v, std::string& status) const {
        const std::string_view key = kKeys[f];
        switch (f) {
        case kId: t.id = text_of(key, v); break;
        case kTitle: t.title = text_of(key, v); break;
        case kStatus: status = text_of(key, v); break;
        case kKind: t.kind = text_of(key, v); break;
        case kPriority: t.priority = static_cast<std::uint8_t>(integer_of(key, v, 255)); break;
        case kEffort: t.effort = text_of(key, v); break;
        case kAuthor: t.author = text_of(key, v); break;
        case kAssignee: t.assignee = text_of(key, v); break;
        case kParent: t.parent = text_of(key, v); break;
        case kAfter: t.after = list_of(key, v); break;
        case kSource: t.source = text_of(key, v); break;
        case kCreated: t.created = text_of(key, v); break;
        case kUpdated: t.updated = text_of(key, v); break;
        case kLabels: t.labels = list_of(key, v); break;
        case kGate: t.gate = text_of(key, v); break;
        case kModel: t.model = text_of(key, v); break;
        case kAttempts:
            t.attempts = static_cast<std::uint32_t>(integer_of(key, v, 4294967295u));
            break;
        case kRun: t.run = text_of(key, v); break;
        case kBranch: t.branch = text_of(key, v); break;
        case kNote: t.note = text_of(key, v); break;
        case kFieldCount: break;
        }
    }

    std::string_view src_;
};

std::string_view last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<FrontMatter> split_front_matter(std::string_view text) {
    std::string_view rest;
    if (text.starts_with("---\n")) rest = text.substr(4);
    else if (text.starts_with("---\r\n")) rest = text.substr(5);
    else return std::nullopt;
    const std::size_t close = rest.find("\n---");
    if (close == std::string_view::npos) return std::nullopt;
    FrontMatter fm;
    fm.yaml = std::string(rest.substr(0, close));
    std::string_view after = rest.substr(close + 4);
    if (after.starts_with('\n')) after.remove_prefix(1);
    else if (after.starts_with("\r\n")) after.remove_prefix(2);
    fm.body = std::string(after);
    return fm;
}

Task parse(std::string_view text, std::string_view path) {
    bool blank_status = false;
    return parse(text, path, blank_status, false);
}

Task parse(std::string_view text, std::string_view path, bool& blank_status, bool allow_blank_status) {
    const std::string label = path.empty() ? std::string("task") : std::string(path);
    auto fm = split_front_matter(text);
    if (!fm)
        throw ParseError(fmt::format("{}: no YAML front matter (a `---` block on line 1)", label));
    Task t;
    std::string status;
    try {
        status = Reader(fm->yaml).read(t);
    } catch (const Fault& f) {
        throw ParseError(fmt::format("{}: front matter is not valid YAML: {}", label, f.what));
    }
    t.body = std::move(fm->body);
    t.file = std::string(path);
    if (auto id = id_from_file_name(last_component(path))) t.id = std::move(*id);
    if (t.id.empty()) throw ParseError(fmt::format("{}: no id (name the file `NNNN-slug.md`)", label));
    if (t.title.empty()) t.title = "task " + t.id;
    blank_status = text::is_blank(status);
    if (blank_status && allow_blank_status) status = "open";
    const auto parsed = parse_status(status);
    if (!parsed) {
        // The message is one line, also for a status written as a block of several lines.
        std::replace_if(status.begin(), status.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        throw ParseError(
            fmt::format("{}: status `{}` is not one of {}", label, status, status_list()));
    }
    t.status = *parsed;
    return t;
}

}  // namespace tolvo::task
