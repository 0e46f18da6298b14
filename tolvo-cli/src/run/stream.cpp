#include "run/stream.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <limits>
#include <memory>

#include "json.hpp"
#include "records/record_dir.hpp"
#include "records/transcript_render.hpp"
#include "text.hpp"

namespace tolvo::run {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolUse = R"("type":"tool_use")";

std::string_view drop_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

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

void append_line(const fs::path& file, std::string_view line) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "ab"), &std::fclose);
    if (!f) return;
    std::string whole(line);
    whole += '\n';
    // One write per line, so a reader never sees half of one; a failure is ignored.
    (void)std::fwrite(whole.data(), 1, whole.size(), f.get());
}

std::uint32_t count_tool_uses(std::string_view line) {
    std::uint32_t n = 0;
    for (std::size_t at = line.find(kToolUse); at != std::string_view::npos;
         at = line.find(kToolUse, at + kToolUse.size())) {
        if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
    }
    return n;
}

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
        out.rate_limited_until = integer_at(path(info, {"resetsAt"})).value_or(0);
    }
}

void take_result(const json::Value& event, TurnOutcome& out) {
    const json::Value* is_error = event.find("is_error");
    out.is_error = is_error != nullptr && is_error->is_bool() && is_error->as_bool();
    if (const json::Value* total = event.find("total_cost_usd")) {
        out.cost_usd = number_at(total).value_or(0.0);
    } else {
        out.cost_usd = number_at(event.find("cost_usd")).value_or(0.0);
    }
    const std::string* result = text_at(event.find("result"));
    out.final_text = result != nullptr ? *result : std::string();
    out.usage = record::result_usage(event);
}

}  // namespace

StreamReader::StreamReader(fs::path transcript, fs::path run_dir, TurnOutcome& outcome)
    : transcript_(std::move(transcript)), run_dir_(std::move(run_dir)), out_(outcome) {}

void StreamReader::line(std::string_view raw) {
    const std::string_view line = drop_cr(raw);
    if (text::is_blank(line)) return;
    append_line(transcript_, line);
    if (auto rendered = transcript::render_event(line)) record::log(run_dir_, *rendered);
    const std::uint32_t uses = count_tool_uses(line);
    out_.tool_calls = uses > std::numeric_limits<std::uint32_t>::max() - out_.tool_calls
                          ? std::numeric_limits<std::uint32_t>::max()
                          : out_.tool_calls + uses;
    const auto event = transcript::parse_event(line);
    if (!event || !event->is_object()) return;
    const std::string* type = text_at(event->find("type"));
    if (type == nullptr) return;
    if (*type == "rate_limit_event") take_rate_limit(*event, out_);
    else if (*type == "result") take_result(*event, out_);
}

void read_stream(std::string_view stdout_text, const fs::path& transcript, const fs::path& run_dir,
                 TurnOutcome& outcome) {
    StreamReader reader(transcript, run_dir, outcome);
    while (!stdout_text.empty()) {
        const std::size_t nl = stdout_text.find('\n');
        reader.line(text::lossy(stdout_text.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        stdout_text.remove_prefix(nl + 1);
    }
}

void LineTail::push(std::string_view line) {
    if (cap_ == 0) return;
    if (lines_.size() == cap_) lines_.pop_front();
    lines_.emplace_back(drop_cr(line));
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
