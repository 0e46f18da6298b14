#include "support/fake_claude.hpp"

#include <string_view>

#include "support/testenv.hpp"

namespace tolvo::testing {

std::string result_event(const std::string& text, double cost, bool is_error) {
    json::Value v = json::Value::object();
    v.set("type", "result");
    v.set("is_error", is_error);
    v.set("result", text);
    v.set("total_cost_usd", cost);
    return json::dump(v);
}

std::string one_call_scenario(const std::string& leave, int hang_seconds) {
    json::Value call = json::Value::object();
    if (!leave.empty()) call.set("leave", leave);
    json::Value events = json::Value::array();
    events.push(json::parse(hang_seconds > 0 ? R"({"type":"system","subtype":"init"})" : result_event("Done.", 0.01)));
    call.set("events", events);
    if (hang_seconds > 0) call.set("sleep", hang_seconds);
    json::Value calls = json::Value::array();
    calls.push(call);
    json::Value all = json::Value::object();
    all.set("calls", calls);
    return json::dump(all);
}

std::vector<json::Value> fake_claude_calls(const std::filesystem::path& log) { return json_lines(log); }

std::vector<json::Value> json_lines(const std::filesystem::path& path) {
    std::vector<json::Value> out;
    if (!std::filesystem::exists(path)) return out;
    const std::string text = read(path);
    std::size_t start = 0;
    // Only text that ends in a newline is parsed, so a last line still being written is left for a
    // later call.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(json::parse(std::string_view(text).substr(start, nl - start)));
    }
    return out;
}

}  // namespace tolvo::testing
