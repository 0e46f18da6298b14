/*
 * Checks the logging code at two depths. Directive parsing, target matching and the text logged
 * for a caught exception are tested by direct calls. The level filter, line format and colours are
 * tested from outside: the fixture runs this same test program again as a child limited to
 * LogChild.Emit, with the settings passed in its environment, and examines what it prints. Emit
 * and the fixture therefore depend on each other through the test's name, the TOLVO_LOG_CHILD
 * variable and the "msg-" texts.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <regex>
#include <sstream>

#include "base/child.hpp"
#include "error.hpp"
#include "support/logcapture.hpp"
#include "support/testenv.hpp"

namespace tolvo::log {
namespace {

TEST(LogTest, ParsesDirectiveLists) {
    using D = std::vector<Directive>;
    auto parsed = [](std::string_view s) { return parse_directives(s); };
    // A failed parse never counts as equal, not even to an empty list, so the "" case below proves
    // that empty input parses successfully to zero directives.
    auto same = [](const std::optional<D>& got, const D& want) {
        if (!got || got->size() != want.size()) return false;
        for (std::size_t i = 0; i < want.size(); ++i) {
            if ((*got)[i].target != want[i].target || (*got)[i].level != want[i].level) return false;
        }
        return true;
    };
    EXPECT_TRUE(same(parsed(""), {}));
    EXPECT_TRUE(same(parsed("debug"), {{"", "debug"}}));
    EXPECT_TRUE(same(parsed("WARN"), {{"", "warn"}}));
    EXPECT_TRUE(same(parsed("warning"), {{"", "warn"}}));
    EXPECT_TRUE(same(parsed("info, tolvo_cli::queue=trace"), {{"", "info"}, {"tolvo_cli::queue", "trace"}}));
    EXPECT_TRUE(same(parsed("tolvo_cli=off,"), {{"tolvo_cli", "off"}}));
    for (const char* bad : {"verbose", "=debug", "tolvo_cli=", "tolvo_cli=loud", "a=b=c"}) {
        EXPECT_FALSE(parsed(bad)) << bad;
    }
}

TEST(LogTest, LevelForPicksTheMostSpecificTarget) {
    // The empty target is the default. "tolvo_cli::queue::worker" falls under all three entries,
    // and the longest matching one decides: trace.
    const std::vector<Directive> ds{{"", "warn"}, {"tolvo_cli", "debug"}, {"tolvo_cli::queue", "trace"}};
    EXPECT_EQ(level_for(ds, "tolvo_cli::queue"), "trace");
    EXPECT_EQ(level_for(ds, "tolvo_cli::queue::worker"), "trace");
    EXPECT_EQ(level_for(ds, "tolvo_cli::record"), "debug");
    EXPECT_EQ(level_for(ds, "tolvo_cli_extra"), "warn");  // a prefix must end at "::"
    EXPECT_EQ(level_for(ds, "other"), "warn");
    // Without a matching directive, and without a default entry, the level falls back to error.
    EXPECT_EQ(level_for({}, "other"), "error");
    EXPECT_EQ(level_for({{"tolvo_cli", "info"}}, "other"), "error");
}

TEST(LogTest, CaughtLogsTheWholeChainAtItsLevel) {
    constexpr std::string_view kTarget = "tolvo_cli::caught_test";
    testing::LogCapture capture(kTarget);
    try {
        Error e("No such file or directory");
        e.context("reading /x/run.json");
        throw e;
    } catch (...) {
        // The exception is not passed in, so this call has to be made inside the catch block,
        // while the exception is still the current one.
        caught(kTarget, Level::Warn, "run {} not reaped", 7);
    }
    try {
        // Only the error code's own message is expected in the log; the "ignored" text must not
        // appear.
        throw std::filesystem::filesystem_error("ignored", std::make_error_code(std::errc::permission_denied));
    } catch (...) {
        caught(kTarget, Level::Debug, "listing");
    }
    try {
        throw 42;
    } catch (...) {
        caught(kTarget, Level::Debug, "odd");
    }
    EXPECT_EQ(capture.text(),
              "warning run 7 not reaped: reading /x/run.json: No such file or directory\n"
              "debug listing: Permission denied\n"
              "debug odd: an exception that is not an error\n");
}

// Runs inside a child copy of this test program (see below): logs through the real sink.
TEST(LogChild, Emit) {
    // Keeps an ordinary run of the whole suite from executing this as a test of its own.
    if (std::getenv("TOLVO_LOG_CHILD") == nullptr) GTEST_SKIP() << "only run by LogTest";
    init();
    for (const char* target : {"tolvo_cli::queue", "tolvo_cli::record", "other"}) {
        auto logger = get(target);
        logger->trace("msg-trace");
        logger->debug("msg-debug");
        logger->info("msg-info");
        logger->warn("msg-warn");
        logger->error("msg-error");
    }
}

class LogOutputTest : public ::testing::Test {
protected:
    void SetUp() override { testing::scrub_env(dir.path()); }

    /// "target level" for every message the child program printed, plus its raw output.
    std::string emitted(const std::optional<std::string>& spdlog_level, const std::string& no_color = "") {
        child::Spec spec;
        spec.argv = {"/proc/self/exe", "--gtest_filter=LogChild.Emit"};
        spec.env.set = {{"TOLVO_LOG_CHILD", "1"}};
        // Unset and empty are different cases: nullopt adds no variable, while "" sets an empty
        // one, and the tests expect INFO for the first and ERROR for the second.
        if (spdlog_level) spec.env.set["SPDLOG_LEVEL"] = *spdlog_level;
        if (!no_color.empty()) spec.env.set["NO_COLOR"] = no_color;
        const auto out = child::run(spec);
        EXPECT_TRUE(out.exit.success()) << out.out << out.err;
        raw = out.out;
        // Levels are padded to five characters, hence the leading space in " INFO" and " WARN".
        static const std::regex line(
            R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (\S+): msg-\w+$)");
        std::istringstream in(out.out);
        std::string result;
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            // The child's output also holds the test framework's own lines, which lack "msg-" and
            // are passed over.
            if (l.find("msg-") == std::string::npos) continue;
            EXPECT_TRUE(std::regex_match(l, m, line)) << "unexpected log line: " << l;
            // EXPECT_TRUE does not stop the function, so a line that failed to match is skipped
            // here before its groups are used.
            if (m.empty()) continue;
            std::string level = m[1];
            level.erase(0, level.find_first_not_of(' '));
            result += m[2].str() + " " + level + "\n";
        }
        return result;
    }

    testing::TempDir dir;
    std::string raw;
};

// Builds the text emitted() should return: for each row, its lowest level and all above it.
// {"other", "WARN"} gives "other WARN" and "other ERROR". Rows must follow the order in which Emit
// goes through its targets.
std::string expect_levels(std::initializer_list<std::pair<const char*, const char*>> rows) {
    static const char* order[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    std::string out;
    for (const auto& [target, lowest] : rows) {
        bool on = false;
        for (const char* level : order) {
            on = on || std::string(level) == lowest;
            if (on) out += std::string(target) + " " + level + "\n";
        }
    }
    return out;
}

TEST_F(LogOutputTest, FilterComesFromSpdlogLevel) {
    struct Case {
        std::optional<std::string> env;
        std::string expected;
    };
    // A value that does not parse is dropped whole: "debug,x\xff=trace" gives INFO everywhere, not
    // DEBUG. A valid list without a default entry, such as "tolvo_cli=debug", leaves "other" at
    // ERROR.
    const Case cases[] = {
        {std::nullopt, expect_levels({{"tolvo_cli::queue", "INFO"}, {"tolvo_cli::record", "INFO"}, {"other", "INFO"}})},
        {"not a level",
         expect_levels({{"tolvo_cli::queue", "INFO"}, {"tolvo_cli::record", "INFO"}, {"other", "INFO"}})},
        {"debug,x\xff=trace",
         expect_levels({{"tolvo_cli::queue", "INFO"}, {"tolvo_cli::record", "INFO"}, {"other", "INFO"}})},
        {"", expect_levels({{"tolvo_cli::queue", "ERROR"}, {"tolvo_cli::record", "ERROR"}, {"other", "ERROR"}})},
        {"debug", expect_levels({{"tolvo_cli::queue", "DEBUG"}, {"tolvo_cli::record", "DEBUG"}, {"other", "DEBUG"}})},
        {"warn,tolvo_cli::queue=trace",
         expect_levels({{"tolvo_cli::queue", "TRACE"}, {"tolvo_cli::record", "WARN"}, {"other", "WARN"}})},
        {"tolvo_cli=debug",
         expect_levels({{"tolvo_cli::queue", "DEBUG"}, {"tolvo_cli::record", "DEBUG"}, {"other", "ERROR"}})},
    };
    for (const auto& c : cases) EXPECT_EQ(emitted(c.env), c.expected) << (c.env ? *c.env : "(unset)");
}

TEST_F(LogOutputTest, NoColourWhenNotATerminalOrNoColorSet) {
    emitted("info");
    EXPECT_EQ(raw.find('\x1b'), std::string::npos);
    emitted("info", "1");
    EXPECT_EQ(raw.find('\x1b'), std::string::npos);
}

TEST_F(LogOutputTest, ColourOnATerminalUnlessNoColorIsSet) {
    // `script` gives the child program a pseudo-terminal as its standard output.
    auto on_tty = [](const std::string& no_color) {
        child::Spec spec;
        // The pid is spelled out because /proc/self/exe would be resolved by a process that
        // `script` starts, not by this one. With -e, `script` returns the child's exit status, and
        // --gtest_color=no keeps the framework's own escapes out of the searched output.
        spec.argv = {"script", "-qec",
                     "/proc/" + std::to_string(::getpid()) + "/exe --gtest_color=no --gtest_filter=LogChild.Emit",
                     "/dev/null"};
        // For the coloured run NO_COLOR is present but empty, which must count as not set.
        spec.env.set = {{"TOLVO_LOG_CHILD", "1"}, {"SPDLOG_LEVEL", "info"}, {"NO_COLOR", no_color}};
        spec.timeout = std::chrono::seconds(60);
        return child::run(spec);
    };
    const auto coloured = on_tty("");
    if (!coloured.exit.success()) GTEST_SKIP() << "no usable `script`: " << coloured.err;
    EXPECT_NE(coloured.out.find("\x1b[32m INFO\x1b[m"), std::string::npos) << coloured.out;
    const auto plain = on_tty("1");
    // Shows that the child really logged something; without this, empty output would pass the
    // check for missing escapes.
    EXPECT_NE(plain.out.find("msg-info"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
}

}  // namespace
}  // namespace tolvo::log
