#pragma once
// Finds one of tolvo bench's built-in canaries by name, for the tests that run or judge one.
#include <stdexcept>
#include <string>
#include <string_view>

#include "bench/canaries.hpp"

namespace tolvo::testing {

inline const bench::Canary& canary_named(std::string_view name) {
    for (const bench::Canary& c : bench::canaries()) {
        if (c.name == name) return c;
    }
    throw std::runtime_error("no canary " + std::string(name));
}

}  // namespace tolvo::testing
