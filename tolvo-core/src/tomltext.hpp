#pragma once
// Writing TOML text by hand: the files tolvo writes keep the person's layout, so no library
// renders them; these helpers give the exact spelling of keys and strings.
#include <string>
#include <string_view>

namespace tolvo::tomltext {

/// True when `key` can be written bare (A-Z a-z 0-9 - _, not empty).
bool is_bare_key(std::string_view key);

/// `key` as written in TOML: bare when it can be, else a basic string ("a.b" → "\"a.b\"").
std::string key(std::string_view key);

/// `value` as a TOML basic string with escapes ("\"…\"").
std::string basic_string(std::string_view value);

}  // namespace tolvo::tomltext
