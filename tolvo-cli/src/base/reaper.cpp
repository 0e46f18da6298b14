#include "base/reaper.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/procfs.hpp"

namespace tolvo::reaper {

namespace {

using Clock = std::chrono::steady_clock;
using procfs::Entry;
using std::chrono::milliseconds;

/// How long the KILL rounds go on before a process that even KILL does not end (one stuck in
/// the kernel) is given up on.
constexpr milliseconds kKillPatience{3000};
/// How long a sweep goes on looking at a process whose tag cannot be told yet (one inside
/// execve, whose environment reads empty for that moment) before it leaves it alone.
constexpr milliseconds kUndecidedPatience{1000};
/// How long an end that cannot wait (`kill_all`) goes on looking for what it has not met yet.
constexpr milliseconds kAtOncePatience{250};
/// The pause between two rounds of a sweep that waits for something.
constexpr milliseconds kRound{10};
/// The most of a process's environment read to find its tag.
constexpr std::size_t kEnvironLimit = std::size_t{4} << 20;

/// What this process knows of its children: which it owns (started and not yet reaped by
/// their owner), which children whose leftovers end with them are in flight, and the nonce that
/// tells this process's tags from another tolvo's. The mutex is also the start lock: a Spawn
/// holds it from before its child exists until the child is registered. It is the reaping
/// lock too: an orphan is reaped only with it held, so while a sweep holds it, an orphan it
/// has found keeps its id.
struct Registry {
    std::mutex mutex;
    std::set<pid_t> owned;
    std::set<std::string> in_flight;
    std::string nonce;
    std::uint64_t next = 0;
    std::atomic<bool> active{false};
    /// A child has been started (or is being started): before that this process can have no
    /// orphan, and nothing here reads /proc.
    std::atomic<bool> spawned{false};
    /// The children this process had before it started one of its own (inherited across the
    /// exec that started tolvo, as `sleep 100 & exec tolvo …` leaves them), by id and start
    /// time, and the clock tick of that first start: what started before it, or was a child
    /// already, is none of this process's to end.
    std::set<std::pair<pid_t, unsigned long long>> foreign;
    unsigned long long first_spawn_tick = 0;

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

/// A process a sweep has met, held by its /proc entry: what is read and sent through it is of
/// that process, even once its id has passed to another.
struct Node {
    Entry entry;
    Entry::Stat stat;     ///< as it was when met
    bool orphan = false;  ///< a child of this process that no `Child` owns
    std::pair<pid_t, unsigned long long> key() const { return {entry.pid(), stat.start}; }
};

/// Where a round of a sweep finds the children of a process: the lists the kernel keeps, or
/// where it keeps none, one scan of all of /proc per round.
class Tree {
public:
    /// The child of `parent` (started at `parent_start`) whose id is `pid`, when it still is one.
    static std::optional<Node> open(pid_t pid, pid_t parent, unsigned long long parent_start) {
        std::optional<Entry> entry = Entry::open(pid);
        if (!entry) return std::nullopt;
        const std::optional<Entry::Stat> stat = entry->stat();
        // Listed a moment ago, the id may have passed to another process since.
        if (!stat || stat->ppid != parent || stat->start < parent_start) return std::nullopt;
        return Node{std::move(*entry), *stat};
    }

