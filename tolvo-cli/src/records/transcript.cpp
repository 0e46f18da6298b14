#include "records/transcript.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "base/fsutil.hpp"
#include "git/query.hpp"
#include "json.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
#include "runid.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace tolvo::transcript {

namespace {

const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

std::string string_or_empty(const json::Value* v) { return v != nullptr && v->is_string() ? v->as_string() : ""; }

void append_paragraph(std::string& to, const std::string& text) {
    if (!to.empty()) to += "\n\n";
    to += text;
}

// The text a tool result carries: a string as is, a list as the `text` of its elements,
// anything else as compact JSON; absent or null as nothing.
std::string result_text(const json::Value* content) {
    if (content == nullptr || content->is_null()) return "";
    if (content->is_string()) return content->as_string();
    if (content->is_array()) {
        std::vector<std::string_view> texts;
        for (const auto& item : content->as_array()) {
            const json::Value* t = member(item, "text");
            if (t != nullptr && t->is_string()) texts.push_back(t->as_string());
        }
        return text::join(texts, "\n");
    }
    return json::dump(*content);
}

// The latest call with `id` that has no result yet, in `calls` searched newest first.
TranscriptCall* open_call(std::vector<TranscriptCall>& calls, const std::string& id) {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        if (it->id == id && !it->result) return &*it;
    }
    return nullptr;
}

// Walks the content blocks of a message event: each non-blank text block is added to `prose`
// as a paragraph, every other block is handed to `other` with its type.
template <class OnBlock>
void each_block(const json::Value& event, std::string& prose, OnBlock&& other) {
    const json::Value* message = member(event, "message");
    if (message == nullptr) return;
    const json::Value* content = member(*message, "content");
    if (content == nullptr || !content->is_array()) return;
    for (const auto& block : content->as_array()) {
        std::string type = string_or_empty(member(block, "type"));
        if (type == "text") {
            const json::Value* t = member(block, "text");
            if (t != nullptr && t->is_string() && !text::is_blank(t->as_string())) {
                append_paragraph(prose, t->as_string());
            }
        } else {
            other(type, block);
        }
    }
}

// What a reader keeps of a tool call: everything (`parse`), or only what the rendering shows,
// so that a streamed transcript holds no tool input or result whole.
enum class Keep { Whole, Shown };

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Turns a transcript's lines into turns. Only the open turn and the last completed one can
// still change (a tool result may land in the turn after its call's); every turn before
// those is final.
class Reader {
public:
    explicit Reader(Keep keep) : keep_(keep) {}

    // One line of the text, without its line feed.
    void line(std::string_view raw) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::string_view line = text::trim(raw);
        if (line.empty()) return;
        json::Value event;
        try {
            event = json::parse(line);
        } catch (const json::ParseError&) {
            broken_ = true;
            return;
        }
        const json::Value* type = member(event, "type");
        if (type == nullptr || !type->is_string()) return;
        const std::string& t = type->as_string();
        if (t == "assistant") {
            on_assistant(event);
        } else if (t == "user") {
            on_user(event);
        } else if (t == "result") {
            on_result(event);
            const std::uint32_t next = turn_.number + 1;
            done_.push_back(std::move(turn_));
            turn_ = TranscriptTurn{};
            turn_.number = next;
        }
    }

    // The text has ended; `cut` is what followed its last line feed (a line cut off mid-write,
    // held back).
    void finish(std::string_view cut) {
        if (!cut.empty()) broken_ = true;
        if (!turn_.user_text.empty() || !turn_.prose.empty() || !turn_.calls.empty() || turn_.result) {
            turn_.unfinished = true;
            done_.push_back(std::move(turn_));
            turn_ = TranscriptTurn{};
        }
    }

    // Completed turns in order; all but the last are final until `finish`, then all are.
    std::deque<TranscriptTurn>& done() { return done_; }
    bool broken() const { return broken_; }

