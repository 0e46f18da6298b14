#include "records/transcript.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "config/workspace_layout.hpp"
#include "error.hpp"
#include "base/fsutil.hpp"
#include "git/query.hpp"
#include "json.hpp"
#include "records/record.hpp"
#include "records/record_dir.hpp"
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

void on_assistant(const json::Value& event, TranscriptTurn& turn) {
    each_block(event, turn.prose, [&](const std::string& type, const json::Value& block) {
        if (type != "tool_use") return;
        TranscriptCall call;
        call.id = string_or_empty(member(block, "id"));
        call.name = string_or_empty(member(block, "name"));
        if (const json::Value* input = member(block, "input")) call.input = json::dump(*input);
        turn.calls.push_back(std::move(call));
    });
}

void on_user(const json::Value& event, TranscriptTurn& turn, std::vector<TranscriptTurn>& done) {
    each_block(event, turn.user_text, [&](const std::string& type, const json::Value& block) {
        if (type != "tool_result") return;
        std::string id = string_or_empty(member(block, "tool_use_id"));
        TranscriptCall* call = open_call(turn.calls, id);
        // A result can arrive after its turn's result event: look in the turn before.
        if (call == nullptr && !done.empty()) call = open_call(done.back().calls, id);
        if (call == nullptr) return;
        const json::Value* err = member(block, "is_error");
        call->is_error = err != nullptr && err->is_bool() && err->as_bool();
        call->result = result_text(member(block, "content"));
    });
}

void on_result(const json::Value& event, TranscriptTurn& turn) {
    const json::Value* cost = member(event, "total_cost_usd");
    if (cost == nullptr) cost = member(event, "cost_usd");
    if (cost != nullptr && cost->is_number()) turn.cost = cost->as_double();
    const json::Value* result = member(event, "result");
    if (result != nullptr && result->is_string()) turn.result = result->as_string();
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

Transcript parse(std::string_view text) {
    Transcript out;
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            // A last line without its line break was cut off mid-write: hold it back.
            if (!rest.empty()) out.broken = true;
            break;
        }
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        rest.remove_prefix(nl + 1);
    }

    TranscriptTurn turn;
    for (std::string_view raw : lines) {
        std::string_view line = text::trim(raw);
        if (line.empty()) continue;
        json::Value event;
        try {
            event = json::parse(line);
        } catch (const json::ParseError&) {
            out.broken = true;
            continue;
        }
        const json::Value* type = member(event, "type");
        if (type == nullptr || !type->is_string()) continue;
        const std::string& t = type->as_string();
        if (t == "assistant") {
            on_assistant(event, turn);
        } else if (t == "user") {
            on_user(event, turn, out.turns);
        } else if (t == "result") {
            on_result(event, turn);
            std::uint32_t next = turn.number + 1;
            out.turns.push_back(std::move(turn));
            turn = TranscriptTurn{};
            turn.number = next;
        }
    }
    if (!turn.user_text.empty() || !turn.prose.empty() || !turn.calls.empty() || turn.result) {
        turn.unfinished = true;
        out.turns.push_back(std::move(turn));
    }
    return out;
}

std::string render_turns(const Transcript& t) {
    std::string out;
    for (const auto& turn : t.turns) {
        out += fmt::format("── turn {}", turn.number);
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
    }
    if (t.broken) out += "(the transcript ends mid-line — the run was killed)\n";
    return out;
}

std::string render(const fs::path& home, std::string_view id) {
    std::string bytes;
    try {
        bytes = fsutil::read_file(record::run_dir(home, id) / "transcript.jsonl");
    } catch (const Error&) {
        // The person is told in the run's terms; the file's own failure goes to the log.
        log::caught("tolvo_cli::transcript", log::Level::Debug, "reading the transcript of run {}", id);
        throw Error(fmt::format("run {} has no transcript (gone, or from before transcripts)", id));
    }
    if (!text::is_utf8(bytes)) {
        throw Error(fmt::format("run {} has no transcript (gone, or from before transcripts)", id));
    }
    return fmt::format("run {}\n\n{}", id, render_turns(parse(bytes)));
}

std::string resolve_run(const fs::path& home, const std::optional<std::string>& id) {
    if (id) {
        if (!record::is_run_id(*id)) throw Error("not a run id");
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
    if (record::is_run_id(arg) && fs::is_directory(record::run_dir(home, arg), ec)) return arg;

    std::optional<std::vector<std::string>> values;
    with_context(fmt::format("`{}` is neither a run nor a commit here", arg), [&] {
        values = git::trailer_values(cwd, arg, "Tolvo-Run");
        if (!values) throw Error(fmt::format("`{}` is not a commit in {}", arg, cwd.string()));
    });
    for (const auto& v : *values) {
        std::string_view value = text::trim(v);
        if (value.empty()) continue;
        if (record::is_run_id(value)) return std::string(value);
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
