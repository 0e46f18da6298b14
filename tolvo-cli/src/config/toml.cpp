// The one copy of toml++'s implementation in the program.
#define TOML_IMPLEMENTATION
#include "config/toml.hpp"