private:
    void on_assistant(const json::Value& event) {
        each_block(event, turn_.prose, [&](const std::string& type, const json::Value& block) {
            if (type != "tool_use") return;
            TranscriptCall call;
            call.id = string_or_empty(member(block, "id"));
            call.name = string_or_empty(member(block, "name"));
            if (const json::Value* input = member(block, "input")) {
                // Clipping twice gives what clipping once does, so rendering may clip again.
                call.input = keep_ == Keep::Whole ? json::dump(*input) : text::clip(json::dump(*input), kInputShown);
            }
            turn_.calls.push_back(std::move(call));
        });
    }

    void on_user(const json::Value& event) {
        each_block(event, turn_.user_text, [&](const std::string& type, const json::Value& block) {
            if (type != "tool_result") return;
            std::string id = string_or_empty(member(block, "tool_use_id"));
            TranscriptCall* call = open_call(turn_.calls, id);
            // A result can arrive after its turn's result event: look in the turn before.
            if (call == nullptr && !done_.empty()) call = open_call(done_.back().calls, id);
            if (call == nullptr) return;
            const json::Value* err = member(block, "is_error");
            call->is_error = err != nullptr && err->is_bool() && err->as_bool();
            if (keep_ == Keep::Whole) {
                call->result = result_text(member(block, "content"));
            } else {
                // Only a failed call's first line is ever shown.
                call->result = call->is_error ? first_line(result_text(member(block, "content"))) : std::string();
            }
        });
    }

    void on_result(const json::Value& event) {
        const json::Value* cost = member(event, "total_cost_usd");
        if (cost == nullptr) cost = member(event, "cost_usd");
        if (cost != nullptr && cost->is_number()) turn_.cost = cost->as_double();
        const json::Value* result = member(event, "result");
        if (result != nullptr && result->is_string()) turn_.result = result->as_string();
    }

    static constexpr std::size_t kInputShown = 120;
    Keep keep_;
    TranscriptTurn turn_;
    std::deque<TranscriptTurn> done_;
    bool broken_ = false;
};

// Splits text handed over in pieces into lines at "\n"; a line may straddle pieces.
class Lines {
public:
    explicit Lines(Reader& reader) : reader_(reader) {}
    void piece(std::string_view bytes) {
        for (;;) {
            const auto nl = bytes.find('\n');
            if (nl == std::string_view::npos) break;
            if (partial_.empty()) {
                reader_.line(bytes.substr(0, nl));
            } else {
                partial_.append(bytes.substr(0, nl));
                reader_.line(partial_);
                partial_.clear();
            }
            bytes.remove_prefix(nl + 1);
        }
        partial_.append(bytes);
    }
    void finish() {
        reader_.finish(partial_);
        partial_.clear();
    }

private:
    Reader& reader_;
    std::string partial_;
};

std::string render_turn(const TranscriptTurn& turn) {
    std::string out = fmt::format("── turn {}", turn.number);
    if (turn.cost) out += fmt::format(" · ${:.4f}", *turn.cost);
    if (turn.unfinished) out += " · unfinished";
    out += "\n";
    if (!turn.user_text.empty()) out += fmt::format("› {}\n", text::trim(turn.user_text));
    if (!turn.prose.empty()) out += turn.prose + "\n";
    for (const auto& call : turn.calls) {
        out += fmt::format("  ⏺ {} {}\n", call.name, text::clip(call.input, 120));
        if (call.result && call.is_error) {
            out += fmt::format("    ✗ {}\n", text::clip(first_line(*call.result), 160));
        }
    }
    if (turn.result && !text::is_blank(*turn.result)) out += fmt::format("⇒ {}\n", text::trim(*turn.result));
    out += "\n";
    return out;
}

constexpr std::string_view kBrokenNote = "(the transcript ends mid-line — the run was killed)\n";

Error no_transcript(std::string_view id) {
    return Error(fmt::format("run {} has no transcript (gone, or from before transcripts)", id));
}

}  // namespace

