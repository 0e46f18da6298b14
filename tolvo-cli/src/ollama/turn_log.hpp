#pragma once
// The transcript of an Ollama turn. The turn has no event stream of its own, so it writes
// one in the shapes of the claude program's events: an assistant line per reply, a user line
// per tool result, a system line before each retry wait and a result line at the end of a
// completed turn. Both vendors' lines thus share `transcript.jsonl` and its rendering into
// `log.txt`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace tolvo::ollama {
struct ToolCall;
}

namespace tolvo::ollama_turn {

struct ToolOutcome;

/// Where one turn's lines go: `transcript` (appended) and the log of `run_dir`.
class TurnLog {
public:
    TurnLog(std::filesystem::path transcript, std::filesystem::path run_dir);
    /// The log of the run in `run_dir`: its transcript.jsonl and log.txt.
    static TurnLog for_run(const std::filesystem::path& run_dir);

    /// Appends `line` (its object keys sorted, at every depth) as one compact JSON line to the
    /// transcript, up to its cap but for a result line (`transcript::append`), and its
    /// rendering, if any, to the run log. Never fails: a line that cannot be written is lost.
    void append(json::Value line) const;
    /// Appends the assistant line of a reply of `content` and `calls` in round `round`
    /// (`assistant_line`) and its rendering, found without reading the line back whole when the
    /// content is not blank; otherwise as the transcript's readers read it back
    /// (`transcript::render_event`), so a line of more values than they read is not rendered.
    void append_assistant(std::string_view model, std::string_view content, const std::vector<ollama::ToolCall>& calls,
                          std::uint32_t round) const;

    const std::filesystem::path& transcript() const { return transcript_; }

private:
    std::filesystem::path transcript_;
    std::filesystem::path run_dir_;
};

/// "ollama_{round}_{index}": the id of a call, by the 1-based round and the 0-based place of
/// the call in it.
std::string tool_call_id(std::uint32_t round, std::size_t index);

/// The assistant line of a reply in round `round`, of its `content` and `calls`, as compact
/// JSON text with sorted keys: a text block when the content is not blank, then a tool_use
/// block per call (its id, its name and arguments as received).
std::string assistant_line(std::string_view model, std::string_view content, const std::vector<ollama::ToolCall>& calls,
                           std::uint32_t round);

/// The user line that carries the result of call `id`.
json::Value tool_result_line(std::string_view id, const ToolOutcome& outcome);

/// The system line announcing a wait of `wait` before a chat is sent again.
json::Value retry_line(std::string_view error, std::chrono::milliseconds wait);

/// What the result line of a completed turn reports.
struct TurnSummary {
    std::string text;
    std::uint32_t rounds = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

/// The result line of a completed turn of `model`.
json::Value result_line(std::string_view model, const TurnSummary& summary);

}  // namespace tolvo::ollama_turn
