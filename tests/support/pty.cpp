/*
 * Runs the built program once with its output on a new pseudo-terminal, and collects what it
 * writes until the terminal closes, then its exit code. The order matters: the child is spawned
 * with the slave end as its descriptors 1 and 2, this process then drops its own slave end, reads
 * the master until the read fails, and reaps the child last. A failed openpty or spawn fails the
 * test and returns a code of -1.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.hpp"
#include "support/run_tolvo.hpp"

namespace tolvo::testing {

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
    // These pointers aim into the strings of argv and envs, so neither vector may change from here
    // until the spawn.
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
    // Reaping comes after the reading: a child that had filled the terminal's buffer would block
    // in its write and never end if it were waited for first.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    shown.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return shown;
}

}  // namespace tolvo::testing