Transcript parse(std::string_view text) {
    Reader reader(Keep::Whole);
    Lines lines(reader);
    lines.piece(text);
    lines.finish();
    Transcript out;
    out.turns.assign(std::make_move_iterator(reader.done().begin()), std::make_move_iterator(reader.done().end()));
    out.broken = reader.broken();
    return out;
}

std::string render_turns(const Transcript& t) {
    std::string out;
    for (const auto& turn : t.turns) out += render_turn(turn);
    if (t.broken) out += kBrokenNote;
    return out;
}

void render_to(const fs::path& home, std::string_view id, const std::function<void(std::string_view)>& take,
               std::size_t piece) {
    const fs::path path = record::run_dir(home, id) / "transcript.jsonl";
    std::vector<char> buf(std::max<std::size_t>(piece, 8));
    Fd fd;
    std::uint64_t size = 0;
    try {
        fd = fsutil::open_regular(path);
        // The whole file is checked before a line is shown: text that is not UTF-8 is no
        // transcript, and nothing of it is printed. What a live run appends after this pass
        // is left for the next reading.
        bool valid = true;
        size = fsutil::read_pieces(fd.get(), 0, UINT64_MAX, buf, [&](std::string_view bytes, bool end) {
            // A character cut by the piece's end is judged whole with the next piece; one
            // the file ends inside is no character.
            const std::size_t held = end ? 0 : text::incomplete_tail(bytes);
            valid = valid && text::is_utf8(bytes.substr(0, bytes.size() - held));
            return held;
        });
        if (!valid) throw no_transcript(id);
    } catch (const Error&) {
        // The person is told in the run's terms; the file's own failure goes to the log.
        log::caught(log::target::transcript, log::Level::Debug, "reading the transcript of run {}", id);
        throw no_transcript(id);
    }

    take(fmt::format("run {}\n\n", id));
    Reader reader(Keep::Shown);
    Lines lines(reader);
    auto hand_over = [&](std::size_t keep) {
        auto& done = reader.done();
        while (done.size() > keep) {
            take(render_turn(done.front()));
            done.pop_front();
        }
    };
    fsutil::read_pieces(fd.get(), 0, size, buf, [&](std::string_view bytes, bool) -> std::size_t {
        lines.piece(bytes);
        hand_over(1);
        return 0;
    });
    lines.finish();
    hand_over(0);
    if (reader.broken()) take(kBrokenNote);
}

std::string render(const fs::path& home, std::string_view id) {
    std::string out;
    render_to(home, id, [&](std::string_view s) { out.append(s); });
    return out;
}

std::string resolve_run(const fs::path& home, const std::optional<std::string>& id) {
    if (id) {
        if (!runid::is_valid(*id)) throw Error("not a run id");
        return *id;
    }
    auto newest = record::list_runs(workspace::runs_dir(home), 1);
    if (newest.empty()) throw Error("no runs yet");
    return newest.front().id;
}

std::string resolve_what(const fs::path& home, const std::optional<std::string>& what, const fs::path& cwd) {
    if (!what) return resolve_run(home, std::nullopt);
    const std::string& arg = *what;
    std::error_code ec;
    if (runid::is_valid(arg) && fs::is_directory(record::run_dir(home, arg), ec)) return arg;

    std::optional<std::vector<std::string>> values;
    with_context(fmt::format("`{}` is neither a run nor a commit here", arg), [&] {
        values = git::trailer_values(cwd, arg, "Tolvo-Run");
        if (!values) throw Error(fmt::format("`{}` is not a commit in {}", arg, cwd.string()));
    });
    for (const auto& v : *values) {
        std::string_view value = text::trim(v);
        if (value.empty()) continue;
        if (runid::is_valid(value)) return std::string(value);
        break;
    }
    throw Error(fmt::format("commit `{}` has no Tolvo-Run trailer — it was not made by a run", arg));
}

std::string terminal_safe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        char32_t c = text::next_code_point(s, pos);
        bool invalid = c == 0xFFFD && pos - start == 1;
        // U+2028 and U+2029 end a line on some terminals without the line feed the reader sees.
        bool control = (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
        if (invalid || control) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace tolvo::transcript
