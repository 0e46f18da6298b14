/*
 * Splits a child's output into lines and draws a turn's outcome from them. `StreamReader::line`
 * counts tool calls on the raw text, stores the line, then parses it and hands it by its type to
 * one of the `take_` helpers, which write into the caller's outcome. A result event that the
 * transcript refused waits in the reader until `finish`, so that call must follow the last line.
 * `LineTail` keeps a bounded tail, and `read_stream` and `collect_lines` feed the two classes from
 * a text already in memory.
 */
#include "run/stream.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

#include "json.hpp"
#include "base/fsutil.hpp"
#include "records/record_dir.hpp"
#include "records/transcript_write.hpp"
#include "records/transcript_render.hpp"
#include "text.hpp"

namespace tolvo::run {

namespace fs = std::filesystem;

namespace {

// Matched against raw bytes, so it must keep the compact form, with no space after the colon. The
// same words quoted inside a JSON string have their quotes escaped and do not match.
constexpr std::string_view kToolUse = R"("type":"tool_use")";

std::string_view drop_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// A missing key makes the result null and ends the walk, so callers can chain lookups through
// absent objects without testing each level.
const json::Value* path(const json::Value* v, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (v == nullptr) return nullptr;
        v = v->find(key);
    }
    return v;
}

std::optional<double> number_at(const json::Value* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->as_double();
}

// Only integer kinds count: a number held as a floating-point value gives nothing, even when it is
// whole.
std::optional<std::int64_t> integer_at(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->kind() != json::Kind::Int && v->kind() != json::Kind::UInt) return std::nullopt;
    try {
        return v->as_i64();
    } catch (const json::ParseError&) {
        return std::nullopt;  // past the signed range
    }
}

const std::string* text_at(const json::Value* v) { return v != nullptr && v->is_string() ? &v->as_string() : nullptr; }

std::uint32_t count_tool_uses(std::string_view line) {
    std::uint32_t n = 0;
    for (std::size_t at = line.find(kToolUse); at != std::string_view::npos;
         at = line.find(kToolUse, at + kToolUse.size())) {
        if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
    }
    return n;
}

// Each event replaces all four window values, so one it lacks becomes absent rather than keeping
// its earlier reading. The rejection is different: once set, a later event that is not rejected
// leaves it in place.
void take_rate_limit(const json::Value& event, TurnOutcome& out) {
    const json::Value* info = event.find("rate_limit_info");
    const json::Value* five = path(info, {"unifiedWindows", "five_hour"});
    const json::Value* seven = path(info, {"unifiedWindows", "seven_day"});
    RateWindows w;
    w.window_5h = number_at(path(five, {"utilization"}));
    w.window_7d = number_at(path(seven, {"utilization"}));
    w.resets_5h = integer_at(path(five, {"resetsAt"}));
    w.resets_7d = integer_at(path(seven, {"resetsAt"}));
    out.windows = w;
    const std::string* status = text_at(path(info, {"status"}));
    if (status != nullptr && *status == "rejected") {
        // A rejection without a readable reset time is stored as 0, not left absent: the turn
        // still counts as rate limited, and `model_turn`, finding 0 in the past, keeps its
        // ordinary retry delay.
        out.rate_limited_until = integer_at(path(info, {"resetsAt"})).value_or(0);
    }
}

// Every field is assigned afresh, so with several result events in a stream the last one wins.
void take_result(const json::Value& event, TurnOutcome& out) {
    const json::Value* is_error = event.find("is_error");
    out.is_error = is_error != nullptr && is_error->is_bool() && is_error->as_bool();
    // The older key is consulted only when this one is absent; a total that is present but not a
    // number costs 0.
    if (const json::Value* total = event.find("total_cost_usd")) {
        out.cost_usd = number_at(total).value_or(0.0);
    } else {
        out.cost_usd = number_at(event.find("cost_usd")).value_or(0.0);
    }
    const std::string* result = text_at(event.find("result"));
    out.final_text = result != nullptr ? *result : std::string();
    out.usage = record::result_usage(event);
    // The calls refused before they ran: the guard's refusals, each listed once.
    const json::Value* denials = event.find("permission_denials");
    const std::size_t refused = denials != nullptr && denials->is_array() ? denials->as_array().size() : 0;
    out.refused = static_cast<std::uint32_t>(std::min<std::size_t>(refused, std::numeric_limits<std::uint32_t>::max()));
    out.api_error_status = integer_at(event.find("api_error_status"));
}

