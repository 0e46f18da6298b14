#include "ollama/turn.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "base/fsutil.hpp"
#include "base/signals.hpp"
#include "ollama/client.hpp"
#include "ollama/turn_clip.hpp"
#include "ollama/turn_log.hpp"
#include "ollama/turn_tools.hpp"
#include "records/record_dir.hpp"
#include "text.hpp"

namespace tolvo::ollama_turn {

namespace fs = std::filesystem;
using ollama::OllamaError;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kToolParagraph =
    "\n\nYou work through tools: Read, Write, Edit and Bash, all in the repository root (your current directory). "
    "Look before you change: list and read the files the task is about. Make the change, run the repository's "
    "checks with Bash, and fix what they report. When the work is done — or you cannot go further — answer "
    "WITHOUT a tool call: that message is your final report. If the task cannot be done from inside this "
    "repository (a secret you do not have, a person's decision), do not fake it and do not keep trying: start "
    "the final message with `BLOCKED:` and say why.";

constexpr unsigned kMaxRetries = 3;
constexpr std::chrono::seconds kLongestRetryAfter{60};

json::Value property(std::string_view type, std::string_view description = {}) {
    json::Value p = json::Value::object();
    p.set("type", type);
    if (!description.empty()) p.set("description", description);
    return p;
}

/// A JSON schema object of `properties` (name, schema pairs) with `required` names.
json::Value schema(std::vector<std::pair<std::string, json::Value>> properties, std::vector<std::string> required) {
    json::Value props = json::Value::object();
    for (auto& [name, p] : properties) props.set(name, std::move(p));
    json::Value s = json::Value::object();
    s.set("type", "object");
    s.set("properties", std::move(props));
    s.set("required", json::Value::strings(required));
    return s;
}

bool retryable(const OllamaError& e) {
    switch (e.kind()) {
    case OllamaError::Kind::RateLimited:
    case OllamaError::Kind::Transport: return true;
    case OllamaError::Kind::Http: return e.status().value_or(0) >= 500;
    default: return false;
    }
}

/// The message that puts a reply into the conversation, made of the reply itself: a reply
/// may hold as much as the cap allows, and a copy would hold it twice.
ollama::Message assistant_message(ollama::ChatReply&& reply) {
    ollama::Message m = ollama::Message::of("assistant", std::move(reply.content));
    if (!reply.thinking.empty()) m.thinking = std::move(reply.thinking);
    m.tool_calls = std::move(reply.tool_calls);
    return m;
}

/// One turn's state while it runs.
class Turn {
public:
    Turn(const OllamaTurnRequest& request, const TurnLog& log, const TurnHooks& hooks)
        : req_(request), log_(log), hooks_(hooks), start_(hooks.now()), chat_(request.model, {}) {}

    OllamaTurnResult run();

private:
    bool past_deadline() const { return hooks_.now() - start_ > req_.deadline; }
    /// What is left of the deadline; zero or less once it has passed.
    milliseconds time_left() const {
        return std::chrono::duration_cast<milliseconds>(req_.deadline - (hooks_.now() - start_));
    }
    bool stop_requested() const { return hooks_.stop.stop_requested(); }
    /// The most recent content of a reply that was not blank; empty when there was none.
    std::string latest_text() const;
    /// Ends the turn early with the most recent content that was not blank.
    OllamaTurnResult end_early() {
        r_.text = latest_text();
        return std::move(r_);
    }
    /// Ends the turn at its deadline.
    OllamaTurnResult time_out() {
        r_.timed_out = true;
        return end_early();
    }
    /// Ends the turn on a reply with tool calls that the conversation cannot keep.
    OllamaTurnResult refuse(ollama::Message said);
    /// Whether `message` fits in what the conversation may still keep.
    bool fits(const ollama::Message& message) const {
        return ollama::kept_cost(message) <= hooks_.kept_limit - std::min(kept_, hooks_.kept_limit);
    }
    /// Adds `message` to the conversation when it fits; otherwise `conversation_full`.
    bool keep(ollama::Message message);
    /// Ends the turn on a conversation that outgrew its cap: it is sent whole every round, so
    /// one larger than a reply may be fails as such a reply does. Returns false.
    bool conversation_full() {
        r_.error = OllamaError::protocol(
            fmt::format("the conversation is larger than {}", fsutil::size_text(hooks_.kept_limit)));
        return false;
    }
    /// Runs the calls of the reply that the conversation's message `at` holds, keeping each
    /// result; false when the turn ends on the way.
    bool run_calls(std::size_t at);
    std::optional<ollama::ChatReply> chat(const ollama::ChatRequest& request);
    ToolOutcome call_tool(const std::string& name, const json::Value& input);

