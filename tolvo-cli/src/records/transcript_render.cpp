#include "records/transcript_render.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <vector>

#include "text.hpp"

namespace tolvo::transcript {

namespace {

/// Lines up to this long are read whatever they hold: their values cannot cost much memory.
constexpr std::size_t kReadWhole = std::size_t{128} << 10;
/// The most values a longer line may hold to be read: a line of a megabyte of `0,` would
/// otherwise cost some fifty times its size as values.
constexpr std::size_t kMostValues = 100'000;

/// At least as many as the values and members the JSON text `line` holds: one for each
/// opening bracket and comma outside strings, and one.
std::size_t values_at_most(std::string_view line) {
    std::size_t n = 1;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            // Past the string: to its closing quote, an escaped character never ending it.
            for (++i; i < line.size() && line[i] != '"'; ++i)
                if (line[i] == '\\') ++i;
        } else if (c == ',' || c == '[' || c == '{') {
            ++n;
        }
    }
    return n;
}

const std::string* text_at(const json::Value* v) { return v != nullptr && v->is_string() ? &v->as_string() : nullptr; }

/// The `content` list of the event's `message`; nullptr when either is missing or it is no list.
const json::Value* message_content(const json::Value& event) {
    const json::Value* message = event.find("message");
    const json::Value* content = message != nullptr ? message->find("content") : nullptr;
    return content != nullptr && content->is_array() ? content : nullptr;
}

std::optional<std::string> render_assistant(const json::Value& event) {
    const json::Value* content = message_content(event);
    if (content == nullptr) return std::nullopt;
    std::vector<std::string> texts;
    for (const json::Value& block : content->as_array()) {
        const std::string* type = text_at(block.find("type"));
        const std::string* text = text_at(block.find("text"));
        if (type != nullptr && *type == "text" && text != nullptr) texts.push_back(*text);
    }
    const std::string joined = text::join(texts, " ");
    if (!text::is_blank(joined)) return "· " + text::clip(joined, 300);
    std::vector<std::string> tools;
    for (const json::Value& block : content->as_array()) {
        if (auto summary = tool_use_summary(block)) tools.push_back(std::move(*summary));
    }
    if (tools.empty()) return std::nullopt;
    return "  " + text::join(tools, ", ");
}

/// An unsigned integer member; 0 when it is missing or not one.
std::uint64_t count_at(const json::Value& event, std::string_view key) {
    const json::Value* v = event.find(key);
    return v != nullptr && v->kind() == json::Kind::UInt ? v->as_u64() : 0;
}

std::optional<std::string> render_retry(const json::Value& event) {
    const std::string* subtype = text_at(event.find("subtype"));
    if (subtype == nullptr) return std::nullopt;
    const std::string* error = text_at(event.find("error"));
    const std::string shown = text::clip(error != nullptr ? *error : "", 200);
    if (*subtype == "retry") {
        return fmt::format("  ↻ {} — retrying in {:.0f}s", shown,
                           static_cast<double>(count_at(event, "wait_ms")) / 1000.0);
    }
    if (*subtype != "api_retry") return std::nullopt;
    // The program's own retries of a failed API call: minutes of them can pass before it
    // gives up, and the log must not be silent meanwhile.
    const std::uint64_t status = count_at(event, "error_status");
    return fmt::format("  ↻ {}{} — attempt {}/{}, retrying in {:.0f}s", shown,
                       status != 0 ? fmt::format(" (HTTP {})", status) : std::string(), count_at(event, "attempt"),
                       count_at(event, "max_retries"), static_cast<double>(count_at(event, "retry_delay_ms")) / 1000.0);
}

std::optional<std::string> render_user(const json::Value& event) {
    const json::Value* content = message_content(event);
    if (content == nullptr) return std::nullopt;
    for (const json::Value& block : content->as_array()) {
        const std::string* type = text_at(block.find("type"));
        const json::Value* is_error = block.find("is_error");
        if (type != nullptr && *type == "tool_result" && is_error != nullptr && is_error->is_bool() &&
            is_error->as_bool()) {
            return std::string("  ! a tool call failed");
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<json::Value> parse_event(std::string_view line) {
    if (line.size() > kReadWhole && values_at_most(line) > kMostValues) return std::nullopt;
    json::ParseOptions options;
    options.allow_duplicate_keys = true;
    try {
        return json::parse(line, options);
    } catch (const json::ParseError&) {
        return std::nullopt;
    }
}

std::optional<std::string> tool_use_summary(const json::Value& block) {
    if (!block.is_object()) return std::nullopt;
    const std::string* type = text_at(block.find("type"));
    const std::string* name = text_at(block.find("name"));
    if (type == nullptr || *type != "tool_use" || name == nullptr) return std::nullopt;
    const json::Value* input = block.find("input");
    for (std::string_view key : {"file_path", "path", "command", "pattern"}) {
        if (const std::string* value = text_at(input != nullptr ? input->find(key) : nullptr)) {
            return fmt::format("{} {}", *name, text::clip(*value, 100));
        }
    }
    return *name;
}

std::optional<std::string> render(const json::Value& event) {
    const std::string* type = event.is_object() ? text_at(event.find("type")) : nullptr;
    if (type == nullptr) return std::nullopt;
    if (*type == "assistant") return render_assistant(event);
    if (*type == "system") return render_retry(event);
    if (*type == "user") return render_user(event);
    return std::nullopt;
}

std::optional<std::string> render_event(std::string_view line) {
    const auto event = parse_event(line);
    if (!event) return std::nullopt;
    return render(*event);
}

}  // namespace tolvo::transcript
