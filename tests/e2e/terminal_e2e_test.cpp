// tolvo on a person's terminal, a pseudo-terminal here: help fits its width, and the `error:`
// and `warning:` of our messages are coloured unless NO_COLOR says otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "records/transcript.hpp"
#include "support/run_tolvo.hpp"
#include "support/testenv.hpp"
#include "text.hpp"

extern char** environ;

namespace tolvo {
namespace {

struct Shown {
    int code = -1;
    std::string bytes;  ///< standard output and standard error, as the terminal got them
};

/// Runs `tolvo args…` with both output streams on a fresh pseudo-terminal `columns` wide
/// (0: one that reports no width), in raw mode so the bytes arrive as written.
Shown on_terminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  unsigned short columns) {
    Shown shown;
    termios raw{};
    ::cfmakeraw(&raw);
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = 24;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, &raw, &ws) != 0) {
        ADD_FAILURE() << "openpty: " << errno;
        return shown;
    }
    Fd m(master), s(slave);

    std::vector<std::string> argv{testing::tolvo_bin().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    for (auto& e : envs) cenv.push_back(e.data());
    cargv.push_back(nullptr);
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, s.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, s.get(), 2);
    ::posix_spawn_file_actions_addclose(&actions, m.get());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawn: " << rc;
        return shown;
    }
    s.reset();  // the end of the child's writes shows as EIO once only it held the terminal
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(m.get(), buf, sizeof buf);
        if (n > 0) {
            shown.bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    shown.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return shown;
}

std::size_t widest_line(std::string_view page) {
    std::size_t widest = 0;
    while (!page.empty()) {
        const std::size_t nl = page.find('\n');
        widest = std::max(widest, text::width(page.substr(0, nl)));
        page.remove_prefix(nl == std::string_view::npos ? page.size() : nl + 1);
    }
    return widest;
}

class TerminalE2e : public ::testing::Test {
protected:
    void SetUp() override {
        testing::scrub_env(dir.path() / "user");
        env = {{"TOLVO_HOME", (dir.path() / "home").string()}, {"HOME", (dir.path() / "user").string()}};
    }

    testing::RunOptions piping() const {
        testing::RunOptions o;
        o.env = env;
        return o;
    }

    testing::TempDir dir;
    std::map<std::string, std::string> env;
};

TEST_F(TerminalE2e, HelpFitsTheTerminalsWidth) {
    const Shown narrow = on_terminal({"run", "--help"}, env, 50);
    EXPECT_EQ(narrow.code, 0);
    EXPECT_NE(narrow.bytes.find("Usage: tolvo run [OPTIONS] <REPO> [PROMPT]"), std::string::npos) << narrow.bytes;
    EXPECT_LE(widest_line(narrow.bytes), 50u) << narrow.bytes;
    EXPECT_GT(widest_line(narrow.bytes), 40u) << narrow.bytes;

    // A terminal that reports no width, and a pipe, get the 80 columns of a file.
    const Shown unknown = on_terminal({"run", "--help"}, env, 0);
    const testing::RunResult piped = testing::run_tolvo({"run", "--help"}, piping());
    EXPECT_EQ(unknown.bytes, piped.out);
    EXPECT_LE(widest_line(piped.out), 80u) << piped.out;
    EXPECT_GT(widest_line(piped.out), 70u) << piped.out;
}

TEST_F(TerminalE2e, ErrorAndWarningAreColouredUnlessNoColorIsSet) {
    // A repository that is not there yet draws a warning; the missing operator.toml, the error.
    const std::vector<std::string> line{"config", "web", "--loop"};
    const std::string warning = " no bare origin for `web` yet — `tolvo add web --from <path-or-url>`\n";
    const std::string error = " no operator config at ";

    const Shown coloured = on_terminal(line, env, 80);
    EXPECT_EQ(coloured.code, 1);
    EXPECT_TRUE(coloured.bytes.starts_with("\x1b[1;33mwarning:\x1b[0m" + warning + "\x1b[1;31merror:\x1b[0m" + error))
        << coloured.bytes;

    auto with_no_color = env;
    with_no_color["NO_COLOR"] = "1";
    const Shown plain = on_terminal(line, with_no_color, 80);
    EXPECT_EQ(plain.code, 1);
    EXPECT_TRUE(plain.bytes.starts_with("warning:" + warning + "error:" + error)) << plain.bytes;

    // An empty NO_COLOR is no request; a pipe gets the plain bytes whatever it says.
    with_no_color["NO_COLOR"] = "";
    EXPECT_EQ(on_terminal(line, with_no_color, 80).bytes, coloured.bytes);
    const testing::RunResult piped = testing::run_tolvo(line, piping());
    EXPECT_EQ(piped.err, plain.bytes);

    // A usage error: the painted prefix, then the command's usage.
    const Shown usage = on_terminal({"run"}, env, 80);
    EXPECT_EQ(usage.code, 2);
    EXPECT_TRUE(usage.bytes.starts_with("\x1b[1;31merror:\x1b[0m the following required arguments")) << usage.bytes;
    EXPECT_NE(usage.bytes.find("\nUsage: tolvo run "), std::string::npos) << usage.bytes;
}

TEST_F(TerminalE2e, ALogIsMadeSafeForTheTerminalWholeWhateverItsPieces) {
    // Control characters, stray bytes and characters of several bytes at the ends of the
    // 128 KiB pieces the log is read in.
    std::string log;
    for (std::size_t i = 1; i <= 2; ++i) {
        while (log.size() + 40 < i * 131072) log += "[10:00:00] gate: 2 of 318 tests fail\n";
        log.resize(i * 131072 - 2, '.');
        log += "\xE2\x82\xAC\xF0\x9D\x84\x9E \x1b[31m\xFF\xC3";
    }
    const std::string id = "00000000000000aa";
    const std::filesystem::path run = dir.path() / "home" / "runs" / id;
    std::filesystem::create_directories(run);
    testing::write(run / "log.txt", log);
    const Shown shown = on_terminal({"log", id}, env, 80);
    EXPECT_EQ(shown.code, 0);
    EXPECT_TRUE(shown.bytes == transcript::terminal_safe(log)) << shown.bytes.size() << " bytes";
}

}  // namespace
}  // namespace tolvo
