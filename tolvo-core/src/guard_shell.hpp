#pragma once
// The part of the deny script that reads a Bash command as a POSIX shell (bash) will: quotes
// taken off, line continuations joined, every command found wherever one may start, variables
// and brace lists expanded where their values can be told, and the code that shells, eval,
// env -S, xargs and find -exec run read in turn. The rules in guard.cpp judge what it finds.
#include <string>

namespace tolvo::guard {

/// The Python text of the reader, placed by `deny_script` between the script's head and its
/// rules. It defines `read_code`, the `Judgement` it fills and `Unjudgeable`.
std::string shell_script();

}  // namespace tolvo::guard