    std::vector<pid_t> children(const Entry& e) {
        if (procfs::children_listed()) return e.children();
        if (!scan_) {
            scan_.emplace();
            for (const pid_t pid : procfs::all_pids()) {
                const std::optional<Entry> other = Entry::open(pid);
                if (const std::optional<Entry::Stat> stat = other ? other->stat() : std::nullopt)
                    scan_->emplace(stat->ppid, pid);
            }
        }
        std::vector<pid_t> out;
        const auto [from, to] = scan_->equal_range(e.pid());
        for (auto it = from; it != to; ++it) out.push_back(it->second);
        return out;
    }

private:
    std::optional<std::multimap<pid_t, pid_t>> scan_;
};

/// The children of this process that no `Child` owns and that have ended are reaped. With the
/// registry's lock held: a child that is owned stays its owner's to reap.
void reap_orphans(const std::vector<pid_t>& children, const std::set<pid_t>& owned) {
    for (const pid_t pid : children) {
        if (owned.contains(pid)) continue;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
        }
    }
}

/// What a process's environment tells of whose it is.
struct TagRead {
    enum Kind {
        tag,         ///< it carries `value` as its tag
        none,        ///< it carries no tag of this process's children
        empty,       ///< its environment is set up and empty (a program started with none)
        not_yet,     ///< its environment reads empty while its image is not set up (execve)
        unreadable,  ///< not this process's to read, or reaped meanwhile
    } kind = none;
    std::string value;
};

TagRead read_tag(const Node& n) {
    int err = 0;
    const std::optional<std::string> env = n.entry.environment(kEnvironLimit, err);
    if (!env) return {TagRead::unreadable, {}};
    if (env->empty()) {
        // Inside execve the new image's environment is not there yet and reads empty, as does
        // that of a process that is ending: only an image set up with no environment has none.
        const std::optional<Entry::Stat> now = n.entry.stat();
        if (!now || now->env_end == 0 || now->env_start != now->env_end) return {TagRead::not_yet, {}};
        return {TagRead::empty, {}};
    }
    const std::string key = std::string(kTagVariable) + "=";
    std::size_t at = 0;
    while (at < env->size()) {
        const std::size_t end = std::min(env->find('\0', at), env->size());
        if (env->compare(at, key.size(), key) == 0 && end - at >= key.size())
            return {TagRead::tag, env->substr(at + key.size(), end - at - key.size())};
        at = end + 1;
    }
    return {TagRead::none, {}};
}

/// What a sweep ends besides the processes it has already doomed.
struct Selection {
    bool all_ends = false;  ///< every process of a child whose leftovers end with it (the end)
    bool untagged = false;  ///< orphans that carry no tag of this process
};

enum class Verdict { spare, end, later };

/// What one round of a sweep found.
struct Round {
    std::vector<Node> targets;
    bool undecided = false;  ///< some process's tag could not be told yet
};

struct Sweep {
    using Key = std::pair<pid_t, unsigned long long>;

    Selection selection;
    std::set<Key> doomed;      ///< every target met so far
    std::set<Key> signalled;   ///< TERM (or, at once, KILL) sent
    std::set<Key> seen_empty;  ///< an environment seen set up and empty once

    Round find() {
        Round round;
        Tree tree;
        const pid_t self = ::getpid();
        const std::optional<Entry> me = Entry::open(self);
        if (!me) return round;
        // This process's children are listed and held before the registry is read: a child
        // started before is registered by then, and one reaped meanwhile is met no more.
        const std::vector<pid_t> listed = tree.children(*me);
        std::vector<Node> kids;
        for (const pid_t pid : listed) {
            if (std::optional<Node> n = Tree::open(pid, self, 0)) kids.push_back(std::move(*n));
        }
        Registry& r = Registry::get();
        std::set<pid_t> owned;
        std::set<std::string> in_flight;
        std::string nonce;
        std::set<Key> foreign;
        unsigned long long first_tick = 0;
        {
            std::lock_guard lock(r.mutex);
            owned = r.owned;
            in_flight = r.in_flight;
            nonce = r.nonce;
            foreign = r.foreign;
            first_tick = r.first_spawn_tick;
            reap_orphans(listed, owned);
        }

        // Walk this process's descendants, but not below the children owned now (what a running
        // child started is its own until it ends) nor below those that are no child's leftovers.
        std::vector<Node> walk;
        for (Node& n : kids) {
            if (owned.contains(n.entry.pid())) continue;
            if (foreign.contains(n.key()) || n.stat.start < first_tick) continue;
            n.orphan = true;
            walk.push_back(std::move(n));
        }
        while (!walk.empty()) {
            Node n = std::move(walk.back());
            walk.pop_back();
            if (n.stat.state == 'Z' || n.stat.state == 'X') continue;
            const Verdict v = judge(n, nonce, in_flight);
            if (v == Verdict::end) {
                take(std::move(n), tree, round);
                continue;
            }
            if (v == Verdict::later) round.undecided = true;
            for (const pid_t pid : tree.children(n.entry)) {
                if (std::optional<Node> c = Tree::open(pid, n.entry.pid(), n.stat.start)) walk.push_back(std::move(*c));
            }
        }
        return round;
    }

    /// `n` is ended, and what descends from it goes with it, whatever its environment.
    void take(Node n, Tree& tree, Round& round) {
        std::vector<Node> queue;
        queue.push_back(std::move(n));
        while (!queue.empty()) {
            Node next = std::move(queue.back());
            queue.pop_back();
            if (next.stat.state == 'Z' || next.stat.state == 'X') continue;
            doomed.insert(next.key());
            for (const pid_t pid : tree.children(next.entry)) {
                if (std::optional<Node> c = Tree::open(pid, next.entry.pid(), next.stat.start))
                    queue.push_back(std::move(*c));
            }
            round.targets.push_back(std::move(next));
        }
    }

