#include "base/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "base/fd.hpp"
#include "base/reaper.hpp"
#include "error.hpp"
#include "text.hpp"

extern char** environ;

namespace tolvo::child {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

/// The child's environment: this process's (unless cleared), minus removals, plus settings.
std::vector<std::string> child_environment(const EnvEdit& edit) {
    std::map<std::string, std::string> vars;
    if (!edit.clear) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view kv(*e);
            const std::size_t eq = kv.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
    }
    for (const auto& name : edit.remove) vars.erase(name);
    for (const auto& [name, value] : edit.set) vars[name] = value;
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

/// The first `dir/name` over the directories of `path_value` in order and `names` within each
/// that `accept` takes.
template <class Accept>
std::optional<std::string> search_path(std::string_view path_value, std::initializer_list<std::string_view> names,
                                       Accept&& accept) {
    for (const std::string& dir : path_dirs(path_value)) {
        for (std::string_view name : names) {
            std::string candidate = (fs::path(dir) / std::string(name)).string();
            if (accept(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

bool is_regular_path(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// Finds a program without '/' on the PATH the child will see (its own when the edit sets
/// one), as a shell would; returns the errno of the failure otherwise.
std::string resolve_program(const std::string& program, const std::vector<std::string>& env, int& err) {
    err = 0;
    if (program.find('/') != std::string::npos) return program;
    std::string path_value;
    bool have_path = false;
    for (const auto& kv : env) {
        if (kv.starts_with("PATH=")) {
            path_value = kv.substr(5);
            have_path = true;
        }
    }
    if (!have_path) {
        const char* own = std::getenv("PATH");
        path_value = own != nullptr ? own : "/usr/local/bin:/usr/bin:/bin";
    }
    int first_err = ENOENT;
    auto found = search_path(path_value, {program}, [&](const std::string& candidate) {
        if (!is_regular_path(candidate)) return false;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        first_err = EACCES;
        return false;
    });
    if (found) return *found;
    err = first_err;
    return {};
}

/// posix_spawn's attribute and file-action objects, destroyed on every path out.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

/// The process groups of the children started and not yet reaped: what a second stop event
/// kills. A group leaves before its leader is reaped, so its id still names it when killed.
struct Groups {
    std::mutex mutex;
    std::set<pid_t> running;

    static Groups& get() {
        static Groups groups;
        return groups;
    }
    void add(pid_t pid) {
        std::lock_guard lock(mutex);
        running.insert(pid);
    }
    void remove(pid_t pid) {
        std::lock_guard lock(mutex);
        running.erase(pid);
    }
};

}  // namespace

namespace detail {

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // Close-on-exec from birth, so a child spawned by another thread never inherits them.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw IoError(errno);
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw IoError(errno);
}

/// Writes to a pipe whose reader may be gone without letting SIGPIPE end this process (tests
/// and library users do not ignore it): the signal is blocked for the write and a SIGPIPE
/// this write raised is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = ::write(fd, data, size);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const struct timespec zero {};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = err;
    return n;
}

/// Exit status from a wait status: the one place it is decoded.
void map_status(int status, Exit& exit) {
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
}

/// Starts `spec.argv` with the given descriptors as its standard streams (-1: inherit) and
/// returns its pid: environment edited, program found on the child's PATH, working
/// directory set, default signal dispositions, and its own process group unless attended.
pid_t start_process(const Spec& spec, int in_fd, int out_fd, int err_fd, std::string* tag) {
    if (spec.argv.empty()) throw Error("spawning: no program given");
    const std::string& program = spec.argv.front();
    std::vector<std::string> env = child_environment(spec.env);
    int err = 0;
    const std::string path = resolve_program(program, env, err);
    if (err != 0) throw IoError(err).context(fmt::format("spawning {}", program));

    SpawnSetup setup;
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, err_fd, 2);
    std::string cwd;
    if (spec.cwd) {
        cwd = spec.cwd->string();
        posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
    }
    // Own process group (so the whole tree can be stopped), default dispositions and an
    // empty mask: the child must not inherit ignored SIGPIPE or the blocked stop signals.
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    // An attended child stays in the terminal's foreground group: a group of its own would
    // be stopped by the first read from the terminal.
    const short group_flag = spec.attended ? 0 : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&setup.attr,
                             static_cast<short>(group_flag | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);

    std::vector<char*> argv;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Orphans that ended since the last start are reaped here, so that a long-lived process
    // gathers no zombies.
    reaper::reap_ended();
    // From here until the child is registered as owned, no sweep takes it for an orphan.
    const bool ends_with_it = spec.end_group && !spec.attended;
    reaper::Spawn spawn(ends_with_it);
    if (!spawn.tag().empty()) {
        const std::string key = std::string(reaper::kTagVariable) + "=";
        std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(key); });
        env.push_back(key + spawn.tag());
    }
    std::vector<char*> envp;
    for (const auto& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) throw IoError(rc).context(fmt::format("spawning {}", program));
    spawn.started(pid);
    // An attended child has no group of its own to kill.
    if (!spec.attended) Groups::get().add(pid);
    if (tag != nullptr && ends_with_it) *tag = spawn.tag();
    return pid;
}

bool reap(pid_t pid, bool block, Exit& exit) {
    siginfo_t info{};
    for (;;) {
        info.si_pid = 0;
        // Seen ended but left unreaped, it keeps its pid (and so its group's id) until the
        // group has left the tracked ones.
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // Someone else reaped it (SIGCHLD ignored): it has ended, how is unknown.
            Groups::get().remove(pid);
            reaper::released(pid);
            return true;
        }
        if (info.si_pid != pid) return false;
        break;
    }
    Groups::get().remove(pid);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) map_status(status, exit);
    reaper::released(pid);
    return true;
}

}  // namespace detail