    const OllamaTurnRequest& req_;
    const TurnLog& log_;
    const TurnHooks& hooks_;
    const TurnHooks::Clock::time_point start_;
    /// The request of every round, whose messages are the conversation.
    ollama::ChatRequest chat_;
    /// What the conversation keeps (`ollama::kept_cost` of its messages).
    std::size_t kept_ = 0;
    OllamaTurnResult r_;
};

OllamaTurnResult Turn::run() {
    chat_.tools = tool_specs(shell_hint(req_.shell, req_.shell_flag));
    if (!keep(ollama::Message::of("system", req_.system)) || !keep(ollama::Message::user(req_.prompt))) {
        return end_early();
    }

    while (r_.rounds < req_.max_rounds) {
        if (stop_requested()) {
            r_.stopped = true;
            return end_early();
        }
        if (past_deadline()) return time_out();
        r_.rounds += 1;
        std::optional<ollama::ChatReply> reply = chat(chat_);
        if (!reply) return end_early();
        r_.input_tokens += reply->prompt_eval_count;
        r_.output_tokens += reply->eval_count;
        if (reply->tool_calls.empty()) {
            // The final reply: nothing more is sent, so it need not join the conversation.
            log_.append_assistant(req_.model, reply->content, reply->tool_calls, r_.rounds);
            r_.text = std::move(reply->content);
            r_.completed = true;
            break;
        }
        ollama::Message said = assistant_message(std::move(*reply));
        if (!fits(said)) return refuse(std::move(said));
        log_.append_assistant(req_.model, said.content, said.tool_calls, r_.rounds);
        keep(std::move(said));
        if (!run_calls(chat_.messages.size() - 1)) return end_early();
    }
    if (!r_.completed) {
        r_.completed = true;
        r_.text = latest_text();
        if (r_.text.empty()) {
            r_.text = fmt::format("(the turn ended after {} tool rounds without a final message)", r_.rounds);
        }
    }
    const auto elapsed = std::chrono::duration_cast<milliseconds>(hooks_.now() - start_).count();
    log_.append(result_line(req_.model,
                            TurnSummary{r_.text, r_.rounds, static_cast<std::uint64_t>(std::max<long long>(elapsed, 0)),
                                        r_.input_tokens, r_.output_tokens}));
    return std::move(r_);
}

std::string Turn::latest_text() const {
    // Every reply but a final one joins the conversation, so the latest content is there.
    for (auto m = chat_.messages.rbegin(); m != chat_.messages.rend(); ++m) {
        if (m->role == "assistant" && !text::is_blank(m->content)) return m->content;
    }
    return {};
}

OllamaTurnResult Turn::refuse(ollama::Message said) {
    std::string text = text::is_blank(said.content) ? latest_text() : std::string();
    // The conversation is not sent again: it goes before the reply's line is written, so that
    // the turn never holds the two beside that line.
    std::vector<ollama::Message>().swap(chat_.messages);
    kept_ = 0;
    log_.append_assistant(req_.model, said.content, said.tool_calls, r_.rounds);
    r_.text = text::is_blank(said.content) ? std::move(text) : std::move(said.content);
    conversation_full();
    return std::move(r_);
}

bool Turn::keep(ollama::Message message) {
    if (!fits(message)) return conversation_full();
    kept_ += ollama::kept_cost(message);
    chat_.messages.push_back(std::move(message));
    return true;
}

bool Turn::run_calls(std::size_t at) {
    // Looked up afresh for each call: keeping a result may move the conversation's messages.
    auto calls = [&]() -> const std::vector<ollama::ToolCall>& { return chat_.messages[at].tool_calls; };
    for (std::size_t i = 0; i < calls().size(); ++i) {
        // A reply may ask for calls by the thousand: the deadline holds between them too.
        if (past_deadline()) {
            r_.timed_out = true;
            return false;
        }
        const ollama::FunctionCall& call = calls()[i].function;
        ollama::Message result = ollama::Message::of("tool", {});
        result.tool_name = call.name;
        // A call whose result could not be kept even empty is not run.
        if (!fits(result)) return conversation_full();
        r_.tool_calls += 1;
        const ToolOutcome outcome = call_tool(call.name, normalize_input(call.arguments));
        if (outcome.refused) r_.refused += 1;
        log_.append(tool_result_line(tool_call_id(r_.rounds, i), outcome));
        result.content = outcome.text;
        if (!keep(std::move(result))) return false;
        if (stop_requested()) {
            r_.stopped = true;
            return false;
        }
    }
    return true;
}

/// The reply of one round, the same request sent again while the failure is one a wait can
/// cure; none when the turn ends here (its error, deadline or stop noted). Each request gets
/// at most the time left, so the deadline holds while a server drips its answer.
std::optional<ollama::ChatReply> Turn::chat(const ollama::ChatRequest& request) {
    for (unsigned retries = 0;; ++retries) {
        const milliseconds left = time_left();
        if (left <= milliseconds::zero()) {
            r_.timed_out = true;
            return std::nullopt;
        }
        try {
            ollama::OllamaClient client(req_.endpoint, std::min<milliseconds>(ollama::kTurnTimeout, left), hooks_.stop);
            client.set_reply_limit(hooks_.kept_limit);
            return client.chat(request, [](const ollama::ChatDelta&) {});
        } catch (const OllamaError& e) {
            // A request cut short by a stop event says nothing about the service.
            if (stop_requested()) {
                r_.stopped = true;
                return std::nullopt;
            }
            const std::optional<milliseconds> wait = retry_wait(e, retries);
            if (!wait) {
                r_.error = e;
                return std::nullopt;
            }
            // The deadline ended the request, or leaves no time to try again: the turn timed
            // out, which the run does not cure by running it afresh.
            if (past_deadline() || (retries < kMaxRetries && *wait >= time_left())) {
                r_.timed_out = true;
                return std::nullopt;
            }
            if (retries >= kMaxRetries) {
                r_.error = e;
                return std::nullopt;
            }
            log_.append(retry_line(e.display(), *wait));
            if (!hooks_.sleep(*wait, hooks_.stop)) {
                r_.stopped = true;
                return std::nullopt;
            }
        }
    }
}

ToolOutcome Turn::call_tool(const std::string& name, const json::Value& input) {
    using ToolFn = ToolOutcome (*)(const fs::path&, const json::Value&);
    ToolFn file_tool = nullptr;
    if (name == "Read") file_tool = tool_read;
    else if (name == "Write") file_tool = tool_write;
    else if (name == "Edit") file_tool = tool_edit;
    else if (name != "Bash")
        return ToolOutcome{fmt::format("unknown tool `{}` — use Read, Write, Edit or Bash", name), true, false};

    const GuardVerdict verdict = consult_guard(req_.guard, req_.checkout, name, input, hooks_.stop,
                                               hooks_.guard_timeout);
    if (!verdict.allowed) return ToolOutcome{"refused by the run's guard: " + verdict.reason, true, true};
    // Bash keeps only what its clipped result shows; the file tools' results are clipped here.
    if (file_tool == nullptr) {
        // A command gets no more than the turn has left; at least a millisecond, as the guard
        // may have used up what the check before the call still saw.
        BashLimits limits = hooks_.bash;
        limits.run = std::max(milliseconds(1), std::min(time_left(), limits.run));
        return tool_bash(req_.checkout, req_.shell, req_.shell_flag, input, hooks_.stop, limits);
    }
    ToolOutcome outcome = file_tool(req_.checkout, input);
    if (!outcome.refused) outcome.text = clip_output(outcome.text);
    return outcome;
}

}  // namespace

