#pragma once
// Telling a gate that fails on the machine (a missing sibling, an unresolvable package
// source, no name resolution, a tool that is not installed) from one that fails on the
// repository's own sources: no model turn can fix the first kind.
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::envfail {

/// The first line of `output` that shows an environment failure of the gate `gate` run in
/// the work checkout `work`, trimmed and as written; none when no rule matches. The rules
/// are tried in order, each over every line: a missing workspace member or package, a
/// "failed to read" of an absolute path outside `work`, a package-source file that cannot be
/// found, no name resolution (npm's ENOTFOUND as a word of its own), the gate's own program not
/// found by the shell, and the module of the gate's `python -m <module>` (or a package above
/// it) that Python cannot find.
std::optional<std::string> classify(std::string_view gate, std::string_view work, std::string_view output);

/// The module a `python -m <module>` in the gate runs (any python, python3, python3.x, by
/// name or path, options allowed before `-m`), lower-cased; empty when there is none.
std::string gate_module(std::string_view gate);

/// The gate's program word: its first white-space-separated word after its last "/" or "\",
/// lower-cased; empty for a blank gate or one whose first word ends in a separator.
std::string program_word(std::string_view gate);

}  // namespace tolvo::envfail
