#pragma once
// Processes as /proc shows them, each held by its directory there (Linux): what is read through
// one is of that very process, and a signal sent through one reaches that process or none, even
// once the process has been reaped and its id has passed to another. For the reaper, which
// reads and signals processes it did not start itself.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace tolvo::procfs {

/// A process held by its directory in /proc.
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

}  // namespace tolvo::procfs