namespace {

using namespace detail;

/// One output stream: bytes collected whole, handed on as read, or split into lines for a
/// streaming caller. A streamed line is held up to `max_line` bytes; the rest is only counted.
struct Stream {
    Fd fd;
    bool is_stderr = false;
    std::string buffer;
    const LineFn* on_line = nullptr;
    const ChunkFn* on_chunk = nullptr;
    std::size_t max_line = kMaxLine;
    std::uint64_t skipped = 0;  // bytes of the current line past `max_line`

    void take(const char* data, std::size_t n) {
        if (on_chunk != nullptr) {
            (*on_chunk)(std::string_view(data, n), is_stderr);
            return;
        }
        if (on_line == nullptr) {
            buffer.append(data, n);
            return;
        }
        std::string_view in(data, n);
        while (!in.empty()) {
            const std::size_t nl = in.find('\n');
            const std::string_view piece = in.substr(0, nl);
            const std::size_t room = max_line - std::min(max_line, buffer.size());
            const std::size_t kept = skipped == 0 ? std::min(room, piece.size()) : 0;
            buffer.append(piece.substr(0, kept));
            skipped += piece.size() - kept;
            if (nl == std::string_view::npos) return;
            deliver(true);
            in.remove_prefix(nl + 1);
        }
    }
    void deliver(bool ended) {
        if (skipped > 0) {
            // A character cut at the bound would read as a replacement character.
            const std::size_t half = text::incomplete_tail(buffer);
            buffer.resize(buffer.size() - half);
            skipped += half;
        }
        // Most output is valid UTF-8 already: only the rest is copied to be mended.
        const std::string mended = text::is_utf8(buffer) ? std::string() : text::lossy(buffer);
        (*on_line)(
            Line{mended.empty() ? std::string_view(buffer) : std::string_view(mended), is_stderr, skipped, ended});
        buffer.clear();
        skipped = 0;
    }
    void finish() {
        if (on_line != nullptr && (!buffer.empty() || skipped > 0)) deliver(false);
        fd.reset();
    }
};

/// A started child and the loop that feeds, drains, watches and, when asked, stops it.
class Running {
public:
    Running(const Spec& spec, const LineFn* on_line, std::stop_token stop, const ChunkFn* on_chunk = nullptr)
        : spec_(spec), stop_(std::move(stop)) {
        out_.on_line = on_line;
        err_.on_line = on_line;
        out_.max_line = spec.max_line;
        err_.max_line = spec.max_line;
        out_.on_chunk = on_chunk;
        err_.on_chunk = on_chunk;
        err_.is_stderr = true;
    }

    ~Running() {
        // Never leave a child behind, not even when a line callback threw.
        if (pid_ > 0 && !reaped_) {
            signal_child(SIGKILL);
            Exit ignored;
            reap(pid_, true, ignored);
        }
        end_orphans();
    }

    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    void spawn();
    /// Hands the pid to the caller's callback; the destructor still reaps the child when
    /// the callback throws.
    void started(const std::function<void(long long)>& fn) const { fn(static_cast<long long>(pid_)); }
    Exit wait();
    std::string take_out() { return text::lossy(out_.buffer); }
    std::string take_err() { return text::lossy(err_.buffer); }

private:
    // The whole group of a child of its own group; an attended child shares ours.
    void signal_child(int sig) const {
        if (spec_.attended) ::kill(pid_, sig);
        else ::killpg(pid_, sig);
    }
    void begin_stop(bool timed_out);
    /// What escaped the group (a `setsid`, a double fork, a daemon) ends too, once the child
    /// has been reaped.
    void end_orphans() noexcept {
        std::string tag = std::move(tag_);
        tag_.clear();
        reaper::ended(tag, spec_.kill_grace);
    }
    bool try_reap();
    bool note_end();
    void end_group();
    bool ended() const { return reaped_ || ended_; }
    void read_ready(Stream& s);
    void write_stdin();

