#pragma once
// Generated JSON for tests that compare two ways of writing the same value: texts with every
// kind of byte a writer escapes or passes through, and values of every kind, nested.
#include <random>
#include <string>

#include "json.hpp"

namespace tolvo::testing {

/// A short text of quotes, backslashes, control characters, line ends, non-ASCII and bytes
/// that are not UTF-8.
std::string random_json_text(std::mt19937& rng);

/// A value of any kind; arrays and objects (keys from `random_json_text`, so out of order and
/// sometimes repeated) only while `depth` is below 3.
json::Value random_json_value(std::mt19937& rng, int depth = 0);

}  // namespace tolvo::testing
