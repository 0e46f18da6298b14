#pragma once
// Processes as the tests start and watch them.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/child.hpp"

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

/// Another process that holds an exclusive flock on `file`, having written its pid there,
/// as a running daemon holds its lock; killed and reaped when this goes.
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

}  // namespace tolvo::testing
