#include "ollama/turn_log.hpp"

#include <fmt/core.h>

#include "ollama/turn_tools.hpp"
#include "ollama/wire.hpp"
#include "records/record_dir.hpp"
#include "records/transcript_render.hpp"
#include "records/transcript_write.hpp"
#include "text.hpp"

namespace tolvo::ollama_turn {

namespace fs = std::filesystem;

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

std::string tool_call_id(std::uint32_t round, std::size_t index) { return fmt::format("ollama_{}_{}", round, index); }

json::Value assistant_line(std::string_view model, const ollama::ChatReply& reply, std::uint32_t round) {
    json::Value content = json::Value::array();
    if (!text::is_blank(reply.content)) {
        json::Value block = json::Value::object();
        block.set("type", "text");
        block.set("text", reply.content);
        content.push(std::move(block));
    }
    for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
        const ollama::FunctionCall& call = reply.tool_calls[i].function;
        json::Value block = json::Value::object();
        block.set("type", "tool_use");
        block.set("id", tool_call_id(round, i));
        block.set("name", call.name);
        block.set("input", call.arguments);
        content.push(std::move(block));
    }
    json::Value message = json::Value::object();
    message.set("role", "assistant");
    message.set("model", model);
    message.set("content", std::move(content));
    json::Value line = json::Value::object();
    line.set("type", "assistant");
    line.set("message", std::move(message));
    return line;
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
