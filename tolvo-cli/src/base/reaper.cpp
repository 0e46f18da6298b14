#include "base/reaper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace tolvo::reaper {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// How long the KILL rounds go on before a process that even KILL does not end (one stuck in
/// the kernel) is given up on.
constexpr milliseconds kKillPatience{3000};
/// The most of a process's environment read to find its tag.
constexpr std::size_t kEnvironLimit = std::size_t{4} << 20;

/// What this process knows of its children: which it owns (started and not yet reaped by
/// their owner), which children whose leftovers end with them are in flight, and the nonce that
/// tells this process's tags from another tolvo's. The mutex is also the start lock: a Spawn
/// holds it from before its child exists until the child is registered.
struct Registry {
    std::mutex mutex;
    std::set<pid_t> owned;
    std::set<std::string> in_flight;
    std::string nonce;
    std::uint64_t next = 0;
    std::atomic<bool> active{false};

    static Registry& get() {
        static Registry registry;
        return registry;
    }
};

std::string fresh_nonce() {
    std::random_device random;
    const std::uint64_t high = random();
    const std::uint64_t low = random();
    return fmt::format("{}.{:016x}", ::getpid(), (high << 32) ^ low);
}

/// A process as /proc/<pid>/stat shows it.
struct Proc {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    char state = '?';
    unsigned long long start = 0;  ///< start time in clock ticks since boot: tells a reused pid
};

std::optional<std::string> read_small(const std::string& path, std::size_t limit) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.open()) return std::nullopt;
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<Proc> read_proc(pid_t pid) {
    const std::optional<std::string> stat = read_small(fmt::format("/proc/{}/stat", pid), 4096);
    if (!stat) return std::nullopt;
    // The command name between the parentheses may hold anything, blanks and ')' included.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    Proc p;
    p.pid = pid;
    int ppid = 0, pgid = 0;
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
    // cutime cstime priority nice num_threads itrealvalue starttime
    const int n =
        std::sscanf(stat->c_str() + close + 1,
                    " %c %d %d" "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                    &p.state, &ppid, &pgid, &p.start);
    if (n != 4) return std::nullopt;
    p.ppid = ppid;
    p.pgid = pgid;
    return p;
}

std::vector<Proc> snapshot() {
    std::vector<Proc> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        if (auto p = read_proc(static_cast<pid_t>(pid))) out.push_back(*p);
    }
    ::closedir(dir);
    return out;
}

/// The tag in the environment `pid` was started with; none when it has none or the
/// environment cannot be read (another user's process, one that has ended).
std::optional<std::string> tag_of(pid_t pid) {
    const std::optional<std::string> env = read_small(fmt::format("/proc/{}/environ", pid), kEnvironLimit);
    if (!env) return std::nullopt;
    const std::string key = std::string(kTagVariable) + "=";
    std::size_t at = 0;
    while (at < env->size()) {
        const std::size_t end = std::min(env->find('\0', at), env->size());
        if (env->compare(at, key.size(), key) == 0 && end - at >= key.size())
            return env->substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return std::nullopt;
}

/// Reaps the children of this process (`self`) that have ended and that no owner waits for.
/// Called with the registry's lock held: a child that is owned stays its owner's to reap.
void reap_zombies(const std::vector<Proc>& procs, pid_t self, const std::set<pid_t>& owned) {
    for (const Proc& p : procs) {
        if (p.ppid != self || p.state != 'Z' || owned.contains(p.pid)) continue;
        int status = 0;
        while (::waitpid(p.pid, &status, WNOHANG) < 0 && errno == EINTR) {
        }
    }
}

/// What a sweep ends besides the processes it has already doomed.
struct Selection {
    bool all_ends = false;  ///< every process of a child whose leftovers end with it (the end)
    bool untagged = false;  ///< orphans that carry no tag of this process
};

/// A process a sweep ends, pinned by its start time.
struct Target {
    Proc proc;
    bool orphan = false;  ///< a child of this process (its pid cannot pass to another meanwhile)
};

struct Sweep {
    Selection selection;
    std::set<std::pair<pid_t, unsigned long long>> doomed;  ///< every target seen so far
    std::set<pid_t> termed;

    std::vector<Target> find(bool reap) {
        const pid_t self = ::getpid();
        const std::vector<Proc> procs = snapshot();
        std::multimap<pid_t, const Proc*> children;
        for (const Proc& p : procs) children.emplace(p.ppid, &p);

        Registry& r = Registry::get();
        std::set<pid_t> owned;
        std::set<std::string> in_flight;
        std::string nonce;
        {
            // Taken after the snapshot: a child started before it is registered by now.
            std::lock_guard lock(r.mutex);
            owned = r.owned;
            in_flight = r.in_flight;
            nonce = r.nonce;
            if (reap) reap_zombies(procs, self, owned);
        }

        std::vector<Target> out;
        std::set<pid_t> taken;
        std::vector<const Proc*> queue;
        auto take = [&](const Proc* p) {
            if (p->state == 'Z' || p->state == 'X' || !taken.insert(p->pid).second) return;
            out.push_back(Target{*p, p->ppid == self});
            doomed.emplace(p->pid, p->start);
            // What descends from a doomed process goes with it, whatever its environment.
            auto [from, to] = children.equal_range(p->pid);
            for (auto it = from; it != to; ++it) queue.push_back(it->second);
        };
        // Walk this process's descendants, but not below the children owned now: what a running
        // child started is its own until it ends.
        std::vector<const Proc*> walk;
        auto [from, to] = children.equal_range(self);
        for (auto it = from; it != to; ++it) {
            if (!owned.contains(it->second->pid)) walk.push_back(it->second);
        }
        while (!walk.empty()) {
            const Proc* p = walk.back();
            walk.pop_back();
            if (judge(*p, self, nonce, in_flight)) {
                take(p);
                while (!queue.empty()) {
                    const Proc* next = queue.back();
                    queue.pop_back();
                    take(next);
                }
                continue;
            }
            auto [below, end] = children.equal_range(p->pid);
            for (auto it = below; it != end; ++it) walk.push_back(it->second);
        }
        return out;
    }

    bool judge(const Proc& p, pid_t self, const std::string& nonce, const std::set<std::string>& in_flight) const {
        if (p.state == 'Z' || p.state == 'X') return false;
        if (doomed.contains({p.pid, p.start})) return true;
        const std::optional<std::string> tag = tag_of(p.pid);
        if (tag && !nonce.empty() && tag->starts_with(nonce + ".")) {
            if (!tag->ends_with(".e")) return false;  // left alone by the child it came from
            return selection.all_ends || !in_flight.contains(*tag);
        }
        // No tag of this process: only an orphan of this process is judged so.
        return selection.untagged && p.ppid == self;
    }

    void signal(const Target& t, int sig) {
        if (t.orphan) {
            // An unreaped child keeps its pid and its group's id: neither can name another.
            ::kill(t.proc.pid, sig);
            if (t.proc.pgid == t.proc.pid && t.proc.pgid != ::getpgrp()) ::kill(-t.proc.pgid, sig);
            return;
        }
#ifdef __linux__
        // Deeper down, the pid is pinned and checked to be the same process before the signal.
        const long pidfd = ::syscall(SYS_pidfd_open, t.proc.pid, 0);
        if (pidfd >= 0) {
            const Fd fd(static_cast<int>(pidfd));
            const std::optional<Proc> now = read_proc(t.proc.pid);
            if (now && now->start == t.proc.start) ::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0);
            return;
        }
#endif
        const std::optional<Proc> now = read_proc(t.proc.pid);
        if (now && now->start == t.proc.start) ::kill(t.proc.pid, sig);
    }

    void run(milliseconds grace, bool at_once) {
        const auto start = Clock::now();
        for (;;) {
            const std::vector<Target> targets = find(true);
            if (targets.empty()) break;
            const auto elapsed = Clock::now() - start;
            const bool kill = at_once || elapsed >= grace;
            if (elapsed >= grace + kKillPatience) break;
            for (const Target& t : targets) {
                if (kill) {
                    signal(t, SIGKILL);
                } else if (termed.insert(t.proc.pid).second) {
                    signal(t, SIGTERM);
                    signal(t, SIGCONT);  // a stopped process sees its TERM only when it runs
                }
            }
            if (at_once) return;
            std::this_thread::sleep_for(milliseconds(10));
        }
        find(true);  // the last of them reaped
    }
};