    const Spec& spec_;
    std::stop_token stop_;
    pid_t pid_ = -1;
    std::string tag_;  // end_group: the reaper's tag of the child, until its orphans are ended
    bool reaped_ = false;
    bool ended_ = false;  // end_group: the child has ended and awaits its reap
    Exit exit_;
    Stream out_, err_;
    Fd stdin_;
    std::size_t stdin_done_ = 0;
    Fd pidfd_;
    Fd wake_;  // eventfd signalled by a stop request
    bool stopping_ = false, killed_ = false;
    Clock::time_point kill_at_{}, drain_until_{};
};

void Running::spawn() {
    const std::string program = spec_.argv.empty() ? std::string() : spec_.argv.front();
    Fd in_read, in_write, out_read, out_write, err_read, err_write;
    if (spec_.attended) {
        // The terminal's streams stay the child's own; nothing to feed or drain.
    } else if (spec_.stdin_bytes) {
        make_pipe(in_read, in_write);
    } else {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw IoError(errno).context(fmt::format("spawning {}", program));
        in_read = Fd(fd);
    }
    if (!spec_.attended) {
        make_pipe(out_read, out_write);
        make_pipe(err_read, err_write);
    }
    pid_ = start_process(spec_, in_read.get(), out_write.get(), err_write.get(), &tag_);

    stdin_ = std::move(in_write);
    out_.fd = std::move(out_read);
    err_.fd = std::move(err_read);
    if (stdin_.open()) set_nonblocking(stdin_.get());
    if (out_.fd.open()) set_nonblocking(out_.fd.get());
    if (err_.fd.open()) set_nonblocking(err_.fd.get());
    // A descriptor that turns readable when the child ends, so its end is noticed even
    // while a grandchild keeps the pipes open; without one, the loop polls instead.
    const long pidfd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (pidfd >= 0) pidfd_ = Fd(static_cast<int>(pidfd));
    int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev < 0) throw IoError(errno);
    wake_ = Fd(ev);
}

bool Running::try_reap() {
    if (spec_.end_group && !spec_.attended) return note_end();
    if (!reap(pid_, false, exit_)) return false;
    reaped_ = true;
    pidfd_.reset();
    return true;
}

bool Running::note_end() {
    siginfo_t info{};
    int r;
    do {
        info.si_pid = 0;
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid != pid_) return false;  // still running
    // Ended, or not ours to wait for (the reap below finds out): either way its group is ended
    // once its output is drained.
    ended_ = true;
    pidfd_.reset();
    return true;
}

void Running::end_group() {
    if (!ended_ || reaped_) return;
    // The unreaped child keeps its process id, the group's id, from passing to another
    // process: the signal reaches only what it left behind.
    ::killpg(pid_, SIGKILL);
    reap(pid_, true, exit_);
    reaped_ = true;
}

void Running::begin_stop(bool timed_out) {
    if (stopping_) return;
    stopping_ = true;
    // A child that has already ended on its own keeps that account: the signal then only
    // ends what it left running in its group, still holding the pipes.
    if (!ended()) {
        exit_.timed_out = timed_out;
        exit_.stopped = !timed_out;
    } else if (spec_.attended) {
        killed_ = true;  // no group of its own, and its pid may already be another process's
        return;
    }
    signal_child(SIGTERM);
    kill_at_ = Clock::now() + spec_.kill_grace;
    stdin_.reset();
}

void Running::read_ready(Stream& s) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
        if (n > 0) {
            s.take(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        s.finish();  // end of stream, or an error that ends it
        return;
    }
}

