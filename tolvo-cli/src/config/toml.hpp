#pragma once
// toml++, the TOML reader and writer, compiled into the program (toml.cpp holds its one copy)
// rather than loaded as Debian's shared library at start: every file that reads or writes
// TOML includes it through here.
#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 0
#endif
#include <toml++/toml.h>