TurnHooks TurnHooks::live(std::stop_token stop) {
    TurnHooks hooks;
    hooks.stop = std::move(stop);
    return hooks;
}

bool TurnHooks::sleep_unless_stopped(milliseconds wait, std::stop_token stop) {
    return signals::sleep_for(wait, std::move(stop));
}

std::string system_prompt(std::string_view preamble) { return std::string(preamble) + std::string(kToolParagraph); }

std::string shell_hint(const fs::path& shell, std::string_view flag) {
    if (text::ascii_iequals(shell.stem().string(), "cmd")) {
        return "Windows cmd.exe (`cmd /C`): use dir, type, findstr, where — not ls, cat, grep or sh";
    }
    return fmt::format("`{} {}`", shell.string(), flag);
}

std::vector<ollama::ToolSpec> tool_specs(std::string_view hint) {
    const json::Value file_path = property("string", "Path relative to the repository root");
    std::vector<ollama::ToolSpec> specs;
    specs.push_back(
        ollama::ToolSpec::make_function("Read",
                                        "Read a text file. Returns numbered lines. Use offset/limit for large files.",
                                        schema({{"file_path", file_path},
                                                {"offset", property("integer", "First line, 1-based")},
                                                {"limit", property("integer", "How many lines (default 2000)")}},
                                               {"file_path"})));
    specs.push_back(ollama::ToolSpec::make_function("Write", "Create or overwrite a file with the given content.",
                                                    schema({{"file_path", file_path}, {"content", property("string")}},
                                                           {"file_path", "content"})));
    specs.push_back(ollama::ToolSpec::make_function(
        "Edit",
        "Replace old_string with new_string in a file. old_string must appear exactly once unless replace_all is "
        "true. Read the file first.",
        schema({{"file_path", file_path},
                {"old_string", property("string")},
                {"new_string", property("string")},
                {"replace_all", property("boolean")}},
               {"file_path", "old_string", "new_string"})));
    specs.push_back(ollama::ToolSpec::make_function(
        "Bash",
        fmt::format("Run a shell command in the repository root, with {}. Use it to list and search files, build, "
                    "test and commit. Output is truncated when long.",
                    hint),
        schema({{"command", property("string")}}, {"command"})));
    return specs;
}

std::optional<milliseconds> retry_wait(const OllamaError& failure, unsigned retries) {
    if (!retryable(failure)) return std::nullopt;
    if (failure.kind() == OllamaError::Kind::RateLimited && failure.retry_after()) {
        const std::uint64_t secs = std::min<std::uint64_t>(failure.retry_after()->count(), kLongestRetryAfter.count());
        return milliseconds(static_cast<std::int64_t>(secs) * 1000);
    }
    return milliseconds(std::int64_t{2000} << std::min(retries, 20u));
}

OllamaTurnResult run(const OllamaTurnRequest& request, const TurnLog& log, const TurnHooks& hooks) {
    return Turn(request, log, hooks).run();
}

OllamaTurnResult run_blocking(const fs::path& run_dir, const OllamaTurnRequest& request, std::stop_token stop) {
    if (std::optional<std::string> warning = ollama::withheld_key_warning(request.endpoint)) {
        record::log(run_dir, *warning);
    }
    return run(request, TurnLog::for_run(run_dir), TurnHooks::live(std::move(stop)));
}

}  // namespace tolvo::ollama_turn
