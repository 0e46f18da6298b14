#pragma once
// What the tests say to and read from the stand-in `claude` (tests/fakes/claude).
#include <filesystem>
#include <string>
#include <vector>

#include "json.hpp"

namespace tolvo::testing {

/// A stream-JSON `result` event: the turn's final text, its cost and whether it is an error.
std::string result_event(const std::string& text, double cost, bool is_error = false);

/// A scenario of one call for the stand-in (what TOLVO_FAKE_CLAUDE names): it does `leave`
/// (shell text run in the work checkout; none when empty) and answers "Done." for 0.01 USD,
/// or, with `hang_seconds`, sends only its init event and sleeps that long.
std::string one_call_scenario(const std::string& leave, int hang_seconds = 0);

/// The JSON values of a file of one JSON object a line; none when the file is missing.
std::vector<json::Value> json_lines(const std::filesystem::path& path);

/// The calls the stand-in recorded in `log` (one JSON object a line), oldest first; none
/// when it was never called.
std::vector<json::Value> fake_claude_calls(const std::filesystem::path& log);

}  // namespace tolvo::testing
