// Reading a task file. libyaml's event parser reads the front matter; the typing rules on top
// of it are ours. The events of the first document become a small node table (aliases point
// at the node they name, so nothing is copied), the stream is checked to end there, and only
// then are the fields read, so a syntax error anywhere wins over a typing fault.
#include "taskfile.hpp"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <fmt/core.h>
#include <map>
#include <optional>

#include "text.hpp"

namespace tolvo::task {
namespace {

// A fault in the front matter; becomes "front matter is not valid YAML: {}".
struct Fault {
    std::string what;
};

// Field numbers of the 20 keys, in file order.
enum Field : std::size_t {
    kId,
    kTitle,
    kStatus,
    kKind,
    kPriority,
    kEffort,
    kAuthor,
    kAssignee,
    kParent,
    kAfter,
    kSource,
    kCreated,
    kUpdated,
    kLabels,
    kGate,
    kModel,
    kAttempts,
    kRun,
    kBranch,
    kNote,
    kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kKeys = {"id",     "title",    "status",   "kind",   "priority",
                                                             "effort", "author",   "assignee", "parent", "after",
                                                             "source", "created",  "updated",  "labels", "gate",
                                                             "model",  "attempts", "run",      "branch", "note"};

// Where a node or fault sits. The YAML text starts on the second line of the file; messages
// count file lines.
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;
};

std::string where(Mark m) { return fmt::format(" at line {}, column {}", m.line + 2, m.column + 1); }

Mark mark_of(const yaml_mark_t& m) { return Mark{m.line, m.column}; }

// The parser's own problem texts, worded the way this reader has always reported them where
// the two name the same fault.
std::string_view problem_text(std::string_view problem) {
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {"mapping values are not allowed in this context", "illegal map value"},
        {"did not find expected key", "end of map not found"},
        {"did not find expected '-' indicator", "end of sequence not found"},
        {"did not find expected ',' or ']'", "end of sequence flow not found"},
        {"did not find expected ',' or '}'", "end of map flow not found"},
        {"block sequence entries are not allowed in this context", "illegal block entry"},
        {"found character that cannot start any token", "unknown token"},
        {"found unexpected end of stream", "illegal EOF in scalar"},
        {"found unexpected document indicator", "illegal document indicator in scalar"},
        {"found duplicate %YAML directive", "repeated YAML directive"},
        {"found incompatible YAML document", "YAML major version too large"},
        {"found duplicate %TAG directive", "repeated TAG directive"},
        {"found unknown escape character", "unknown escape character"},
        {"did not find expected <document start>", "unexpected text after the document"},
    };
    for (const auto& [from, to] : kWords)
        if (problem == from) return to;
    return problem;
}

// The event parser refuses characters YAML calls non-printable (C0 controls but tab and line
// breaks, DEL, C1 but NEL, U+FFFE, U+FFFF) anywhere in the text; task files have always been
// read with them inside values, so each one is read as a stand-in from the private-use plane
// (one character for one, so positions hold) and given back afterwards.
constexpr char32_t kShieldBase = 0x100000;

std::optional<char32_t> stand_in(char32_t c) {
    if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0x7F || (c >= 0x80 && c <= 0x9F && c != 0x85))
        return kShieldBase + c;
    if (c == 0xFFFE || c == 0xFFFF) return kShieldBase + 0x100 + (c - 0xFFFE);
    return std::nullopt;
}

bool is_stand_in(char32_t c) { return c >= kShieldBase && c <= kShieldBase + 0x101; }

// Replaces each refused character by its stand-in; false (text unchanged) when there is
// none, or when the text already holds a stand-in character of its own.
bool shield_controls(std::string& text) {
    bool any = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = text::next_code_point(text, pos);
        if (is_stand_in(c)) return false;
        any = any || stand_in(c).has_value();
    }
    if (!any) return false;
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point(text, pos);
        if (const auto s = stand_in(c)) text::append_utf8(out, *s);
        else out.append(text, start, pos - start);
    }
    text = std::move(out);
    return true;
}

