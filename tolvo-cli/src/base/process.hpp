#pragma once
// Other processes of this machine as the program meets them: the arguments one was started
// with, the program file it runs, this process's own program file, a signal sent by name, and
// a process pinned where the system can (a pidfd), so that once it has ended, its id taken by
// another process is neither probed nor signalled; and a process held by its /proc entry, for
// the reaper, which reads and signals processes it did not start itself.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

/// A process held by its directory in /proc (Linux): what is read through it is of that very
/// process, and a signal sent through it reaches that process or none, even once the process
/// has been reaped and its id has passed to another.
class Entry {
public:
    /// How the process stood when `stat` read it.
    struct Stat {
        char state = '?';  ///< 'R', 'S', …; 'Z': ended, not yet reaped
        pid_t ppid = 0;
        pid_t pgid = 0;
        unsigned long long start = 0;  ///< start time in clock ticks since boot
        /// Where its environment lies in its memory: both 0 while it has no program image set
        /// up (inside execve, or ending), or where this process may not look.
        unsigned long long env_start = 0;
        unsigned long long env_end = 0;
    };

    /// Opens /proc/<pid>; none when there is no such process (or no /proc). Never fails.
    static std::optional<Entry> open(pid_t pid);

    pid_t pid() const { return pid_; }
    /// Its /proc/<pid>/stat; none once it has been reaped. Never fails but for memory.
    std::optional<Stat> stat() const;
    /// Its environment as the kernel shows it (NUL-separated, at most `limit` bytes); none when
    /// it cannot be read, `err` then saying why (EACCES: not this process's to read; ENOENT or
    /// ESRCH: reaped). Empty while it is inside execve. Never fails but for memory.
    std::optional<std::string> environment(std::size_t limit, int& err) const;
    /// The processes it started that have not been reaped yet, from the lists the kernel keeps
    /// for each of its threads (`children_listed`); empty once it has been reaped. Never fails
    /// but for memory.
    std::vector<pid_t> children() const;
    /// Sends `signo` to it; false when it has been reaped or the signal is refused. Never fails.
    bool signal(int signo) const;

private:
    Entry(pid_t pid, Fd dir) : pid_(pid), dir_(std::move(dir)) {}
    pid_t pid_;
    Fd dir_;
};

/// True where the kernel lists each process's children (/proc/<pid>/task/<tid>/children).
bool children_listed();

/// The id of every process /proc lists now. Never fails but for memory.
std::vector<pid_t> all_pids();

}  // namespace tolvo::process
