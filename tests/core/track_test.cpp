// The track-spec check: which of the four spec sections a body lacks.
#include <gtest/gtest.h>

#include "track.hpp"

namespace tolvo {
namespace {

using Names = std::vector<std::string>;

TEST(Track, MissingSections) {
    const std::vector<std::pair<std::string, Names>> cases = {
        {"## Goal\n## Acceptance criteria\n### Out of scope (first cut)\n# DESIGN\n", {}},
        {"## Goals\n## Design notes\n", {"Acceptance", "Out of scope"}},
        {"## The goal\n## Acceptance\n## Out of scope\n## Design\n", {"Goal"}},
        {"#Goal\r\n  ## acceptance  \r\n## out of scope\n```sh\n# Design the cache\n```\n", {}},
        {"", {"Goal", "Acceptance", "Out of scope", "Design"}},
        {"Goal\nAcceptance: yes\n", {"Goal", "Acceptance", "Out of scope", "Design"}},
    };
    for (const auto& [body, missing] : cases) EXPECT_EQ(track::missing_sections(body), missing) << body;
}

TEST(Track, Headings) {
    EXPECT_EQ(track::headings("# One\ntext\n  ### Two Words ##\r\n#\n"), (Names{"one", "two words ##", ""}));
}

}  // namespace
}  // namespace tolvo
