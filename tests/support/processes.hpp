#pragma once
// Processes as the tests start and watch them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/child.hpp"
#include "support/run_tolvo.hpp"

namespace tolvo::testing {

/// A child::Spec that runs `argv`.
child::Spec prog(std::vector<std::string> argv);

/// A child::Spec that runs `script` through `sh -c`.
child::Spec sh(const std::string& script);

/// True while `pid` is a process that has not ended: a zombie has ended, it only waits to be
/// reaped (by init, when its parent is gone).
bool still_running(long long pid);

/// Waits up to `wait` for `pid` to end; true when it has.
bool ends_within(long long pid, std::chrono::milliseconds wait);

/// Another process that holds an exclusive flock on `file` (its directory made when missing),
/// having written its pid there, as a running daemon or run holds its lock; killed and reaped
/// when this goes.
class LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& file);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

/// A process of the test's own, `sleep 60`, that is nothing of tolvo's; killed and reaped when
/// this goes.
class Sleeper {
public:
    Sleeper();
    ~Sleeper();
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};
/// How a program ended that `interrupt_when` signalled.
struct Interrupted {
    RunResult result;
    std::chrono::steady_clock::duration after_signal{};  ///< from the signal to the program's end
};

/// Runs `run` (which starts one program with the options it is handed) on a thread of its
/// own; once that program has started and `ready()` holds, waits 200 ms and sends `signo` to
/// the program's whole process group, as a terminal's Ctrl-C does. The options get the
/// start hook and a 100 s limit; a program that is not ready within 60 s fails the test and
/// is signalled all the same.
Interrupted interrupt_when(const std::function<RunResult(const RunOptions&)>& run, RunOptions options,
                           const std::function<bool()>& ready, int signo);

}  // namespace tolvo::testing
