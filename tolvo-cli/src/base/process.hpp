#pragma once
// Other processes of this machine as the program meets them: the arguments one was started
// with, the program file it runs, this process's own program file, a signal sent by name, and
// a process pinned where the system can (a pidfd), so that once it has ended, its id taken by
// another process is neither probed nor signalled.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

namespace tolvo::process {

/// The arguments process `pid` was started with: /proc/<pid>/cmdline, else what `ps -o
/// args=` prints split at blanks; none when neither can be read. Never fails.
std::optional<std::vector<std::string>> command_line(std::uint32_t pid);

/// The program file process `pid` runs (/proc/<pid>/exe); none where it cannot be read.
std::optional<std::filesystem::path> executable_of(std::uint32_t pid);

/// The path of the program this process runs; empty when it cannot be found. Never fails.
std::filesystem::path own_executable();

/// Sends the signal named `signal` ("TERM" or "KILL") to `pid`. Throws Error "kill -{signal}
/// {pid} failed" over the OS cause when the signal could not be sent.
void kill(std::uint32_t pid, std::string_view signal);

/// A process held by its pidfd where the system has them, else by its id alone.
class Pinned {
public:
    /// Pins `pid` now; a process that takes the id later is another one. Never fails.
    explicit Pinned(std::uint32_t pid);

    std::uint32_t pid() const { return pid_; }
    /// True while the process answers the liveness probe. Never fails.
    bool alive() const;
    /// `process::kill` aimed at this very process.
    void kill(std::string_view signal) const;

private:
    std::uint32_t pid_;
    Fd pidfd_;  ///< none where the system has no pidfds
};

}  // namespace tolvo::process
