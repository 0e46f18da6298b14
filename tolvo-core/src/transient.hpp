#pragma once
// Telling a passing network failure from one that will happen again: the words git, ssh,
// curl and hosting services use for a connection that broke, timed out or was turned away
// for now. Callers retry what this accepts after a short wait.
#include <string_view>

namespace tolvo::transient {

/// True when `error_text`, lower-cased, contains one of the phrases of a passing network
/// failure ("connection reset", "timed out", "could not resolve host", "http 503", …).
bool is_transient_failure(std::string_view error_text);

}  // namespace tolvo::transient
