#pragma once
// One model turn on an Ollama rung of a run. An Ollama model only answers chat requests, so
// tolvo runs the tool loop itself: it sends the conversation with four tools (Read, Write,
// Edit, Bash), asks the run's guard about each call the model makes, carries the allowed ones
// out in the work checkout, sends the results back, and repeats until the model answers
// without a tool call, the round cap is reached, the turn's deadline passes, a chat fails for
// good, the conversation outgrows the cap of a reply or a stop event arrives. Every exchange
// goes to the run's transcript and log.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "guard.hpp"
#include "ollama/client.hpp"
#include "ollama/client_error.hpp"
#include "ollama/endpoint.hpp"
#include "ollama/turn_bash.hpp"
#include "ollama/turn_guard.hpp"
#include "ollama/wire.hpp"

namespace tolvo::ollama_turn {

class TurnLog;

/// The cap on chat rounds of a run's turn.
inline constexpr std::uint32_t kMaxRounds = 60;

/// What the run engine hands one Ollama turn.
struct OllamaTurnRequest {
    ollama::OllamaEndpoint endpoint{"", std::nullopt};
    /// The Ollama model name (the rung's id without "ollama:").
    std::string model;
    /// The work checkout: root of the file tools, working directory of Bash and the guard.
    std::filesystem::path checkout;
    /// The system prompt (`system_prompt` of the run's preamble).
    std::string system;
    /// The turn's prompt, the user message.
    std::string prompt;
    /// The command interpreter and its command flag.
    std::filesystem::path shell;
    std::string shell_flag;
    /// The run's guard; without one, every tool call is refused.
    std::optional<guard::GuardCommand> guard;
    /// The turn's time limit, counted from its start: looked at before each round, each retry
    /// and each tool call, and no request or Bash command gets more than what is left of it.
    std::chrono::seconds deadline{3600};
    std::uint32_t max_rounds = kMaxRounds;
};

/// What a turn gives back.
struct OllamaTurnResult {
    /// The final message; at the deadline, on a failed chat, a full conversation or a stop, the
    /// most recent content that was not blank.
    std::string text;
    /// The chat failure that ended the turn, or Protocol "the conversation is larger than 32
    /// MiB" when what the turn would keep to send again went past the cap of a reply.
    std::optional<ollama::OllamaError> error;
    /// Sums over the successful chats.
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    /// Tool calls received, recognised or not.
    std::uint32_t tool_calls = 0;
    /// Calls refused by the guard or by the path confinement.
    std::uint32_t refused = 0;
    /// Chat rounds begun.
    std::uint32_t rounds = 0;
    /// A reply without tool calls, or the round cap, ended the turn.
    bool completed = false;
    /// The deadline ended the turn: it had passed before a round, a request or a tool call, it
    /// cut a request short, or it left no time for the wait before a retry. No `error` then.
    bool timed_out = false;
    /// A stop event ended the turn (its children were stopped with it).
    bool stopped = false;
};

/// What a turn reads the time from, waits with and stops on, and the limits of its tools;
/// tests put in their own.
struct TurnHooks {
    using Clock = std::chrono::steady_clock;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    /// Waits `wait` unless `stop` is requested first; returns false when it was.
    std::function<bool(std::chrono::milliseconds wait, std::stop_token stop)> sleep = sleep_unless_stopped;
    std::stop_token stop;
    BashLimits bash;
    std::chrono::milliseconds guard_timeout = kGuardTimeout;
    /// The most a reply, and the whole conversation, may keep in memory (`ollama::kept_cost`).
    std::size_t kept_limit = ollama::kMaxAnswer;

    /// The real clock and sleep, and `stop`.
    static TurnHooks live(std::stop_token stop);
    /// Blocks for `wait`, or until `stop` is requested; false when it was.
    static bool sleep_unless_stopped(std::chrono::milliseconds wait, std::stop_token stop);
};

/// The caller's preamble followed by the paragraph that tells the model to work through the
/// four tools and to answer without a tool call when it is done or blocked.
std::string system_prompt(std::string_view preamble);

/// How the Bash tool's description names the interpreter: the Windows advice for a `cmd`
/// (any case, any extension), else "`{shell} {flag}`".
std::string shell_hint(const std::filesystem::path& shell, std::string_view flag);

/// The four tools offered, Read, Write, Edit and Bash, in that order.
std::vector<ollama::ToolSpec> tool_specs(std::string_view shell_hint);

/// The wait before a failed chat is sent again after `retries` earlier retries of the round:
/// a rate limit's Retry-After capped at 60 s, else 2, 4 and 8 s. None when the failure is not
/// one a wait can cure (a rate limit, a transport failure, an HTTP status of 500 or more).
std::optional<std::chrono::milliseconds> retry_wait(const ollama::OllamaError& failure, unsigned retries);

/// The whole turn; blocks. Never fails as a call: every failure is in the result. Writes the
/// exchanges to `log`.
OllamaTurnResult run(const OllamaTurnRequest& request, const TurnLog& log, const TurnHooks& hooks);

/// `run` with the log of the run in `run_dir` and the real clock, ended by `stop`, after
/// noting in the run log an Ollama key the endpoint withheld.
OllamaTurnResult run_blocking(const std::filesystem::path& run_dir, const OllamaTurnRequest& request,
                              std::stop_token stop);

}  // namespace tolvo::ollama_turn
