/*
 * Starts, watches and signals the processes that tests need. Whether one runs is read from /proc,
 * and whether a lock is held is found by trying to take it; waits for either poll against a
 * deadline. LockHolder and Sleeper own the child they spawn until their destructors kill and reap
 * it. interrupt_when runs the given function on a second thread, learns the pid through the
 * on_start callback and signals that process's group from the calling thread.
 */
#include "support/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

extern char** environ;

namespace tolvo::testing {

child::Spec prog(std::vector<std::string> argv) {
    child::Spec spec;
    spec.argv = std::move(argv);
    return spec;
}

child::Spec sh(const std::string& script) { return prog({"sh", "-c", script}); }

bool still_running(long long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the command name, which is in parentheses and may hold anything.
    const auto close = line.rfind(')');
    // In "42 (a) b) S 1" the last parenthesis is at index 8, so the state is at 10; searching from
    // the front would stop inside the name. Z is a process that has ended but is not yet reaped,
    // which counts as not running.
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool ends_within(long long pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (still_running(pid)) {
        // The process is looked at before the clock, so even a wait of zero gets one check.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {

/// True when some other open of `path` holds its flock.
bool held_elsewhere(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that does not exist yet counts as not held, so LockHolder goes on polling until the
    // shell has made it.
    if (fd < 0) return false;
    // A flock belongs to one open of the file, so this fresh open conflicts with any other holder.
    // When the try succeeds, the close below gives the lock back at once.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

}  // namespace

LockHolder::LockHolder(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    // The shell writes its pid and becomes flock(1), which holds the lock while `sleep` runs
    // (-o: the lock is flock's own, not sleep's).
    const std::string script = "echo $$ > '" + file.string() + "'; exec flock -o '" + file.string() + "' sleep 60";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    // A process group of its own, so that `sleep` goes with flock: left behind, it would keep
    // the test's output open.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawnp(&pid_, "sh", nullptr, &attr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    ::posix_spawnattr_destroy(&attr);
    // Returns once the lock is seen held or ten seconds have passed. A probe that takes the lock
    // for a moment only delays flock(1), which waits for it by default.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !held_elsewhere(file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

LockHolder::~LockHolder() {
    // After a failed spawn there is no group to kill and no child to reap.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

Sleeper::Sleeper() {
    const char* argv[] = {"sleep", "60", nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
}

Sleeper::~Sleeper() {
    // A failed spawn leaves -1, and kill with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

Interrupted interrupt_when(const std::function<RunResult(const RunOptions&)>& run, RunOptions options,
                           const std::function<bool()>& ready, int signo) {
    using Clock = std::chrono::steady_clock;
    // Written by the running thread and read by this one, hence atomic; 0 means not started yet.
    std::atomic<long long> pid{0};
    options.on_start = [&pid](long long p) { pid = p; };
    // Longer than the 60 seconds allowed for getting ready, so the run's own timeout does not end
    // it first.
    options.timeout = std::chrono::seconds(100);
    Interrupted out;
    Clock::time_point signalled;
    {
        // Leaving this block joins the thread, so the result is complete before the time since the
        // signal is taken.
        std::jthread running([&] { out.result = run(options); });
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while ((pid == 0 || !ready()) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(pid != 0 && ready()) << "never got there";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        signalled = Clock::now();
        // Sent even when readiness never came, so the join need not wait for the timeout. The
        // negative pid addresses the group that process leads.
        if (pid != 0) ::kill(-static_cast<pid_t>(pid.load()), signo);
    }
    out.after_signal = Clock::now() - signalled;
    return out;
}

}  // namespace tolvo::testing
