#pragma once
// The scalar forms of the task front matter. The bytes of a task file are fixed, so this is
// our own writer rather than a YAML library's emitter.
#include <string>
#include <string_view>

namespace tolvo::yamlwrite {

/// Appends `text` as a YAML scalar in the form the task format fixes (plain, single-quoted,
/// double-quoted or a literal block indented by two spaces), followed by "\n". The caller
/// has written the key and ": " (or "- ") before it.
void append_scalar(std::string& out, std::string_view text);

/// `text` as a scalar, without the final line feed (a literal block keeps its inner ones).
std::string scalar(std::string_view text);

/// True when `text`, written bare, would read back as something other than text
/// (null, a boolean, a number, a zero-padded number, or empty).
bool needs_quotes(std::string_view text);

}  // namespace tolvo::yamlwrite
