#include "support/processes.hpp"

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

}  // namespace tolvo::testing