std::string unshielded(const std::string& value) {
    std::string out;
    for (std::size_t pos = 0; pos < value.size();) {
        const std::size_t start = pos;
        const char32_t c = text::next_code_point(value, pos);
        if (!is_stand_in(c)) {
            out.append(value, start, pos - start);
            continue;
        }
        const char32_t back = c - kShieldBase;
        text::append_utf8(out, back < 0x100 ? back : 0xFFFE + (back - 0x100));
    }
    return out;
}

// One node of the first document. Mappings hold key, value, key, value… in `kids`.
struct Node {
    yaml_event_type_t kind = YAML_SCALAR_EVENT;  // scalar, sequence start or mapping start
    std::string value;                           // a scalar's text
    bool plain = false;                          // a plain scalar
    bool untagged = false;                       // no tag written before it
    Mark mark;
    std::vector<std::size_t> kids;

    bool is_scalar() const { return kind == YAML_SCALAR_EVENT; }
    // A plain scalar with no text: a key with nothing after it, or an empty document.
    bool is_empty() const { return is_scalar() && plain && value.empty(); }
};

// Owns one libyaml event.
class Event {
public:
    Event() = default;
    ~Event() { yaml_event_delete(&e_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t* get() { return &e_; }
    const yaml_event_t& operator*() const { return e_; }
    const yaml_event_t* operator->() const { return &e_; }

private:
    yaml_event_t e_{};
};

// Owns a libyaml parser over a text that must outlive it.
class Parser {
public:
    explicit Parser(std::string_view text) {
        if (!yaml_parser_initialize(&p_)) throw Fault{"out of memory"};
        yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        yaml_parser_set_encoding(&p_, YAML_UTF8_ENCODING);
    }
    ~Parser() { yaml_parser_delete(&p_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The next event; a syntax error throws its one-line description.
    void next(Event& e) {
        yaml_event_delete(e.get());
        if (yaml_parser_parse(&p_, e.get())) return;
        throw error();
    }

    Fault error() const {
        std::string msg(problem_text(p_.problem ? p_.problem : "syntax error"));
        std::replace_if(
            msg.begin(), msg.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        return Fault{msg + where(mark_of(p_.problem_mark))};
    }

    // True when the parser stopped on a missing document start (text after an ended document).
    bool missed_document_start() const {
        return p_.problem != nullptr && problem_text(p_.problem) == "unexpected text after the document";
    }

private:
    yaml_parser_t p_{};
};

// The node table of the only document of a YAML text.
class Document {
public:
    // Reads the text; throws the first syntax fault, "no YAML document" or "more than one
    // YAML document". Never reads past the start of a second document, so a text that would
    // go on for ever costs no more than its first document.
    explicit Document(std::string_view text, bool shortcut) {
        if (shortcut && read_plain_layout(text)) return;
        nodes_.clear();
        anchors_.clear();
        Parser parser(text);
        Event e;
        parser.next(e);  // stream start
        parser.next(e);
        if (e->type == YAML_STREAM_END_EVENT) throw Fault{"no YAML document"};
        parser.next(e);
        root_ = read_node(parser, e);
        parser.next(e);  // document end
        const bool explicit_end = e->data.document_end.implicit == 0;
        try {
            parser.next(e);
        } catch (const Fault&) {
            // After a `...` line anything but a new `---` is a second document that lacks
            // its marker; a text without that line has a plain syntax fault.
            if (explicit_end && parser.missed_document_start()) throw Fault{"more than one YAML document"};
            throw;
        }
        if (e->type != YAML_STREAM_END_EVENT) throw Fault{"more than one YAML document"};
    }

    const Node& root() const { return nodes_[root_]; }

    // Gives back the characters `shield_controls` stood in for, in every scalar.
    void unshield() {
        for (Node& n : nodes_)
            if (n.is_scalar()) n.value = unshielded(n.value);
    }
    const Node& at(std::size_t i) const { return nodes_[i]; }

private:
    // The shortcut for the layout the writer produces and most hand edits keep: one
    // `key: value` per line at the margin, values plain (of a safe alphabet) or single-quoted
    // on one line, `[]`, or `- item` lines below an empty key. It builds the node table the
    // event parser would build, marks included, and gives up (false) at anything else, which
    // the event parser then reads; the two never disagree on a text the shortcut takes.
    bool read_plain_layout(std::string_view text) {
        if (text.find_first_of("\t\r") != std::string_view::npos) return false;
        if (!ascii_only(text) && !safe_unicode(text)) return false;
        nodes_.push_back(Node{YAML_MAPPING_START_EVENT, {}, false, false, Mark{0, 0}, {}});
        std::size_t line = 0;
        std::size_t pos = 0;
        std::size_t open_list = SIZE_MAX;    // the sequence node that `- ` lines append to
        std::size_t empty_value = SIZE_MAX;  // a `key:` value that may become a sequence
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view l = text.substr(pos, end - pos);
            if (l.starts_with("- ")) {
                if (empty_value != SIZE_MAX) {
                    // The key's value is a sequence starting at this line's dash.
                    Node& v = nodes_[empty_value];
                    v = Node{YAML_SEQUENCE_START_EVENT, {}, false, false, Mark{line, 0}, {}};
                    open_list = empty_value;
                    empty_value = SIZE_MAX;
                }
                if (open_list == SIZE_MAX) return false;
                const auto item = scalar(l.substr(2), Mark{line, 2});
                if (!item) return false;
                nodes_.push_back(*item);
                nodes_[open_list].kids.push_back(nodes_.size() - 1);
            } else {
                open_list = SIZE_MAX;
                empty_value = SIZE_MAX;
                std::size_t k = 0;
                while (k < l.size() && ((l[k] >= 'a' && l[k] <= 'z') || l[k] == '_')) ++k;
                if (k == 0 || k >= l.size() || l[k] != ':') return false;
                nodes_.push_back(Node{YAML_SCALAR_EVENT, std::string(l.substr(0, k)), true, true, Mark{line, 0}, {}});
                const std::size_t key = nodes_.size() - 1;
                std::size_t value = 0;
                if (k + 1 == l.size()) {
                    // Nothing after the key: an empty scalar, marked right after the colon,
                    // unless `- ` lines follow.
                    nodes_.push_back(Node{YAML_SCALAR_EVENT, {}, true, true, Mark{line, k + 1}, {}});
                    value = nodes_.size() - 1;
                    empty_value = value;
                } else {
                    if (l[k + 1] != ' ') return false;
                    const Mark at{line, k + 2};
                    const std::string_view v = l.substr(k + 2);
                    if (v == "[]") {
                        nodes_.push_back(Node{YAML_SEQUENCE_START_EVENT, {}, false, false, at, {}});
                    } else {
                        const auto item = scalar(v, at);
                        if (!item) return false;
                        nodes_.push_back(*item);
                    }
                    value = nodes_.size() - 1;
                }
                nodes_[0].kids.push_back(key);
                nodes_[0].kids.push_back(value);
            }
            pos = end + 1;
            ++line;
        }
        if (nodes_[0].kids.empty()) return false;
        root_ = 0;
        return true;
    }

    static bool ascii_only(std::string_view s) {
        for (char c : s)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    }

    // Valid UTF-8 without what the event parser treats apart: C1 controls (NEL among them),
    // the byte-order mark, the two non-characters and the Unicode line and paragraph breaks.
    static bool safe_unicode(std::string_view s) {
        if (!text::is_utf8(s)) return false;
        for (std::size_t i = 0; i + 1 < s.size(); ++i) {
            const auto b = static_cast<unsigned char>(s[i]);
            const auto b1 = static_cast<unsigned char>(s[i + 1]);
            if (b == 0xC2 && b1 < 0xA0) return false;
            if (i + 2 < s.size()) {
                const auto b2 = static_cast<unsigned char>(s[i + 2]);
                if (b == 0xEF && b1 == 0xBB && b2 == 0xBF) return false;
                if (b == 0xEF && b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF)) return false;
                if (b == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9)) return false;
            }
        }
        return true;
    }

    static bool plain_start(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               static_cast<unsigned char>(c) >= 0x80 || c == '_' || c == '.' || c == '/' || c == '(';
    }

    // A one-line scalar the shortcut reads exactly as the event parser does, or none.
    static std::optional<Node> scalar(std::string_view v, Mark at) {
        for (char c : v)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
        if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
            std::string out;
            const std::string_view in = v.substr(1, v.size() - 2);
            for (std::size_t i = 0; i < in.size(); ++i) {
                if (in[i] == '\'') {
                    if (i + 1 >= in.size() || in[i + 1] != '\'') return std::nullopt;
                    ++i;
                }
                out += in[i];
            }
            return Node{YAML_SCALAR_EVENT, std::move(out), false, true, at, {}};
        }
        if (v.empty() || !plain_start(v.front()) || v.back() == ' ' || v.back() == ':') return std::nullopt;
        if (v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos) return std::nullopt;
        return Node{YAML_SCALAR_EVENT, std::string(v), true, true, at, {}};
    }

    // Reads the node that begins with `e` (already parsed) and returns its index. Iterative,
    // so a deeply nested text costs memory in proportion to its size and never the stack.
    std::size_t read_node(Parser& parser, Event& e) {
        std::vector<std::size_t> open;  // collections not yet closed
        std::size_t result = 0;
        while (true) {
            std::size_t done = SIZE_MAX;
            switch (e->type) {
            case YAML_ALIAS_EVENT: {
                const auto it = anchors_.find(reinterpret_cast<const char*>(e->data.alias.anchor));
                if (it == anchors_.end())
                    throw Fault{"the referenced anchor is not defined" + where(mark_of(e->start_mark))};
                done = it->second;
                break;
            }
            case YAML_SCALAR_EVENT: {
                Node n;
                n.kind = YAML_SCALAR_EVENT;
                n.value.assign(reinterpret_cast<const char*>(e->data.scalar.value), e->data.scalar.length);
                n.plain = e->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                n.untagged = e->data.scalar.tag == nullptr;
                n.mark = mark_of(e->start_mark);
                done = add(std::move(n), e->data.scalar.anchor);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                Node n;
                n.kind = e->type;
                n.mark = mark_of(e->start_mark);
                const yaml_char_t* anchor = e->type == YAML_SEQUENCE_START_EVENT ? e->data.sequence_start.anchor
                                                                                 : e->data.mapping_start.anchor;
                open.push_back(add(std::move(n), anchor));
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                done = open.back();
                open.pop_back();
                break;
            default: throw Fault{"unexpected event" + where(mark_of(e->start_mark))};
            }
            if (done != SIZE_MAX) {
                if (open.empty()) {
                    result = done;
                    break;
                }
                nodes_[open.back()].kids.push_back(done);
            }
            parser.next(e);
        }
        return result;
    }

    std::size_t add(Node n, const yaml_char_t* anchor) {
        nodes_.push_back(std::move(n));
        const std::size_t i = nodes_.size() - 1;
        if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = i;
        return i;
    }

    std::vector<Node> nodes_;
    std::map<std::string, std::size_t, std::less<>> anchors_;
    std::size_t root_ = 0;
};

class Reader {
public:
    Reader(std::string_view src, bool shortcut) : src_(src), shortcut_(shortcut) {}

    // Fills `t` and returns the status word as written.
    std::string read(Task& t) {
        // The split leaves the last YAML line without its line break (it belongs to the
        // closing marker). Giving it back keeps a block scalar's final line feeds, and turns a
        // CRLF file's trailing carriage return into a whole line break.
        std::string text = std::string(src_) + "\n";
        const bool shielded = shield_controls(text);
        Document doc(text, shortcut_ && !shielded);
        if (shielded) doc.unshield();
        doc_ = &doc;
        std::string status = "open";
        const Node& top = doc.root();
        if (top.is_empty()) return status;
        if (top.is_scalar()) throw Fault{"the top node is a scalar, not a mapping"};
        if (top.kind == YAML_SEQUENCE_START_EVENT) throw Fault{"the top node is a sequence, not a mapping"};
        std::array<bool, kFieldCount> seen{};
        for (std::size_t i = 0; i + 1 < top.kids.size(); i += 2) {
            const Node& key = doc.at(top.kids[i]);
            if (!key.is_scalar()) continue;
            std::size_t f = 0;
            while (f < kFieldCount && kKeys[f] != key.value) ++f;
            if (f == kFieldCount) continue;
            if (seen[f]) throw Fault{fmt::format("duplicate key `{}`{}", key.value, where(key.mark))};
            seen[f] = true;
            set_field(t, static_cast<Field>(f), doc.at(top.kids[i + 1]), status);
        }
        return status;
    }

private:
    static std::string text_of(std::string_view key, const Node& v) {
        if (v.is_scalar()) return v.value;
        throw Fault{fmt::format("`{}` must be text{}", key, where(v.mark))};
    }

    std::vector<std::string> list_of(std::string_view key, const Node& v) const {
        std::vector<std::string> out;
        if (v.is_empty()) return out;
        if (v.kind != YAML_SEQUENCE_START_EVENT) throw Fault{fmt::format("`{}` must be a list{}", key, where(v.mark))};
        out.reserve(v.kids.size());
        for (std::size_t i : v.kids) {
            const Node& item = doc_->at(i);
            if (!item.is_scalar()) throw Fault{fmt::format("`{}` items must be text{}", key, where(item.mark))};
            out.push_back(item.value);
        }
        return out;
    }

    static std::uint64_t integer_of(std::string_view key, const Node& v, std::uint64_t max) {
        const auto bad = [&] {
            return Fault{fmt::format("`{}` must be an integer from 0 to {}{}", key, max, where(v.mark))};
        };
        if (!v.is_scalar() || !v.plain || !v.untagged) throw bad();
        std::string_view s = v.value;
        if (s.starts_with('+')) s.remove_prefix(1);
        int radix = 10;
        if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
            radix = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
            s.remove_prefix(2);
        } else if (s.size() > 1 && s[0] == '0') {
            throw bad();
        }
        const std::optional<std::uint64_t> value = text::parse_digits(s, radix, max);
        if (!value) throw bad();
        return *value;
    }

    void set_field(Task& t, Field f, const Node& v, std::string& status) const {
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
        case kAttempts: t.attempts = static_cast<std::uint32_t>(integer_of(key, v, 4294967295u)); break;
        case kRun: t.run = text_of(key, v); break;
        case kBranch: t.branch = text_of(key, v); break;
        case kNote: t.note = text_of(key, v); break;
        case kFieldCount: break;
        }
    }

    std::string_view src_;
    bool shortcut_;
    const Document* doc_ = nullptr;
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

namespace {

Task parse_with(std::string_view text, std::string_view path, bool& blank_status, bool allow_blank_status,
                bool shortcut) {
    const std::string label = path.empty() ? std::string("task") : std::string(path);
    auto fm = split_front_matter(text);
    if (!fm) throw ParseError(fmt::format("{}: no YAML front matter (a `---` block on line 1)", label));
    Task t;
    std::string status;
    try {
        status = Reader(fm->yaml, shortcut).read(t);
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
        std::replace_if(
            status.begin(), status.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        throw ParseError(fmt::format("{}: status `{}` is not one of {}", label, status, status_list()));
    }
    t.status = *parsed;
    return t;
}

}  // namespace

Task parse(std::string_view text, std::string_view path) {
    bool blank_status = false;
    return parse_with(text, path, blank_status, false, true);
}

Task parse(std::string_view text, std::string_view path, bool& blank_status, bool allow_blank_status) {
    return parse_with(text, path, blank_status, allow_blank_status, true);
}

Task parse_general(std::string_view text, std::string_view path) {
    bool blank_status = false;
    return parse_with(text, path, blank_status, false, false);
}

}  // namespace tolvo::task