void Running::write_stdin() {
    const std::string& bytes = *spec_.stdin_bytes;
    while (stdin_done_ < bytes.size()) {
        ssize_t n = write_no_sigpipe(stdin_.get(), bytes.data() + stdin_done_, bytes.size() - stdin_done_);
        if (n > 0) {
            stdin_done_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;  // the child closed its input: the rest is not wanted
    }
    stdin_.reset();
}

Exit Running::wait() {
    const int wake_fd = wake_.get();
    std::stop_callback on_stop(stop_, [wake_fd] {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    });
    if (spec_.stdin_bytes && spec_.stdin_bytes->empty()) stdin_.reset();
    // A plain time point and a flag, not an optional: g++ -O2 misreads the optional as
    // possibly uninitialised inside the loop.
    const bool has_deadline = spec_.timeout.has_value();
    const Clock::time_point deadline = has_deadline ? Clock::now() + *spec_.timeout : Clock::time_point::max();
    if (spec_.timeout) exit_.timeout = *spec_.timeout;

    for (;;) {
        const auto now = Clock::now();
        if (!ended()) try_reap();
        if (ended() && drain_until_ == Clock::time_point{}) {
            // A grandchild may hold the pipes open forever: read what is there, then let go.
            drain_until_ = now + spec_.kill_grace;
        }
        const bool pipes_open = out_.fd.open() || err_.fd.open();
        if (ended() && (!pipes_open || now >= drain_until_)) break;
        if (!stopping_ && stop_.stop_requested()) begin_stop(false);
        if (!stopping_ && has_deadline && now >= deadline) begin_stop(true);
        if (stopping_ && !killed_ && now >= kill_at_) {
            signal_child(SIGKILL);
            killed_ = true;
        }

        // The next moment something must happen without any descriptor becoming ready.
        std::optional<Clock::time_point> next;
        auto sooner = [&next](Clock::time_point t) {
            if (!next || t < *next) next = t;
        };
        if (!stopping_ && has_deadline) sooner(deadline);
        if (stopping_ && !killed_) sooner(kill_at_);
        if (ended()) sooner(drain_until_);
        if (!ended() && !pidfd_.open()) sooner(now + milliseconds(20));

        std::array<pollfd, 5> fds{};
        nfds_t n = 0;
        auto watch = [&](int fd, short events) {
            if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
        };
        watch(out_.fd.get(), POLLIN);
        watch(err_.fd.get(), POLLIN);
        watch(stdin_.get(), POLLOUT);
        watch(pidfd_.get(), POLLIN);
        watch(stopping_ ? -1 : wake_fd, POLLIN);

        int timeout_ms = -1;
        if (next) {
            auto left = std::chrono::ceil<milliseconds>(*next - now).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        }
        int r = ::poll(fds.data(), n, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw IoError(errno);
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out_.fd.get()) read_ready(out_);
            else if (fds[i].fd == err_.fd.get()) read_ready(err_);
            else if (fds[i].fd == stdin_.get()) write_stdin();
        }
    }
    end_group();
    end_orphans();
    // Lines still buffered (an unterminated last line) reach the caller; pipes close.
    out_.finish();
    err_.finish();
    stdin_.reset();
    return exit_;
}

}  // namespace

std::string cut_note(std::uint64_t cut) { return fmt::format(" … [line cut: {} more bytes not kept]", cut); }

std::string Exit::describe() const {
    if (timed_out) {
        const auto ms = timeout.count();
        return ms % 1000 == 0 ? fmt::format("timed out after {}s", ms / 1000) : fmt::format("timed out after {}ms", ms);
    }
    if (stopped) return "stopped";
    if (exited) return fmt::format("exit status {}", code);
    if (signal != 0) {
        const char* name = ::sigdescr_np(signal);
        return name != nullptr ? fmt::format("signal {} ({})", signal, name) : fmt::format("signal {}", signal);
    }
    return "unknown status";
}

Output run(const Spec& spec, std::stop_token stop) {
    Running child(spec, nullptr, std::move(stop));
    child.spawn();
    if (spec.on_start) child.started(spec.on_start);
    Output out;
    out.exit = child.wait();
    out.out = child.take_out();
    out.err = child.take_err();
    return out;
}

Exit run_streaming(const Spec& spec, const LineFn& on_line, std::stop_token stop) {
    Running child(spec, &on_line, std::move(stop));
    child.spawn();
    if (spec.on_start) child.started(spec.on_start);
    return child.wait();
}

Exit run_chunks(const Spec& spec, const ChunkFn& on_chunk, std::stop_token stop) {
    Running child(spec, nullptr, std::move(stop), &on_chunk);
    child.spawn();
    if (spec.on_start) child.started(spec.on_start);
    return child.wait();
}

void kill_running() noexcept {
    Groups& groups = Groups::get();
    std::lock_guard lock(groups.mutex);
    for (pid_t pid : groups.running) ::killpg(pid, SIGKILL);
}

bool pid_alive(long long pid) {
    if (pid < 1 || pid > INT_MAX) return false;
    if (pid == static_cast<long long>(::getpid())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::vector<std::string> path_dirs(std::string_view path_value) {
    std::vector<std::string> dirs;
    std::string_view rest(path_value);
    while (true) {
        const std::size_t colon = rest.find(':');
        if (const std::string_view dir = rest.substr(0, colon); !dir.empty()) dirs.emplace_back(dir);
        if (colon == std::string_view::npos) return dirs;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> which(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    const std::string exe = std::string(program) + ".exe";
    auto found = search_path(path, {program, exe}, is_regular_path);
    if (!found) return std::nullopt;
    return fs::path(*found);
}

Interpreter shell() {
    // A minimal PATH (cron, launchd) must not leave gates without an interpreter.
    if (auto sh = which("sh")) return {*sh, "-c"};
    return {"/bin/sh", "-c"};
}

std::vector<std::string> shell(std::string_view command_line) {
    Interpreter sh = shell();
    return {sh.program.string(), sh.flag, std::string(command_line)};
}

}  // namespace tolvo::child
