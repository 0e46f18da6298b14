#include "support/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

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
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool ends_within(long long pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (still_running(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Interrupted interrupt_when(const std::function<RunResult(const RunOptions&)>& run, RunOptions options,
                           const std::function<bool()>& ready, int signo) {
    using Clock = std::chrono::steady_clock;
    std::atomic<long long> pid{0};
    options.on_start = [&pid](long long p) { pid = p; };
    options.timeout = std::chrono::seconds(100);
    Interrupted out;
    Clock::time_point signalled;
    {
        std::jthread running([&] { out.result = run(options); });
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while ((pid == 0 || !ready()) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(pid != 0 && ready()) << "never got there";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        signalled = Clock::now();
        if (pid != 0) ::kill(-static_cast<pid_t>(pid.load()), signo);
    }
    out.after_signal = Clock::now() - signalled;
    return out;
}

}  // namespace tolvo::testing