    Verdict judge(const Node& n, const std::string& nonce, const std::set<std::string>& in_flight) {
        if (doomed.contains(n.key())) return Verdict::end;
        const TagRead read = read_tag(n);
        switch (read.kind) {
        case TagRead::tag:
            if (!nonce.empty() && read.value.starts_with(nonce + ".")) {
                if (!read.value.ends_with(".e")) return Verdict::spare;  // left alone by the child it came from
                return selection.all_ends || !in_flight.contains(read.value) ? Verdict::end : Verdict::spare;
            }
            break;
        case TagRead::none: break;
        case TagRead::empty:
            // Read empty once, it may still have been the last moment of an execve: an orphan
            // that would be ended for it is judged when it reads so again.
            if (selection.untagged && n.orphan && seen_empty.insert(n.key()).second) return Verdict::later;
            break;
        case TagRead::not_yet: return Verdict::later;
        case TagRead::unreadable:
            // Whose it is cannot be known: never ended on that alone.
            return Verdict::spare;
        }
        // No tag of this process: only an orphan of this process is judged so.
        return selection.untagged && n.orphan ? Verdict::end : Verdict::spare;
    }

    static void signal(const Node& t, int sig) {
        t.entry.signal(sig);
        if (!t.orphan || t.stat.pgid != t.entry.pid() || t.stat.pgid == ::getpgrp()) return;
        // Its group by id: an orphan is reaped only with the registry's lock held, and until
        // it is, its id (and so its group's) can name no other.
        Registry& r = Registry::get();
        std::lock_guard lock(r.mutex);
        if (t.entry.stat()) ::kill(-t.stat.pgid, sig);
    }

    void run(milliseconds grace, bool at_once) {
        const auto start = Clock::now();
        // The kernel's lists of children can miss one while they change: the sweep ends only
        // after two rounds in a row have found nothing to do.
        int quiet = 0;
        for (;;) {
            const Round round = find();
            const auto elapsed = Clock::now() - start;
            const bool kill = at_once || elapsed >= grace;
            bool fresh = false;
            for (const Node& t : round.targets) {
                const bool first = signalled.insert(t.key()).second;
                fresh = fresh || first;
                if (kill && (first || !at_once)) {
                    signal(t, SIGKILL);
                } else if (!kill && first) {
                    signal(t, SIGTERM);
                    signal(t, SIGCONT);  // a stopped process sees its TERM only when it runs
                }
            }
            // At once, what has been sent KILL is not waited for.
            const bool busy = at_once ? fresh : !round.targets.empty();
            const bool waiting = round.undecided && elapsed < (at_once ? kAtOncePatience : kUndecidedPatience);
            if (!busy && !waiting) {
                if (++quiet >= 2) break;
                continue;
            }
            quiet = 0;
            if (elapsed >= (at_once ? kAtOncePatience : grace + kKillPatience)) break;
            std::this_thread::sleep_for(kRound);
        }
        reap_ended();  // the last of them
    }
};

void sweep(Selection selection, milliseconds grace, bool at_once) noexcept {
    Registry& r = Registry::get();
    if (!r.active || !r.spawned) return;
    try {
        Sweep s{selection, {}, {}, {}};
        s.run(grace, at_once);
    } catch (...) {
        // Out of memory while listing processes: they are left to the next sweep.
    }
}

/// Clock ticks since boot, as /proc counts a process's start time.
unsigned long long boot_ticks() {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return 0;
    return static_cast<unsigned long long>(now.tv_sec) * static_cast<unsigned long long>(hz) +
           static_cast<unsigned long long>(now.tv_nsec) / (1000000000ULL / static_cast<unsigned long long>(hz));
}

/// Before this process's first child: what is a child of it already, and when that was. With
/// the registry's lock held.
void note_foreign(Registry& r) {
    try {
        r.first_spawn_tick = boot_ticks();
        const std::optional<Entry> me = Entry::open(::getpid());
        if (!me) return;
        for (const pid_t pid : me->children()) {
            const std::optional<Entry> e = Entry::open(pid);
            if (const std::optional<Entry::Stat> stat = e ? e->stat() : std::nullopt)
                r.foreign.emplace(pid, stat->start);
        }
    } catch (...) {
        // Out of memory: a process inherited may then be taken for an orphan.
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
    if (!r.spawned) note_foreign(r);
    r.spawned = true;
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
    Registry& r = Registry::get();
    if (!r.active || !r.spawned) return;
    try {
        const std::optional<Entry> me = Entry::open(::getpid());
        if (!me) return;
        const std::vector<pid_t> listed = Tree().children(*me);
        std::lock_guard lock(r.mutex);
        reap_orphans(listed, r.owned);
    } catch (...) {
        // Left to the next call.
    }
}

}  // namespace tolvo::reaper
