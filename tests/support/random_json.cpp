/*
 * Builds random texts and nested values for JSON tests, drawing each choice from the caller's
 * generator, so that one build repeats a case from its seed.
 */
#include "support/random_json.hpp"

#include <iterator>

namespace tolvo::testing {

std::string random_json_text(std::mt19937& rng) {
    static const char* const pieces[] = {"a",    "Z", " ", "\"", "\\",   "\n", "\t", "\x01",
                                         "\x1f", "/", "é", "✓",  "\xff", "{}", "0"};
    std::string out;
    for (std::size_t n = rng() % 12; n > 0; --n) out += pieces[rng() % std::size(pieces)];
    return out;
}

json::Value random_json_value(std::mt19937& rng, int depth) {
    // Depths 0 to 2 choose among all seven cases; from depth 3 on the two containers drop out,
    // which ends the recursion.
    switch (rng() % (depth > 2 ? 5 : 7)) {
    case 0: return json::Value(nullptr);
    case 1: return json::Value(rng() % 2 == 0);
    case 2: return json::Value(static_cast<long long>(rng() % 2000) - 1000);
    // Eighths are exact in binary: 5 gives 0.625 with no rounding.
    case 3: return json::Value(static_cast<double>(rng() % 1000) / 8.0);
    case 4: return json::Value(random_json_text(rng));
    case 5: {
        json::Value a = json::Value::array();
        for (std::size_t n = rng() % 4; n > 0; --n) a.push(random_json_value(rng, depth + 1));
        return a;
    }
    default: {
        json::Value o = json::Value::object();
        for (std::size_t n = rng() % 4; n > 0; --n) o.set(random_json_text(rng), random_json_value(rng, depth + 1));
        return o;
    }
    }
}

}  // namespace tolvo::testing
