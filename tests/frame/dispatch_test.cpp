// The dispatcher's preamble: where the home is, what it creates, and what stops a command
// before it starts.
#include "frame/dispatch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "frame/cli.hpp"
#include "error.hpp"
#include "support/testenv.hpp"

namespace tolvo::frame {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string_view>;

// A usable TOLVO_HOME is trimmed and taken as it is; blank or not UTF-8 it counts as unset, and
// `.tolvo` is joined to HOME instead.
TEST(DispatchHome, ResolvedFromTheEnvironment) {
    struct Case {
        Opt tolvo_home;
        Opt home;
        std::string want;
    };
    const Case cases[] = {
        {"/t/h", "/u", "/t/h"},
        {"  /t/h \t", "/u", "/t/h"},         // trimmed
        {"\u00a0/t/h\u3000", "/u", "/t/h"},  // Unicode white space too
        {"   ", "/u", "/u/.tolvo"},          // blank falls back to HOME
        {"", "/u", "/u/.tolvo"},
        {"/t/\xff", "/u", "/u/.tolvo"},  // not UTF-8 falls back to HOME
        {"~/x", "/u", "~/x"},            // taken literally, never expanded
        {std::nullopt, "/u", "/u/.tolvo"},
        {std::nullopt, " /u ", " /u /.tolvo"},  // HOME is used untrimmed
        {std::nullopt, "", ".tolvo"},           // empty HOME: relative to the working directory
        {"/t", std::nullopt, "/t"},             // no HOME needed when TOLVO_HOME is usable
    };
    for (const Case& c : cases) {
        EXPECT_EQ(home_from(c.tolvo_home, c.home), fs::path(c.want))
            << (c.tolvo_home ? *c.tolvo_home : "<unset>") << " / " << (c.home ? *c.home : "<unset>");
    }
}

TEST(DispatchHome, NeitherVariableUsableIsHomeUnset) {
    struct Case {
        Opt tolvo_home;
        Opt home;
        std::string cause;
    };
    // An unusable TOLVO_HOME is not reported itself: blank or invalid, it leads to HOME, and
    // HOME's absence is the error. In the last row HOME is set but unusable, which gets a cause of
    // its own.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "environment variable not found"},
        {" ", std::nullopt, "environment variable not found"},
        {"\xfe", std::nullopt, "environment variable not found"},
        {std::nullopt, "/u/\xff", "environment variable was not valid unicode"},
    };
    for (const Case& c : cases) {
        try {
            home_from(c.tolvo_home, c.home);
            ADD_FAILURE() << "no error for " << c.cause;
        } catch (const Error& e) {
            ASSERT_EQ(e.chain().size(), 2u) << e.message();
            EXPECT_EQ(e.chain()[0], "HOME is unset");
            // Compared by its start, since the cause may go on after these words.
            EXPECT_TRUE(e.chain()[1].starts_with(c.cause)) << e.message();
        }
    }
}

class DispatchPreamble : public ::testing::Test {
protected:
    // Points HOME at `user` below the test's directory and drops the TOLVO_HOME an earlier test
    // left in the process, so the tests do not depend on the environment they are started from.
    void SetUp() override { testing::scrub_env(dir.path() / "user"); }
    testing::TempDir dir;
};

TEST_F(DispatchPreamble, CreatesTheHomeAndItsRunsDirectory) {
    // Neither `a` nor `home` exists yet, so the missing parents have to be created too.
    const fs::path home = dir.path() / "a" / "home";
    ::setenv("TOLVO_HOME", (" " + home.string() + " ").c_str(), 1);
    dispatch(cli::Cli{cli::ListArgs{}});
    EXPECT_TRUE(fs::is_directory(home / "runs"));
    EXPECT_FALSE(fs::exists(dir.path() / "user"));
}

TEST_F(DispatchPreamble, FallsBackToDotTolvoUnderHome) {
    ::setenv("TOLVO_HOME", "  ", 1);
    dispatch(cli::Cli{cli::ListArgs{}});
    EXPECT_TRUE(fs::is_directory(dir.path() / "user" / ".tolvo" / "runs"));
}

TEST_F(DispatchPreamble, BrokenRegistryStopsTheCommandAfterRunsExists) {
    const fs::path home = dir.path() / "h";
    testing::write(home / "repos.toml", "root = [unclosed\n");
    ::setenv("TOLVO_HOME", home.c_str(), 1);
    try {
        dispatch(cli::Cli{cli::ListArgs{}});
        FAIL() << "a broken repos.toml was accepted";
    } catch (const Error& e) {
        // The outermost message names the file and the reason follows, hence at least two links in
        // the chain.
        EXPECT_EQ(e.chain().front(), "parsing " + (home / "repos.toml").string()) << e.message();
        EXPECT_GE(e.chain().size(), 2u);
    }
    // `runs` is created before the registry is read, so it is there even though the command was
    // refused.
    EXPECT_TRUE(fs::is_directory(home / "runs"));
}

TEST_F(DispatchPreamble, RunsThatCannotBeCreatedReportOnlyTheSystemError) {
    const fs::path home = dir.path() / "file";
    // With a plain file in the home's place, `runs` cannot be made below it.
    testing::write(home, "not a directory");
    ::setenv("TOLVO_HOME", home.c_str(), 1);
    try {
        dispatch(cli::Cli{cli::ListArgs{}});
        FAIL() << "a home that is a file was accepted";
    } catch (const Error& e) {
        // One link: the system's error comes without any context added, unlike the registry's.
        EXPECT_EQ(e.chain().size(), 1u) << e.message();
        EXPECT_EQ(e.message().find("runs"), std::string::npos) << e.message();
    }
}

TEST_F(DispatchPreamble, NoHomeAtAllFailsBeforeAnythingIsCreated) {
    ::unsetenv("HOME");
    try {
        dispatch(cli::Cli{cli::ListArgs{}});
        FAIL() << "dispatched without a home";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "HOME is unset: environment variable not found");
    }
    // Working out the home comes before making directories, so the failure leaves nothing behind;
    // the setup itself has not created `user` either.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tolvo::frame
