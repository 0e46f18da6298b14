/*
 * Checks how errors gather context on their way up and which type reaches the handler. Each added
 * context goes in front of the earlier messages, while the cause stays the innermost one. Errors
 * of the program's own keep their derived type, and a filesystem exception becomes an IoError that
 * still knows its code.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace tolvo {
namespace {

class Stale : public Error {
public:
    using Error::Error;
};

TEST(Error, ChainIsOutermostFirstAndJoined) {
    Error e("No such file or directory");
    e.context("reading /h/repos.toml").context("loading the registry");
    EXPECT_EQ(e.chain().size(), 3u);
    EXPECT_STREQ(e.what(), "loading the registry: reading /h/repos.toml: No such file or directory");
    EXPECT_EQ(e.cause(), "No such file or directory");
}

TEST(Error, WithContextKeepsTheDerivedType) {
    try {
        with_context("publishing", [] { throw Stale("ref moved"); });
        // Reached only if nothing was thrown; without it the test would pass silently.
        FAIL();
    } catch (const Stale& s) {
        EXPECT_EQ(s.message(), "publishing: ref moved");
    }
}

TEST(Error, WithContextWrapsForeignExceptionsWithTheirSystemText) {
    try {
        with_context("reading /nope", [] { return std::filesystem::file_size("/nonexistent/x"); });
        FAIL();
    } catch (const IoError& e) {
        // The errno survives the trip, so callers can tell "not found" by its code.
        EXPECT_EQ(e.message(), "reading /nope: No such file or directory");
        EXPECT_TRUE(e.not_found());
    }
    try {
        // A throw copies the static type of its operand, so the IoError handler is reached only if
        // context() hands back an IoError rather than a plain Error.
        throw IoError(EACCES).context("writing /x");
    } catch (const IoError& e) {
        EXPECT_EQ(e.code(), EACCES);
        EXPECT_EQ(e.message(), "writing /x: Permission denied");
    }
}

}  // namespace
}  // namespace tolvo