/// An assistant event the program made of a failed call names the failure in `error`.
void take_assistant(const json::Value& event, TurnOutcome& out) {
    const std::string* error = text_at(event.find("error"));
    if (error != nullptr && *error == "model_not_found") out.model_not_found = true;
}

}  // namespace

// The outcome is held by reference and must outlive the reader.
StreamReader::StreamReader(fs::path transcript, fs::path run_dir, TurnOutcome& outcome, std::uint64_t transcript_cap)
    : transcript_(std::move(transcript)), run_dir_(std::move(run_dir)), out_(outcome), cap_(transcript_cap) {}

void StreamReader::line(std::string_view raw, std::uint64_t cut) {
    const std::string_view line = drop_cr(raw);
    // A cut line is never skipped as blank, since the bytes that were dropped may have held text.
    if (cut == 0 && text::is_blank(line)) return;
    const std::uint32_t uses = count_tool_uses(line);
    // Compared before adding, so the sum cannot wrap: with 4294967294 counted and 3 more found, 3
    // exceeds the 1 left and the count stays at its maximum.
    out_.tool_calls = uses > std::numeric_limits<std::uint32_t>::max() - out_.tool_calls
                          ? std::numeric_limits<std::uint32_t>::max()
                          : out_.tool_calls + uses;
    if (cut > 0) {
        // Not an event that can be read: what the turn needs never comes in such a line.
        const std::uint64_t bytes = raw.size() + cut;
        transcript::append(transcript_, transcript::cut_event(raw, bytes), cap_);
        record::log(run_dir_, fmt::format("claude wrote a line of {} bytes; transcript.jsonl keeps its first {}", bytes,
                                          fsutil::size_text(raw.size())));
        return;
    }
    const auto event = transcript::parse_event(line);
    const std::string* type = event && event->is_object() ? text_at(event->find("type")) : nullptr;
    const bool is_result = type != nullptr && *type == "result";
    // Past the cap the turn's last result event still goes in, at the end of the stream.
    if (!transcript::append(transcript_, line, cap_) && is_result) held_result_ = std::string(line);
    // By now the line is stored and counted; without a type it is neither rendered nor read for
    // values.
    if (type == nullptr) return;
    if (auto rendered = transcript::render(*event)) record::log(run_dir_, *rendered);
    if (*type == "rate_limit_event") take_rate_limit(*event, out_);
    else if (is_result) take_result(*event, out_);
    else if (*type == "assistant") take_assistant(*event, out_);
}

void StreamReader::finish() {
    if (held_result_.empty()) return;
    transcript::append_past_cap(transcript_, held_result_);
    // Cleared so that a second call writes nothing.
    held_result_.clear();
}

void read_stream(std::string_view stdout_text, const fs::path& transcript, const fs::path& run_dir,
                 TurnOutcome& outcome) {
    StreamReader reader(transcript, run_dir, outcome);
    while (!stdout_text.empty()) {
        const std::size_t nl = stdout_text.find('\n');
        reader.line(text::lossy(stdout_text.substr(0, nl)));
        // Text after the last newline is still read as a line, while a final newline adds none:
        // "a\nb" gives two lines and "a\n" one.
        if (nl == std::string_view::npos) break;
        stdout_text.remove_prefix(nl + 1);
    }
    reader.finish();
}

void LineTail::push(std::string_view line) {
    if (cap_ == 0) return;
    lines_.emplace_back(drop_cr(line));
    bytes_ += lines_.back().size();
    // The newest line survives even when it alone is over the byte limit. With a limit of 10,
    // lines of 6 and 7 bytes make 13, so the first goes; a line of 20 then pushes out the 7 and
    // stays.
    while (lines_.size() > cap_ || (bytes_ > max_bytes_ && lines_.size() > 1)) {
        bytes_ -= lines_.front().size();
        lines_.pop_front();
    }
}

std::vector<std::string> collect_lines(std::string_view stderr_text) {
    LineTail tail;
    while (!stderr_text.empty()) {
        const std::size_t nl = stderr_text.find('\n');
        tail.push(text::lossy(stderr_text.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        stderr_text.remove_prefix(nl + 1);
    }
    return tail.lines();
}

}  // namespace tolvo::run
