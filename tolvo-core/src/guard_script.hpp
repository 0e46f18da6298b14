#pragma once
// The deny script's Python as written in tolvo-core/src/guard/: the build copies each file's
// bytes into a generated source (scripts/embed_text.cmake), so the program carries the
// script and reads no file to write it. `deny_script` joins the first three in this order, one
// blank line apart, and puts the fourth in the head as a string.
#include <string_view>

namespace tolvo::guard {

/// head.py: the run's constants (the markers `deny_script` fills), the rules on text and
/// what the rules share (the operator's and the person's homes, the protected places).
extern const std::string_view kHeadPy;

/// shell.py: reads a Bash command as a POSIX shell (bash) will: quotes taken off, line
/// continuations joined, every command found wherever one may start, variables and brace
/// lists expanded where their values can be told, and the code that shells, eval, env -S,
/// xargs and find -exec run read in turn. It defines `read_code`, the `Judgement` it fills and
/// the `Run`s it notes; it uses the head's `Unjudgeable` and its rules on paths.
extern const std::string_view kShellPy;

/// rules.py: the rules on what a call runs and the judging of one pre-tool-use event.
extern const std::string_view kRulesPy;

/// later.py: the code only some calls need (what a computed path's program prints, find,
/// archives, env -S, text piped into a shell ...). The head holds it as a string, filled in for
/// its fifth marker, and compiles it the first time a call needs it.
extern const std::string_view kLaterPy;

}  // namespace tolvo::guard