void sweep(Selection selection, milliseconds grace, bool at_once) noexcept {
    if (!active()) return;
    try {
        Sweep s{selection, {}, {}};
        s.run(grace, at_once);
    } catch (...) {
        // Out of memory while listing processes: they are left to the next sweep.
    }
}

}  // namespace

bool become() {
    Registry& r = Registry::get();
    std::lock_guard lock(r.mutex);
    if (r.active) return true;
#ifdef __linux__
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
    r.nonce = fresh_nonce();
    r.active = true;
    return true;
#else
    return false;
#endif
}

bool active() { return Registry::get().active.load(); }

Spawn::Spawn(bool ends_with_it) {
    Registry& r = Registry::get();
    r.mutex.lock();
    if (!r.active) return;
    try {
        tag_ = fmt::format("{}.{}.{}", r.nonce, ++r.next, ends_with_it ? 'e' : 'k');
        if (ends_with_it) r.in_flight.insert(tag_);
    } catch (...) {
        tag_.clear();
        r.mutex.unlock();
        throw;
    }
}

Spawn::~Spawn() {
    Registry& r = Registry::get();
    // A child that never started leaves nothing to end.
    if (!started_ && !tag_.empty()) r.in_flight.erase(tag_);
    r.mutex.unlock();
}

void Spawn::started(pid_t pid) {
    Registry::get().owned.insert(pid);
    started_ = true;
}

void released(pid_t pid) noexcept {
    Registry& r = Registry::get();
    std::lock_guard lock(r.mutex);
    r.owned.erase(pid);
}

void ended(const std::string& tag, milliseconds grace) noexcept {
    if (tag.empty()) return;
    Registry& r = Registry::get();
    bool none_left = false;
    {
        std::lock_guard lock(r.mutex);
        r.in_flight.erase(tag);
        none_left = r.in_flight.empty();
    }
    sweep(Selection{false, none_left}, grace, false);
}

void end_all(milliseconds grace) noexcept { sweep(Selection{true, true}, grace, false); }

void kill_all() noexcept { sweep(Selection{true, true}, milliseconds(0), true); }

void reap_ended() noexcept {
    if (!active()) return;
    try {
        const std::vector<Proc> procs = snapshot();
        Registry& r = Registry::get();
        std::lock_guard lock(r.mutex);
        reap_zombies(procs, ::getpid(), r.owned);
    } catch (...) {
        // Left to the next call.
    }
}

}  // namespace tolvo::reaper
