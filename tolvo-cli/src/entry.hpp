#pragma once

namespace tolvo::main {

/// The whole process: logging, parse, dispatch; returns the exit status (0, 1 or 2).
int entry(int argc, char** argv);

}  // namespace tolvo::main
