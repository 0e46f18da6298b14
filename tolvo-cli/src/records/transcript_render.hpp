#pragma once
// The run log's view of a transcript line: the few events a person following a run wants to
// see, one short line each, whichever vendor's turn wrote them.
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace tolvo::transcript {

/// One transcript line as a JSON value; none when it is not JSON. The lines are outside
/// input (a model's stream): a repeated key is read, the first one winning, rather than taken
/// as "not JSON". A line past 128 KiB holding more than 100,000 values is not read either:
/// no event worth reading holds as many, and its values would cost fifty times its size.
std::optional<json::Value> parse_event(std::string_view line);

/// The run-log line of one parsed event, as `render_event` gives it.
std::optional<std::string> render(const json::Value& event);

/// The run-log line of one transcript line: "· {text}" for an assistant's text, "  {tools}"
/// for an assistant's tool calls without text, "  ↻ {error} — retrying in {n}s" for a retry,
/// "  ↻ {error} (HTTP {status}) — attempt {n}/{max}, retrying in {s}s" for the claude
/// program's own retry of an API call (`api_retry`; no status part without one), "  ! a tool
/// call failed" for a failed tool result; nothing for anything else or a line that is not
/// JSON. Pure.
std::optional<std::string> render_event(std::string_view line);

/// "{name} {file_path|path|command|pattern clipped to 100}" or "{name}" of a content block
/// of type "tool_use" with a text name; nothing for any other block.
std::optional<std::string> tool_use_summary(const json::Value& block);

}  // namespace tolvo::transcript
