/*
 * Checks that a result file's name joins the day, a hyphen and the rung, then adds `.json`.
 * Letters, digits, dots and hyphens in the rung stay, while a colon, slash, space or accented
 * letter turns into one underscore.
 */
#include "bench/results.hpp"

#include <gtest/gtest.h>

namespace tolvo::bench {
namespace {

TEST(BenchFileName, EveryOtherCharacterBecomesAnUnderscore) {
    const struct {
        const char* rung;
        const char* name;
    } cases[] = {
        {"haiku", "2026-12-15-haiku.json"},
        {"ollama:gpt-oss:120b", "2026-12-15-ollama_gpt-oss_120b.json"},
        {"claude-3.5/sonnet x", "2026-12-15-claude-3.5_sonnet_x.json"},
        {"../up", "2026-12-15-.._up.json"},
        // Characters, not bytes: a two-byte letter is one underscore.
        {"modèle", "2026-12-15-mod_le.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(result_file_name("2026-12-15", c.rung), c.name) << c.rung;
}

}  // namespace
}  // namespace tolvo::bench
