#include "ollama/turn_log.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

#include "ollama/turn_tools.hpp"
#include "ollama/wire.hpp"
#include "records/record_dir.hpp"
#include "records/transcript_render.hpp"
#include "records/transcript_write.hpp"
#include "text.hpp"

namespace tolvo::ollama_turn {

namespace fs = std::filesystem;

namespace {

/// More code points than the log shows of a reply's content: clipped to this first, the
/// content clips to what the log shows as the whole content does.
constexpr std::size_t kShownText = 1000;

/// Appends the compact JSON text of `v` with the members of every object in the order
/// `json::Value::sort_keys` gives them, without the sorted copy that would take.
void append_sorted(std::string& out, const json::Value& v) {
    switch (v.kind()) {
    case json::Kind::String: json::append_quoted(out, v.as_string()); break;
    case json::Kind::Array: {
        out += '[';
        const json::Array& items = v.as_array();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ',';
            append_sorted(out, items[i]);
        }
        out += ']';
        break;
    }
    case json::Kind::Object: {
        std::vector<const json::Member*> members;
        members.reserve(v.as_object().size());
        for (const json::Member& m : v.as_object()) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out += ',';
            json::append_quoted(out, members[i]->first);
            out += ':';
            append_sorted(out, members[i]->second);
        }
        out += '}';
        break;
    }
    default: out += json::dump(v); break;
    }
}

}  // namespace

TurnLog::TurnLog(fs::path transcript, fs::path run_dir)
    : transcript_(std::move(transcript)), run_dir_(std::move(run_dir)) {}

TurnLog TurnLog::for_run(const fs::path& run_dir) { return TurnLog(run_dir / "transcript.jsonl", run_dir); }

void TurnLog::append(json::Value line) const {
    line.sort_keys();
    const std::string text = json::dump(line);
    // The transcript stops at its cap, but for the turn's result line: the run's records are
    // read from it. An unwritable transcript loses the line; the turn and its log go on.
    const json::Value* type = line.find("type");
    if (type != nullptr && type->is_string() && type->as_string() == "result") {
        transcript::append_past_cap(transcript_, text);
    } else {
        transcript::append(transcript_, text);
    }
    if (std::optional<std::string> rendered = transcript::render(line)) record::log(run_dir_, *rendered);
}

void TurnLog::append_assistant(std::string_view model, std::string_view content,
                               const std::vector<ollama::ToolCall>& calls, std::uint32_t round) const {
    const std::string line = assistant_line(model, content, calls, round);
    transcript::append(transcript_, line);
    std::optional<std::string> rendered;
    if (!text::is_blank(content)) {
        // The log shows the content clipped, and a text clipped longer first clips the same: the
        // line with its text so clipped renders as the whole line does, without reading back
        // copies of what may be the cap's worth of content.
        json::Value block = json::Value::object();
        block.set("type", "text");
        block.set("text", text::clip(content, kShownText));
        json::Value message = json::Value::object();
        message.set("content", json::Value(json::Array{std::move(block)}));
        json::Value shown = json::Value::object();
        shown.set("type", "assistant");
        shown.set("message", std::move(message));
        rendered = transcript::render(shown);
    } else {
        rendered = transcript::render_event(line);
    }
    if (rendered) record::log(run_dir_, *rendered);
}

std::string tool_call_id(std::uint32_t round, std::size_t index) { return fmt::format("ollama_{}_{}", round, index); }

std::string assistant_line(std::string_view model, std::string_view content, const std::vector<ollama::ToolCall>& calls,
                           std::uint32_t round) {
    // Written straight from the reply: it may hold the cap's worth of content or hundreds of
    // thousands of calls, and the line built as one value would cost several times the reply.
    const bool text_block = !text::is_blank(content);
    auto call_block = [&](std::string& out, std::size_t i) {
        const ollama::FunctionCall& call = calls[i].function;
        if (text_block || i > 0) out += ',';
        out += R"({"id":)";
        json::append_quoted(out, tool_call_id(round, i));
        out += R"(,"input":)";
        append_sorted(out, call.arguments);
        out += R"(,"name":)";
        json::append_quoted(out, call.name);
        out += R"(,"type":"tool_use"})";
    };
    // The room the line takes, found first, so that it is not grown by doubling: the calls'
    // blocks written one at a time to measure them, and the content with room for escapes.
    std::size_t room = 128 + model.size() + (text_block ? content.size() + content.size() / 8 : 0);
    std::string block;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        block.clear();
        call_block(block, i);
        room += block.size();
    }
    std::string out;
    out.reserve(room);
    out += R"({"message":{"content":[)";
    if (text_block) {
        out += R"({"text":)";
        json::append_quoted(out, content);
        out += R"(,"type":"text"})";
    }
    for (std::size_t i = 0; i < calls.size(); ++i) call_block(out, i);
    out += R"(],"model":)";
    json::append_quoted(out, model);
    out += R"(,"role":"assistant"},"type":"assistant"})";
    return out;
}

json::Value tool_result_line(std::string_view id, const ToolOutcome& outcome) {
    json::Value block = json::Value::object();
    block.set("type", "tool_result");
    block.set("tool_use_id", id);
    block.set("is_error", outcome.is_error);
    block.set("content", outcome.text);
    json::Value content = json::Value::array();
    content.push(std::move(block));
    json::Value message = json::Value::object();
    message.set("role", "user");
    message.set("content", std::move(content));
    json::Value line = json::Value::object();
    line.set("type", "user");
    line.set("message", std::move(message));
    return line;
}

json::Value retry_line(std::string_view error, std::chrono::milliseconds wait) {
    json::Value line = json::Value::object();
    line.set("type", "system");
    line.set("subtype", "retry");
    line.set("error", error);
    line.set("wait_ms", static_cast<std::uint64_t>(wait.count() < 0 ? 0 : wait.count()));
    return line;
}

json::Value result_line(std::string_view model, const TurnSummary& summary) {
    json::Value usage = json::Value::object();
    usage.set("input_tokens", summary.input_tokens);
    usage.set("output_tokens", summary.output_tokens);
    json::Value line = json::Value::object();
    line.set("type", "result");
    line.set("subtype", "success");
    line.set("is_error", false);
    line.set("result", summary.text);
    line.set("vendor", "ollama");
    line.set("model", model);
    line.set("num_turns", summary.rounds);
    line.set("duration_ms", summary.duration_ms);
    line.set("usage", std::move(usage));
    return line;
}

}  // namespace tolvo::ollama_turn
